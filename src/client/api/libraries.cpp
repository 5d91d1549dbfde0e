/*
 * Library queries against the asset service, each run inside record_combined_telemetry under its
 * own name.
 */
#include "client/api/libraries.hpp"

#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/exceptions.hpp"

namespace veldra::client::api {

Json list_libraries(const IniConfig* config) {
  return record_combined_telemetry("list_libraries", [&] {
    auto response =
        invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {}, Resource::LIBRARIES);
    // Three response shapes are accepted: a bare array, nothing (null or empty, meaning no
    // libraries), or an object holding "libraries". Anything else throws.
    if (response.is_array()) return response;
    if (response.is_null() || response.empty()) return Json::array();
    if (!response.is_object() || !response.contains("libraries"))
      throw VeldraMgmtOperationError("The service's library list holds no \"libraries\".");
    return response["libraries"];
  });
}

std::optional<Json> get_library(const std::string& library_id, const IniConfig* config) {
  Json result = record_combined_telemetry(
      "get_library", [&] { return invoke_url("/libraries/" + library_id, "GET", config); });
  // An empty result, null or an empty object, is read as an unknown library.
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace veldra::client::api
