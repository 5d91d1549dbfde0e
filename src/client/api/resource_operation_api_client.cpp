/*
 * Connects the command-line client to the Veldra Management service and turns each library
 * operation into one HTTP exchange. The constructor fixes the authorisation mode (a portal bearer
 * token when the desktop portal answers, otherwise signed requests) and the endpoint (the setting,
 * or Portway discovery). execute() sends through send(), and on failure may re-discover the
 * endpoint or refresh the token, each once. It maps a 200 to parsed JSON, a 404 to nullopt, and
 * anything else to an exception. invoke_asset_operation() builds the path from ids and the cached
 * library id, and is the usual way in; the endpoint, token and library id are shared across
 * threads under mutex_.
 */
#include "client/api/resource_operation_api_client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "client/api/client_context.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "client/utils/path_utils.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/subprocess.hpp"
#include "vireo/errors.hpp"
#include "vireo/service_client.hpp"
#include "vireo/services.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {
namespace {

// Runs the portal executable with its arguments (no shell) and returns its standard output.
std::string run_portal(const std::string& command, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  // The command comes first in argv and the arguments follow unchanged; with no shell, a profile
  // name cannot be split or expanded.
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_subprocess(argv, {.timeout = timeout});
  // A non-zero exit throws even when there is output, so a failing portal never yields a token.
  if (result.exit_status != 0)
    throw std::runtime_error(fmt::format("the portal exited with status {}", result.exit_status));
  return result.out;
}

// Only a JSON body is an answer: an empty or malformed one on 200 is the service's failure.
Json parse_body(const vireo::HttpResponse& response) {
  // A 200 with nothing to parse is turned into an error rather than an empty value, so callers can
  // tell it from a 404 (nullopt).
  if (response.body.empty())
    throw std::runtime_error(
        fmt::format("The service answered status {} with an empty body", response.status));
  try {
    // The status is repeated in the error text because this is only called for 200 answers, where
    // the status alone would not explain the failure.
    return Json::parse(response.body);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(
        fmt::format("The service answered status {} with a body that is "
                    "not JSON: {}",
                    response.status, error.what()));
  }
}

// The user the requests speak for; a failed identity call just leaves the header out.
std::optional<std::string> user_id_for_requests() {
  try {
    // Only the user id is used; the identity store id in the pair's second member is dropped here.
    return get_user_and_identity_store_id().first;
  } catch (const std::exception& error) {
    logging::logger()->debug("No user id for the request: {}", error.what());
    return std::nullopt;
  }
}

// Uses the body's string "message" when the body is a JSON object that has one, and the raw body
// otherwise, including a body that is not JSON at all. For example, {"message":"Library not
// found"} gives "Library not found".
std::string error_text(const vireo::HttpResponse& response) {
  try {
    auto body = Json::parse(response.body);
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      return body["message"];
  } catch (const nlohmann::json::exception&) {
  }
  return response.body;
}

// The library a path names ("/libraries/{id}/..."), or nothing.
std::string library_of_path(const std::string& path) {
  constexpr std::string_view prefix = "/libraries/";
  if (!path.starts_with(prefix)) return "";
  // The id ends at the next '/' or '?'. For example, "/libraries/abc/projects?x=1" finds '/' at
  // 14, giving length 14 - 11 = 3 and "abc". With neither character, npos takes the rest of the
  // path.
  const std::size_t end = path.find_first_of("/?", prefix.size());
  return path.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
}

// A 404 reads as "absent", except for the library the settings name: a library id kept from
// another server (a fresh data directory) is never absent data but a stale setting, and a write
// in it would otherwise look like one that found nothing to do. A library the caller names
// itself (`library get --library-id`) stays "absent", for the command to report.
void not_found(const ResourceOperationApiRequest& request, const std::string& text) {
  // All three conditions must hold to throw: the path is under a library, the service's text is
  // exactly "Library not found", and that library is the configured default. Any other 404 returns
  // quietly and is read as absent.
  const std::string library = library_of_path(request.path);
  if (library.empty() || text != "Library not found" ||
      config::get_setting("defaults.library_id") != library)
    return;
  throw VeldraMgmtOperationError(fmt::format(
      "Library {} not found. It is the setting defaults.library_id: clear it with 'veldra-mgmt "
      "config set defaults.library_id \"\"' to use the account's library, or set the id of an "
      "existing one ('veldra-mgmt library list').",
      library));
}

std::string_view error_kind(const std::exception& error) {
  // Only a VeldraMgmtOperationError, or a type derived from it, is named specially; every other
  // exception is reported as plain "Error".
  return dynamic_cast<const VeldraMgmtOperationError*>(&error) ? "VeldraMgmtOperationError"
                                                               : "Error";
}

std::string headers_text(const vireo::HttpResponse& response) {
  Json headers = Json::object();
  // Headers become one JSON object for the debug log; when a name repeats, the later value
  // overwrites the earlier.
  for (const auto& [name, value] : response.headers) headers[name] = value;
  return headers.dump();
}

}  // namespace

vireo::ClientConfig& ResourceOperationApiClient::http_config() { return client_context().http; }

// The context owns the single client, so this and reset() only delegate to it; the configuration
// matters only when the context builds a new client.
ResourceOperationApiClient& ResourceOperationApiClient::instance(const IniConfig* config) {
  return client_context().api_client(config);
}

void ResourceOperationApiClient::reset() { client_context().reset_api_client(); }

void ResourceOperationApiClient::set_auth_config(std::shared_ptr<const IniConfig> config) {
  client_context().set_auth_config(std::move(config));
}

std::string ResourceOperationApiClient::endpoint_url() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

std::string ResourceOperationApiClient::portal_credentials() const {
  // Runs "<portal> get-credentials --profile <name>" under the context's timeout. Output that is
  // not JSON makes the parse throw, which callers catch as a std::exception.
  auto output = run_portal(portal_command_, {"get-credentials", "--profile", profile_name_},
                           context_.portal_timeout);
  auto answer = Json::parse(output);
  if (!answer.is_object() || !answer.contains("AccessToken") || !answer["AccessToken"].is_string())
    throw std::runtime_error("the portal's answer has no AccessToken");
  return answer["AccessToken"].get<std::string>();
}

ResourceOperationApiClient::ResourceOperationApiClient(const IniConfig* config,
                                                       ClientContext& context)
    : context_(context) {
  // Read before the credential steps, so the library id is set even when those steps fail.
  library_id_ = config::get_setting("defaults.library_id", config);
  // Any failure on the way to a portal token leaves requests signed: it is logged, not raised.
  std::optional<std::string> failure;
  try {
    // Failures here (cache directory, profile or portal settings) are kept in `failure`, which
    // skips the portal steps and is only logged at the end.
    std::filesystem::create_directories(config::get_cache_directory());
    profile_name_ = config::get_setting("defaults.nimbra_profile_name", config);
    if (!profile_name_.empty())
      portal_command_ = config::get_setting("veldra-portal-desktop.path", config);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Three outcomes: no profile means signed requests with a warning; a profile with a portal path
  // means trying for a token; a profile without a path leaves sealsign_ at its default with
  // nothing logged.
  if (!failure && profile_name_.empty()) {
    logging::logger()->warn("No default profile name found in config. SEALSIGN auth assumed.");
  } else if (!failure && !portal_command_.empty()) {
    try {
      // A bad portal path is the one credential failure that ends construction: it is logged and
      // rethrown instead of falling back to signing.
      utils::validate_portal_desktop_path(portal_command_);
    } catch (const VeldraMgmtOperationError& error) {
      logging::logger()->error("Portal desktop path validation failed. {}", error.what());
      throw;
    }
    try {
      access_token_ = portal_credentials();
      // Bearer mode is chosen only once a token has actually arrived; any failure before this
      // keeps the signed default.
      sealsign_ = false;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (failure)
    logging::logger()->info(
        "Could not obtain user credentials from desktop application. SEALSIGN auth assumed. {}",
        *failure);
  endpoint_ = config::get_setting("defaults.api_endpoint_url", config);
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  logging::logger()->debug("Using endpoint url {}", endpoint_);
  // Decided from the configured value, before discovery may replace an empty one, so a discovered
  // endpoint is judged from the empty setting.
  runlet_ = vireo::RunletClient::is_function_url(endpoint_);
  if (endpoint_.empty()) {
    auto discovered = discover_portway_endpoint(config);
    if (!discovered.endpoint) {
      // Without a named profile there was little to discover with: say what to set.
      const bool named =
          !profile_name_.empty() && profile_name_ != "(default)" && profile_name_ != "default";
      throw FatalApiClientError(
          named ? fmt::format("Failed to get usable API endpoint: {}", discovered.failure)
                : fmt::format("Failed to get usable API endpoint: no endpoint is configured and "
                              "discovery with the default Nimbra profile failed ({}). Set the "
                              "endpoint with 'veldra-mgmt config set defaults.api_endpoint_url "
                              "<url>', or name the profile to discover it with 'veldra-mgmt "
                              "config set defaults.nimbra_profile_name <profile>'",
                              discovered.failure));
    }
    endpoint_ = *discovered.endpoint;
  }
  logging::logger()->info("API endpoint {}", endpoint_);
}

std::optional<std::string> find_portway_endpoint(const IniConfig* config) {
  return discover_portway_endpoint(config).endpoint;
}

PortwayDiscovery discover_portway_endpoint(const IniConfig* config) {
  PortwayDiscovery result;
  // Stays "Portway" when the session cannot be built, so failure messages still name what was
  // asked.
  std::string portway_url = "Portway";
  try {
    auto session = get_vireo3_session(false, config);
    portway_url = session->service_url("portway");
    vireo::PortwayClient portway(session);
    auto apis = portway.get_rest_apis();
    // The first item whose description matches wins; later matches are ignored, and a missing
    // "items" is read as an empty list.
    for (const auto& item : apis.value("items", nlohmann::json::array())) {
      if (item.value("description", "") != API_DESCRIPTION) continue;
      const std::string id = item.value("id", "");
      // A session with an explicit endpoint override gets "<override>/invoke/<id>"; otherwise the
      // regional host is formed from the API id and the session's region. The stage path is
      // appended in both cases.
      std::string base = session->endpoint_url() ? *session->endpoint_url() + "/invoke/" + id
                                                 : fmt::format("https://{}.invoke.{}.nimbra.cloud",
                                                               id, session->region());
      result.endpoint = base + std::string(API_STAGE_PATH);
      return result;
    }
    result.failure = fmt::format("{} lists no API described as \"{}\"", portway_url,
                                 std::string(API_DESCRIPTION));
  } catch (const vireo::ProfileNotFound& error) {
    result.failure = fmt::format("{} (looked for in {} and {})", error.what(),
                                 vireo::config_file_path(), vireo::credentials_file_path());
  } catch (const vireo::NetworkError& error) {
    result.failure = error.what();  // names the address tried and what the connection met
  } catch (const std::exception& error) {
    result.failure = fmt::format("asking {} for the API failed: {}", portway_url, error.what());
  }
  logging::logger()->debug("Failed to search for Portway endpoint: {}", result.failure);
  return result;
}

vireo::HttpResponse ResourceOperationApiClient::send(const ResourceOperationApiRequest& request,
                                                     const std::string& endpoint) {
  // Runlet endpoints are always signed, even after a portal token was obtained.
  const bool signed_mode = runlet_ || sealsign_;
  std::optional<std::string> token;
  {
    std::lock_guard lock(mutex_);
    token = access_token_;
  }
  // Signed Sealsign requests go through the "/gatekeep" prefix, and the query is split off after
  // that. For example, "/libraries/L1/projects?maxResults=5" gives path "/libraries/L1/projects"
  // and raw_query "maxResults=5".
  const std::string target = (sealsign_ ? "/gatekeep" : "") + request.path;
  const auto query_at = target.find('?');
  vireo::ServiceRequest http{.operation = "VeldraManagement",
                             .method = std::string(method_name(request.method)),
                             .path = target.substr(0, query_at)};
  if (query_at != std::string::npos) http.raw_query = target.substr(query_at + 1);
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // Names are lowercased so that caller headers differing only in case collapse into one entry.
    // The content type is set after the loop and so always overrides a caller's.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    http.headers[lower] = value;
  }
  http.headers["content-type"] = "application/json";
  http.abort = request.abort;
  http.sign = signed_mode;
  // An absent payload and an empty object both send no body.
  Json payload = request.payload.value_or(Json::object());
  std::shared_ptr<vireo::Session> session;
  if (signed_mode) {
    // Signed requests send the payload keys as given, with the token in x-access-token and the
    // user id in x-user-id. Bearer requests camel-case the keys and use Authorization.
    if (!payload.empty()) http.body = to_message_json(payload);
    auto user_id = user_id_for_requests();
    if (user_id && !user_id->empty()) http.headers["x-user-id"] = *user_id;
    if (token) http.headers["x-access-token"] = *token;
    // Only signed mode needs a session; in bearer mode a null session is passed to the service
    // client.
    session = get_vireo3_session();
  } else {
    if (token) http.headers["authorization"] = "Bearer " + *token;
    if (!payload.empty()) http.body = to_message_json(to_camel_case(payload));
  }
  vireo::ServiceClient client(std::move(session), "invoke", context_.http,
                              runlet_ ? "runlet" : "invoke", endpoint);
  return client.exchange(http);
}

bool ResourceOperationApiClient::refresh_credentials() {
  // With no portal to ask there is nothing to refresh, so the answer is whether a token is held.
  // That lets execute() resend with an unchanged token.
  if (profile_name_.empty() || portal_command_.empty()) {
    std::lock_guard lock(mutex_);
    return access_token_.has_value();
  }
  try {
    // The portal call runs outside the lock, so other threads keep sending with the old token
    // while it runs.
    auto token = portal_credentials();
    {
      std::lock_guard lock(mutex_);
      access_token_ = std::move(token);
    }
    logging::logger()->debug("Credentials refreshed successfully");
    return true;
  } catch (const std::exception& error) {
    logging::logger()->warn("Failed to refresh credentials: {}", error.what());
    return false;
  }
}

std::optional<Json> ResourceOperationApiClient::execute(
    const ResourceOperationApiRequest& request) {
  std::string endpoint = endpoint_url();
  // No endpoint means nothing is sent and the call reads like a 404.
  if (endpoint.empty()) return std::nullopt;
  const std::string method(method_name(request.method));
  try {
    vireo::HttpResponse response;
    try {
      response = send(request, endpoint);
    } catch (const vireo::CancelledError& cancelled) {
      // Cancellation through the request's abort flag is reported at once, without re-discovery.
      throw VeldraMgmtOperationError(cancelled.what());
    } catch (const vireo::NetworkError& first_error) {
      logging::logger()->warn("Connection failure ({}), attempting endpoint re-discovery",
                              first_error.what());
      // Discovery uses the default configuration, not the one this client was built with.
      // Re-discovery is only worth a retry when it yields a different address.
      auto discovered = find_portway_endpoint(nullptr);
      if (!discovered || *discovered == endpoint)
        throw VeldraMgmtOperationError(first_error.what());
      logging::logger()->info("Endpoint updated from {} to {}, retrying request", endpoint,
                              *discovered);
      {
        std::lock_guard lock(mutex_);
        endpoint_ = *discovered;
      }
      // The new address is stored both in memory and in the settings file, so later runs start
      // from it.
      config::set_setting("defaults.api_endpoint_url", *discovered);
      vireo::HttpResponse retried;
      try {
        // The retry is made once, and its 401 or 403 gets no credential refresh; its status
        // handling repeats the main path's.
        retried = send(request, *discovered);
      } catch (const std::exception& error) {
        logging::logger()->error("Retry after endpoint update also failed: {}", error.what());
        throw VeldraMgmtOperationError(error.what());
      }
      if (retried.status == 200) return parse_body(retried);
      if (retried.status == 404) {
        not_found(request, error_text(retried));
        return std::nullopt;
      }
      throw ServiceRequestError(retried.status, retried.body);
    }
    // A 401 or 403 is resent once, and only when refresh_credentials() reports a usable token; the
    // second answer is then handled like any other.
    if ((response.status == 401 || response.status == 403) && refresh_credentials()) {
      logging::logger()->debug("Retrying request with refreshed credentials");
      response = send(request, endpoint);
    }
    std::string request_id = response.header("x-kelmar-requestid");
    if (request_id.empty()) request_id = "no request id";
    logging::logger()->info("Response received. Request id: {}, path: {}, status: {}", request_id,
                            request.path, response.status);
    logging::logger()->debug("Response headers: {}", headers_text(response));
    if (response.status == 200) return parse_body(response);
    if (response.status == 404) {
      logging::logger()->info("Resource not found. Request id: {}, {}", request_id, request.path);
      not_found(request, error_text(response));
      return std::nullopt;
    }
    logging::logger()->error(
        "Request failed. Request id: {}, Path: {}. Method: {} Status code: {}. ", request_id,
        request.path, method, response.status);
    std::string text = error_text(response);
    logging::logger()->error("Error invoking the Veldra Management API: {}", text);
    throw ServiceRequestError(response.status, text);
  } catch (const VeldraMgmtOperationError&) {
    throw;
  } catch (const std::exception& error) {
    logging::logger()->error("Error invoking the Veldra Management API: {}", error.what());
    throw VeldraMgmtOperationError(error.what());
  }
}

std::string ResourceOperationApiClient::get_library_id(const IniConfig* config) {
  // library_lookup_ serialises the whole discovery, so concurrent first callers make one GET
  // /libraries. mutex_ is held only briefly around the cached value.
  std::lock_guard lookup(library_lookup_);
  {
    std::lock_guard lock(mutex_);
    if (!library_id_.empty()) return library_id_;
  }
  std::string id = config::get_setting("defaults.library_id", config);
  if (id.empty()) {
    // Accepts a bare array, an object with "libraries", or a single non-empty record wrapped as a
    // one-item list. A 404 becomes null and ends in "No library id found".
    auto result = execute({"/libraries", ResourceOp::GET, std::nullopt}).value_or(Json());
    Json libraries = Json::array();
    if (result.is_array())
      libraries = result;
    else if (result.is_object() && result.contains("libraries"))
      libraries = result["libraries"];
    else if (!result.is_null() && !(result.is_structured() && result.empty()))
      libraries = Json::array({result});
    if (libraries.size() > 1)
      throw FatalApiClientError(fmt::format(
          "Multiple libraries found ({}). Only single library supported.", libraries.size()));
    if (libraries.empty() || !libraries[0].is_object() || !libraries[0].contains("libraryId") ||
        !libraries[0]["libraryId"].is_string())
      throw FatalApiClientError("No library id found");
    // For example, {"libraries":[{"libraryId":"L1"}]} gives "L1", which is cached here and saved
    // as defaults.library_id for later runs.
    id = libraries[0]["libraryId"].get<std::string>();
    config::set_setting("defaults.library_id", id);
  }
  std::lock_guard lock(mutex_);
  library_id_ = id;
  return id;
}

Json invoke_asset_operation(std::optional<Json> payload, const IniConfig* config,
                            std::optional<ResourceOp> operation, const OperationIds& ids,
                            std::optional<Resource> resource, Query query,
                            std::optional<int> max_results, const std::string& next_token,
                            const std::map<std::string, std::string>& headers) {
  Json body = payload.value_or(Json::object());
  // The correlation id is added before the operation is checked, and only to non-GET,
  // non-telemetry requests.
  if (operation && *operation != ResourceOp::GET && resource != Resource::TELEMETRY)
    if (auto correlation = get_correlation_id()) body["correlation_id"] = *correlation;
  if (!operation) return Json::object();
  auto& client = ResourceOperationApiClient::instance(config);
  // For credentials on a runlet endpoint, a JSON query becomes the request body, replacing the
  // payload and correlation id, and leaves the path without a query.
  if (resource == Resource::CREDENTIALS && client.is_runlet() &&
      std::holds_alternative<Json>(query)) {
    body = std::get<Json>(query);
    query = std::monostate{};
  }
  std::string library_id;
  // Telemetry and the library listing sit outside any library, so they neither need nor trigger
  // the library id lookup.
  if (resource != Resource::TELEMETRY && resource != Resource::LIBRARIES)
    library_id = client.get_library_id(config);
  PathIds path_ids{ids.project_id,   ids.template_id, ids.asset_id,   ids.path_id,
                   ids.connector_id, ids.file_id,     ids.version_id, ids.principal_id};
  std::string path =
      build_path(resource, path_ids, std::move(query), max_results, next_token, library_id);
  return client.execute({.path = path, .method = *operation, .payload = body, .headers = headers})
      .value_or(Json::object());
}

Json invoke_url(const std::string& path, const std::string& operation, const IniConfig* config) {
  ResourceOp method = ResourceOp::GET;
  // The operation name is matched against the four method names; an unknown name leaves the
  // request as GET.
  for (auto op : {ResourceOp::GET, ResourceOp::PUT, ResourceOp::POST, ResourceOp::DELETE})
    if (method_name(op) == operation) method = op;
  return ResourceOperationApiClient::instance(config)
      .execute({path, method, Json::object()})
      .value_or(Json::object());
}

bool check_api_available(const IniConfig* config) {
  // The quieting only applies during the probe and ends when the scope closes.
  logging::ScopedChannelLevel quiet(vireo::CREDENTIALS_LOG_CHANNEL, logging::Level::ERROR);
  try {
    // A 404 gives an empty object and still counts as available; only thrown errors make the
    // answer false.
    invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {}, Resource::LIBRARIES);
    return true;
  } catch (const FatalApiClientError&) {
    throw;  // no endpoint at all: the program ends with it, as every other command does
  } catch (const std::exception& error) {
    // The message, then what failed in place of a trace.
    logging::logger()->error("Error invoking ListLibraries\n{}: {}", error_kind(error),
                             error.what());
    return false;
  }
}

}  // namespace veldra::client::api
