/*
 * Obtains temporary object-store credentials for one project asset from the service and wraps them
 * in a session or a cask client. The query names the operation and location by their wire strings
 * and can narrow access to a list of file hashes. The answer's three credential fields override
 * the configured profile's credentials, while its region and endpoint stay in force.
 */
#include "client/api/asset_sessions.hpp"

#include "client/api/engine_clients.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/exceptions.hpp"

namespace veldra::client::api {

std::string_view access_value(AccessRequestOp op) {
  return op == AccessRequestOp::READ ? "read" : "write";
}

std::string_view access_value(AccessLocation location) {
  switch (location) {
    case AccessLocation::MANIFEST:
      return "manifest";
    case AccessLocation::DATA:
      return "data";
    case AccessLocation::MANIFEST_AND_DATA:
      return "manifest_and_data";
  }
  // Reached only for a value outside the three enumerators, giving an empty location string.
  return "";
}

Json asset_credentials_query(AccessRequestOp op, AccessLocation location,
                             const std::optional<std::vector<std::string>>& file_hashes) {
  Json query = {{"request_type", "user"},
                {"operation", access_value(op)},
                {"location", access_value(location)}};
  // Without hashes, file_info is left out entirely rather than sent as an empty list.
  if (file_hashes) query["file_info"] = {{"file_hashes", *file_hashes}};
  return query;
}

std::shared_ptr<vireo::Session> get_asset_session(
    AccessRequestOp op, AccessLocation location, const std::string& project_id,
    const std::optional<std::string>& asset_id,
    const std::optional<std::vector<std::string>>& file_hashes, const IniConfig* config) {
  Json answer = invoke_asset_operation(
      std::nullopt, config, ResourceOp::GET, {.project_id = project_id, .asset_id = asset_id},
      Resource::CREDENTIALS, asset_credentials_query(op, location, file_hashes));
  // A non-object or an empty object counts as not found. A missing or non-string field is reported
  // separately, by name, through text.
  if (!answer.is_object() || answer.empty())
    throw VeldraMgmtOperationError("Attempt to obtain credentials returned not found.");
  auto text = [&](const char* key) {
    if (!answer.contains(key) || !answer[key].is_string())
      throw VeldraMgmtOperationError(std::string("The credentials answer holds no \"") + key +
                                     "\".");
    return answer[key].get<std::string>();
  };
  vireo::Credentials credentials{text("AccessKeyId"), text("SecretAccessKey"),
                                 text("SessionToken")};
  // The configured profile supplies where the store is (its endpoint) and the region; the
  // temporary keys replace its credential chain. A download asks for one such session per
  // partition, so the profile is not read again for each.
  return get_vireo3_session(false, config)->with_credentials(std::move(credentials));
}

std::shared_ptr<vireo::CaskClient> get_asset_cask_client(
    AccessRequestOp op, AccessLocation location, const std::string& project_id,
    const std::optional<std::string>& asset_id,
    const std::optional<std::vector<std::string>>& file_hashes, const IniConfig* config) {
  return get_cask_client(
      get_asset_session(op, location, project_id, asset_id, file_hashes, config));
}

}  // namespace veldra::client::api
