#include "client/api/libraries.hpp"

#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"

namespace veldra::client::api {

Json list_libraries(const IniConfig* config) {
  return record_combined_telemetry("list_libraries", [&] {
    auto response =
        invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {}, Resource::LIBRARIES);
    return unwrap_list_response("libraries", response);
  });
}

std::optional<Json> get_library(const std::string& library_id, const IniConfig* config) {
  Json result = record_combined_telemetry(
      "get_library", [&] { return invoke_url("/libraries/" + library_id, "GET", config); });
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace veldra::client::api
