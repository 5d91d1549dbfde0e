/*
 * Implements the connector operations on the service API. Each public function runs its work
 * inside record_combined_telemetry under its own name and sends requests through
 * invoke_asset_operation on Resource::CONNECTORS or Resource::CONNECTOR_RESOURCES. Create and
 * update build their bodies with connector_body, which merges a JSON configuration over the name
 * option. get_connector reuses the sorted list with an identifier filter and takes its first
 * record. The resource listing follows continuation tokens page by page until a bound, an empty
 * answer or a missing token stops it.
 */
#include "client/api/connectors.hpp"

#include <algorithm>

#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/api/templates.hpp"
#include "client/exceptions.hpp"

namespace veldra::client::api {
namespace {

// The name option first, then every configured member on top of it.
Json connector_body(const ConnectorRequest& request, bool name_always) {
  // The body starts as an object so that the name and the configuration's members are merged into
  // one map.
  Json body = Json::object();
  if (request.connector_name)
    body["connectorName"] = *request.connector_name;
  else if (name_always)
    body["connectorName"] = nullptr;
  Json configuration =
      read_json_configuration(request.connector_config_file, request.connector_config_json);
  // With nothing to merge, the body is only the name part.
  if (configuration.is_null()) return body;
  // Arrays and scalars are refused because they have no members to copy into the body.
  if (!configuration.is_object())
    throw VeldraMgmtOperationError("The connector configuration must be a JSON object.");
  // Assignment overwrites, so the configuration wins: name option "a" with
  // {"connectorName":"b","x":1} gives {"connectorName":"b","x":1}.
  for (const auto& [key, value] : configuration.items()) body[key] = value;
  return body;
}

std::string name_of(const Json& record) {
  // Non-objects and records whose name is missing or not a string give "", so they sort ahead of
  // every named record.
  if (record.is_object() && record.contains("connectorName") && record["connectorName"].is_string())
    return record["connectorName"].get<std::string>();
  return "";
}

}  // namespace

Json retrieve_known_connectors(const IniConfig* config,
                               const std::optional<std::string>& connector_id) {
  // A GET with no body; the optional identifier narrows it to one connector.
  auto response = invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                         {.connector_id = connector_id}, Resource::CONNECTORS);
  // Takes the list out of the answer under the key "connectors".
  return unwrap_list_response("connectors", response);
}

Json list_connectors(const IniConfig* config, const std::optional<std::string>& connector_id) {
  return record_combined_telemetry("list_connectors", [&] {
    Json connectors = retrieve_known_connectors(config, connector_id);
    // An answer that is not an array is returned as it came, unsorted.
    if (!connectors.is_array()) return connectors;
    // stable_sort keeps the service's order among equal names, including among all unnamed
    // records.
    std::stable_sort(connectors.begin(), connectors.end(),
                     [](const Json& a, const Json& b) { return name_of(a) < name_of(b); });
    return connectors;
  });
}

std::optional<Json> get_connector(const std::string& connector_id, const IniConfig* config) {
  Json found = record_combined_telemetry("get_connector", [&] {
    Json connectors = list_connectors(config, connector_id);
    // A null Json marks "not found": an empty list and a non-array answer both become nullopt
    // below.
    return connectors.is_array() && !connectors.empty() ? connectors[0] : Json();
  });
  if (found.is_null()) return std::nullopt;
  return found;
}

std::string create_connector(const ConnectorRequest& request, const IniConfig* config) {
  return record_combined_telemetry("create_connector", [&] {
    auto response = invoke_asset_operation(connector_body(request, true), config, ResourceOp::POST,
                                           {}, Resource::CONNECTORS);
    // Rejects a missing or non-string identifier before get<std::string>, which would otherwise
    // throw a JSON type error.
    if (!response.is_object() || !response.contains("connectorId") ||
        !response["connectorId"].is_string())
      throw VeldraMgmtOperationError(
          "The service's answer to the connector create holds no \"connectorId\".");
    return response["connectorId"].get<std::string>();
  });
}

std::string update_connector(const std::string& connector_id, const ConnectorRequest& request,
                             const IniConfig* config) {
  return record_combined_telemetry("update_connector", [&] {
    // The service's answer is discarded; the caller gets back the identifier it passed in.
    invoke_asset_operation(connector_body(request, false), config, ResourceOp::PUT,
                           {.connector_id = connector_id}, Resource::CONNECTORS);
    return connector_id;
  });
}

void delete_connector(const std::string& connector_id, const IniConfig* config) {
  record_combined_telemetry("delete_connector", [&] {
    // The answer is returned from the lambda only to be dropped by delete_connector.
    return invoke_asset_operation(std::nullopt, config, ResourceOp::DELETE,
                                  {.connector_id = connector_id}, Resource::CONNECTORS);
  });
}

Json get_connector_resources(const std::string& connector_id, const std::string& resource_type,
                             const std::optional<std::string>& params, const IniConfig* config) {
  return record_combined_telemetry("get_connector_resources", [&] {
    Json resources = Json::array();
    std::string next_token;
    // Bounds the total rather than the page count: with full pages of 100, at most ten requests
    // are made.
    while (resources.size() < static_cast<std::size_t>(MAX_RESULTS)) {
      // The query is rebuilt on each pass because the previous one was moved into the call.
      Json query = {{"resourceType", resource_type}};
      if (params) query["parameters"] = *params;
      // The last page shrinks to fit the bound: with 950 collected, it asks for min(100, 50) = 50.
      int page =
          std::min<int>(RESOURCES_PAGE_SIZE, MAX_RESULTS - static_cast<int>(resources.size()));
      auto response = invoke_asset_operation(
          std::nullopt, config, ResourceOp::GET, {.connector_id = connector_id},
          Resource::CONNECTOR_RESOURCES, std::move(query), page, next_token);
      // An empty answer ends the loop without adding anything.
      if (response.empty()) break;
      // A page without a "resources" array adds nothing, but its token can still continue the
      // listing.
      if (response.contains("resources") && response["resources"].is_array())
        for (auto& resource : response["resources"]) resources.push_back(std::move(resource));
      // A token that is missing, not a string or empty all end the listing.
      if (!response.contains("nextToken") || !response["nextToken"].is_string() ||
          response["nextToken"].get<std::string>().empty())
        break;
      next_token = response["nextToken"].get<std::string>();
    }
    return Json{{"resources", std::move(resources)}};
  });
}

Json update_connector_resources(const std::string& connector_id, const std::string& action,
                                const std::optional<Json>& params, const IniConfig* config) {
  return record_combined_telemetry("update_connector_resources", [&] {
    Json body = {{"action", action}};
    if (params) body["parameters"] = *params;
    auto response =
        invoke_asset_operation(std::move(body), config, ResourceOp::PUT,
                               {.connector_id = connector_id}, Resource::CONNECTOR_RESOURCES);
    // An answer with no content (null) is given back as an empty object so callers always get a
    // map.
    return response.is_null() ? Json::object() : response;
  });
}

}  // namespace veldra::client::api
