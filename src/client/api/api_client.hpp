#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ini.hpp"

namespace veldra::client::api {

using Json = nlohmann::ordered_json;

// The path segments of the service.
enum class Resource {
  TELEMETRY,
  LIBRARIES,
  PROJECTS,
  ASSETS,
  FILES,
  CREDENTIALS,
  MEMBERS,
  SEARCH_ASSETS,
  SEARCH_FILES,
  PROCESS,
  CONNECTORS,
  ASSET_TEMPLATES,
  MULTIPART_UPLOAD_DATA,
  VERSIONS,
  AUDIT_EVENTS,
  ASSET_TEMPLATE_ASSOCIATIONS,
  PROJECT_ASSOCIATIONS,
  CONNECTOR_ASSOCIATIONS,
  CONNECTOR_RESOURCES
};
std::string_view segment(Resource resource);

enum class ResourceOp { GET, PUT, POST, DELETE };
std::string_view method_name(ResourceOp op);

inline constexpr std::string_view UPLOAD_STATES[] = {"UPLOADING", "PAUSED", "CANCELED", "CANCELING",
                                                     "COMPLETE"};
inline constexpr std::string_view ASSET_STATE_PENDING_DELETE = "PENDING_DELETE";
inline constexpr std::string_view PRINCIPAL_TYPES[] = {"USER", "GROUP"};
inline constexpr std::string_view MEMBERSHIP_LEVELS[] = {"VIEWER", "CONSUMER", "CONTRIBUTOR",
                                                         "MANAGER", "OWNER"};

inline constexpr std::string_view API_DESCRIPTION = "Veldra Management on Nimbra API";
inline constexpr std::string_view API_STAGE_PATH = "/2025-04-18";

// A query: a map (members in order) or a text ("a=b&flag").
using Query = std::variant<std::monostate, Json, std::string>;

// The identifiers an operation names.
struct PathIds {
  std::optional<std::string> project_id, template_id, asset_id, path_id, connector_id, file_id,
      version_id, principal_id;
};

// The resource path of an operation below the endpoint, query string included; `library_id` is
// the library's (only needed for resources below /libraries/L).
std::string build_path(const std::optional<Resource>& resource, const PathIds& ids, Query query,
                       std::optional<int> max_results, const std::string& next_token,
                       const std::string& library_id);

// The query string rules: percent-encoding of everything but letters, digits and "_.-~",
// values written as text (True/False, {'k': v}, ['a', 'b']).
std::string encode_query(Query& query, std::optional<int> max_results,
                         const std::string& next_token);
std::string percent_encode(std::string_view text);
std::string query_value_text(const Json& value);

// Every key at any depth split at "_" and joined in camel case (bearer mode bodies).
Json to_camel_case(const Json& value);

// An empty or absent response gives []; else the member `key`, or [response] when it lacks it.
Json unwrap_list_response(std::string_view key, const Json& response);

// A random (version 4) UUID in its 36-character text form.
std::string new_uuid();

// The per-thread correlation context: a stack of (correlation id, operation name).
std::string set_correlation_id(std::string_view operation);
std::optional<std::string> get_correlation_id();
std::optional<std::string> get_function_id();
std::optional<std::string> pop_correlation_id();
std::string set_new_or_get_correlation_id(std::string_view operation);

}  // namespace veldra::client::api
