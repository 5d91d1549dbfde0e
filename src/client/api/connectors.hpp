#pragma once

#include <optional>
#include <string>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"

namespace veldra::client::api {

// The most resources get_connector_resources collects, and the largest page it asks for.
inline constexpr int MAX_RESULTS = 1000;
inline constexpr int RESOURCES_PAGE_SIZE = 100;

// The connectors as the service lists them; with an identifier, that connector alone (or none).
Json retrieve_known_connectors(const IniConfig* config = nullptr,
                               const std::optional<std::string>& connector_id = std::nullopt);
// As above, sorted by "connectorName" (a record without one sorts as the empty text).
Json list_connectors(const IniConfig* config = nullptr,
                     const std::optional<std::string>& connector_id = std::nullopt);
std::optional<Json> get_connector(const std::string& connector_id,
                                  const IniConfig* config = nullptr);

struct ConnectorRequest {
  std::optional<std::string> connector_name;
  std::optional<std::string> connector_config_file;
  std::optional<std::string> connector_config_json;
};

// The body is "connectorName" (null when no name is given) with every member of the
// configuration copied to the top level, a configured "connectorName" winning over the option.
// Returns the new connector's identifier; an answer without "connectorId" raises
// VeldraMgmtOperationError.
std::string create_connector(const ConnectorRequest& request, const IniConfig* config = nullptr);
// "connectorName" only when a name is given, then the configuration's members. Returns the id.
std::string update_connector(const std::string& connector_id, const ConnectorRequest& request,
                             const IniConfig* config = nullptr);
void delete_connector(const std::string& connector_id, const IniConfig* config = nullptr);

// {"resources": [...]}: pages of at most RESOURCES_PAGE_SIZE followed by their continuation
// tokens until MAX_RESULTS are collected, a page is empty or no token follows. `params` is the
// connector's JSON-encoded parameter text, sent as it is.
Json get_connector_resources(const std::string& connector_id, const std::string& resource_type,
                             const std::optional<std::string>& params = std::nullopt,
                             const IniConfig* config = nullptr);
// PUT {"action", "parameters"?}; the answer, or an empty map.
Json update_connector_resources(const std::string& connector_id, const std::string& action,
                                const std::optional<Json>& params = std::nullopt,
                                const IniConfig* config = nullptr);

}  // namespace veldra::client::api
