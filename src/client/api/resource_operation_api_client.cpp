#include "client/api/resource_operation_api_client.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "client/utils/path_utils.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "vireo/errors.hpp"
#include "vireo/sealsign.hpp"
#include "vireo/service_client.hpp"
#include "vireo/services.hpp"

namespace veldra::client::api {
namespace {

std::mutex instance_mutex;
std::unique_ptr<ResourceOperationApiClient> singleton;

[[noreturn]] void end_process(const std::string& message) {
  logging::logger()->critical(message);
  logging::logger()->flush();
  std::exit(1);
}

// Runs the portal executable with its arguments (no shell) and returns its standard output.
std::string run_portal(const std::string& command, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("cannot create a pipe");
  std::vector<std::string> words = {command};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start the portal");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("the portal exited with status {}",
                                         WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return output;
}

std::optional<Json> parse_body(const vireo::HttpResponse& response) {
  return Json::parse(response.body.empty() ? "{}" : response.body);
}

// The user the requests speak for; a failed identity call just leaves the header out.
std::optional<std::string> user_id_for_requests() {
  try {
    return get_user_and_identity_store_id().first;
  } catch (const std::exception& error) {
    logging::logger()->debug("No user id for the request: {}", error.what());
    return std::nullopt;
  }
}

std::string error_text(const vireo::HttpResponse& response) {
  try {
    auto body = Json::parse(response.body);
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      return body["message"];
  } catch (const nlohmann::json::exception&) {
  }
  return response.body;
}

}  // namespace

vireo::ClientConfig& ResourceOperationApiClient::http_config() {
  static vireo::ClientConfig config{.connect_timeout = std::chrono::milliseconds(3050),
                                    .read_timeout = std::chrono::seconds(900),
                                    .max_attempts = 4,  // three retries
                                    .retry_base = std::chrono::milliseconds(100)};
  return config;
}

ResourceOperationApiClient& ResourceOperationApiClient::instance(const IniConfig* config) {
  std::lock_guard lock(instance_mutex);
  if (!singleton) singleton.reset(new ResourceOperationApiClient(config));
  return *singleton;
}

void ResourceOperationApiClient::reset() {
  std::lock_guard lock(instance_mutex);
  singleton.reset();
}

std::optional<std::string> ResourceOperationApiClient::portal_credentials() {
  auto output = run_portal(portal_command_, {"get-credentials", "--profile", profile_name_});
  auto answer = Json::parse(output);
  if (!answer.is_object() || !answer.contains("AccessToken") || !answer["AccessToken"].is_string())
    throw std::runtime_error("the portal's answer has no AccessToken");
  return answer["AccessToken"].get<std::string>();
}

ResourceOperationApiClient::ResourceOperationApiClient(const IniConfig* config) {
  library_id_ = config::get_setting("defaults.library_id", config);
  std::filesystem::create_directories(config::get_cache_directory());
  profile_name_ = config::get_setting("defaults.nimbra_profile_name", config);
  if (!profile_name_.empty()) {
    portal_command_ = config::get_setting("veldra-portal-desktop.path", config);
    if (!portal_command_.empty()) {
      try {
        utils::validate_portal_desktop_path(portal_command_);
      } catch (const VeldraMgmtOperationError& error) {
        logging::logger()->error("Portal desktop path validation failed. {}", error.what());
        throw;
      }
      try {
        access_token_ = portal_credentials();
        sealsign_ = false;
      } catch (const std::exception& error) {
        logging::logger()->info(
            "Could not obtain user credentials from desktop application. SEALSIGN auth assumed. {}",
            error.what());
      }
    }
  } else {
    logging::logger()->warn("No default profile name found in config. SEALSIGN auth assumed.");
  }
  endpoint_ = config::get_setting("defaults.api_endpoint_url", config);
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  logging::logger()->debug("Using endpoint url {}", endpoint_);
  runlet_ = vireo::RunletClient::is_function_url(endpoint_);
  if (endpoint_.empty()) {
    auto discovered = find_portway_endpoint(config);
    if (!discovered) end_process("Failed to get usable API endpoint");
    endpoint_ = *discovered;
  }
  logging::logger()->info("API endpoint {}", endpoint_);
}

std::optional<std::string> find_portway_endpoint(const IniConfig* config) {
  try {
    auto session = get_vireo3_session(false, config);
    vireo::PortwayClient portway(session);
    auto apis = portway.get_rest_apis();
    for (const auto& item : apis.value("items", nlohmann::json::array())) {
      if (item.value("description", "") != API_DESCRIPTION) continue;
      const std::string id = item.value("id", "");
      std::string base = session->endpoint_url() ? *session->endpoint_url() + "/invoke/" + id
                                                 : fmt::format("https://{}.invoke.{}.nimbra.cloud",
                                                               id, session->region());
      return base + std::string(API_STAGE_PATH);
    }
  } catch (const std::exception& error) {
    logging::logger()->debug("Failed to search for Portway endpoint: {}", error.what());
  }
  return std::nullopt;
}

vireo::HttpResponse ResourceOperationApiClient::send(const ResourceOperationApiRequest& request) {
  const bool signed_mode = runlet_ || sealsign_;
  vireo::HttpRequest http;
  http.method = std::string(method_name(request.method));
  http.url = endpoint_ + (sealsign_ ? "/gatekeep" : "") + request.path;
  http.headers["content-type"] = "application/json";
  http.abort = request.abort;
  Json payload = request.payload.value_or(Json::object());
  if (signed_mode) {
    if (!payload.empty()) http.body = to_message_json(payload);
    auto user_id = user_id_for_requests();
    if (user_id && !user_id->empty()) http.headers["x-user-id"] = *user_id;
    if (access_token_) http.headers["x-access-token"] = *access_token_;
  } else {
    if (access_token_) http.headers["authorization"] = "Bearer " + *access_token_;
    if (!payload.empty()) http.body = to_message_json(to_camel_case(payload));
  }
  const auto& config = http_config();
  for (int attempt = 1;; ++attempt) {
    if (signed_mode) {
      auto session = get_vireo3_session();
      vireo::Endpoint endpoint = vireo::Endpoint::parse(http.url.substr(0, http.url.find('?')));
      http.headers["host"] = endpoint.host;
      auto query_at = http.url.find('?');
      vireo::QueryPairs query;
      if (query_at != std::string::npos) {
        std::string text = http.url.substr(query_at + 1);
        for (std::size_t start = 0; start <= text.size();) {
          auto amp = text.find('&', start);
          std::string piece =
              text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
          auto eq = piece.find('=');
          query.emplace_back(
              vireo::uri_decode(piece.substr(0, eq)),
              eq == std::string::npos ? "" : vireo::uri_decode(piece.substr(eq + 1)));
          if (amp == std::string::npos) break;
          start = amp + 1;
        }
      }
      vireo::sign_request(http.headers, http.method, vireo::uri_decode(endpoint.base_path), query,
                          vireo::sha256_hex(http.body), session->credentials(), session->region(),
                          runlet_ ? "runlet" : "invoke", std::chrono::system_clock::now());
    }
    try {
      auto response = vireo::perform(http, config);
      bool retry = response.status == 500 || response.status == 502 || response.status == 503 ||
                   response.status == 504;
      if (!retry || attempt >= config.max_attempts) return response;
    } catch (const vireo::CancelledError&) {
      throw;
    } catch (const vireo::CoreError&) {
      if (attempt >= config.max_attempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(0.1 * (1 << (attempt - 1))));
  }
}

bool ResourceOperationApiClient::refresh_credentials() {
  if (profile_name_.empty() || portal_command_.empty()) return access_token_.has_value();
  try {
    access_token_ = portal_credentials();
    logging::logger()->debug("Credentials refreshed successfully");
    return true;
  } catch (const std::exception& error) {
    logging::logger()->warn("Failed to refresh credentials: {}", error.what());
    return false;
  }
}

std::optional<Json> ResourceOperationApiClient::execute(
    const ResourceOperationApiRequest& request) {
  if (endpoint_.empty()) return std::nullopt;
  const std::string method(method_name(request.method));
  try {
    vireo::HttpResponse response;
    try {
      response = send(request);
    } catch (const vireo::CancelledError& cancelled) {
      throw VeldraMgmtOperationError(cancelled.what());
    } catch (const vireo::CoreError& first_error) {
      logging::logger()->warn("Connection failure ({}), attempting endpoint re-discovery",
                              first_error.what());
      auto discovered = find_portway_endpoint(nullptr);
      if (!discovered || *discovered == endpoint_)
        throw VeldraMgmtOperationError(first_error.what());
      logging::logger()->info("Endpoint updated from {} to {}, retrying request", endpoint_,
                              *discovered);
      endpoint_ = *discovered;
      config::set_setting("defaults.api_endpoint_url", endpoint_);
      vireo::HttpResponse retried;
      try {
        retried = send(request);
      } catch (const std::exception& error) {
        logging::logger()->error("Retry after endpoint update also failed: {}", error.what());
        throw VeldraMgmtOperationError(error.what());
      }
      if (retried.status == 200) return parse_body(retried);
      if (retried.status == 404) return std::nullopt;
      throw VeldraMgmtOperationError(retried.body);
    }
    if ((response.status == 401 || response.status == 403) && refresh_credentials()) {
      logging::logger()->debug("Retrying request with refreshed credentials");
      response = send(request);
    }
    std::string request_id = response.header("x-kelmar-requestid");
    if (request_id.empty()) request_id = "no request id";
    logging::logger()->info("Response received. Request id: {}, path: {}, status: {}", request_id,
                            request.path, response.status);
    if (response.status == 200) return parse_body(response);
    if (response.status == 404) {
      logging::logger()->info("Resource not found. Request id: {}, {}", request_id, request.path);
      return std::nullopt;
    }
    logging::logger()->error(
        "Request failed. Request id: {}, Path: {}. Method: {} Status code: {}. ", request_id,
        request.path, method, response.status);
    std::string text = error_text(response);
    logging::logger()->error("Error invoking the Veldra Management API: {}", text);
    throw VeldraMgmtOperationError(text);
  } catch (const VeldraMgmtOperationError&) {
    throw;
  } catch (const std::exception& error) {
    logging::logger()->error("Error invoking the Veldra Management API: {}", error.what());
    throw VeldraMgmtOperationError(error.what());
  }
}

std::string ResourceOperationApiClient::get_library_id(const IniConfig* config) {
  if (!library_id_.empty()) return library_id_;
  library_id_ = config::get_setting("defaults.library_id", config);
  if (!library_id_.empty()) return library_id_;
  auto result = execute({"/libraries", ResourceOp::GET, std::nullopt}).value_or(Json());
  Json libraries = Json::array();
  if (result.is_array())
    libraries = result;
  else if (result.is_object() && result.contains("libraries"))
    libraries = result["libraries"];
  else if (!result.is_null() && !(result.is_structured() && result.empty()))
    libraries = Json::array({result});
  if (libraries.size() > 1)
    end_process(fmt::format("Multiple libraries found ({}). Only single library supported.",
                            libraries.size()));
  if (libraries.empty() || !libraries[0].is_object() || !libraries[0].contains("libraryId"))
    end_process("No library id found");
  library_id_ = libraries[0]["libraryId"].get<std::string>();
  config::set_setting("defaults.library_id", library_id_);
  return library_id_;
}

Json invoke_asset_operation(std::optional<Json> payload, const IniConfig* config,
                            std::optional<ResourceOp> operation, const OperationIds& ids,
                            std::optional<Resource> resource, Query query,
                            std::optional<int> max_results, const std::string& next_token) {
  Json body = payload.value_or(Json::object());
  if (operation && *operation != ResourceOp::GET && resource != Resource::TELEMETRY)
    if (auto correlation = get_correlation_id()) body["correlation_id"] = *correlation;
  if (!operation) return Json::object();
  auto& client = ResourceOperationApiClient::instance(config);
  if (resource == Resource::CREDENTIALS && client.is_runlet() &&
      std::holds_alternative<Json>(query)) {
    body = std::get<Json>(query);
    query = std::monostate{};
  }
  std::string library_id;
  if (resource != Resource::TELEMETRY && resource != Resource::LIBRARIES)
    library_id = client.get_library_id(config);
  PathIds path_ids{ids.project_id,   ids.template_id, ids.asset_id,   ids.path_id,
                   ids.connector_id, ids.file_id,     ids.version_id, ids.principal_id};
  std::string path =
      build_path(resource, path_ids, std::move(query), max_results, next_token, library_id);
  return client.execute({path, *operation, body}).value_or(Json::object());
}

Json invoke_url(const std::string& path, const std::string& operation, const IniConfig* config) {
  ResourceOp method = ResourceOp::GET;
  for (auto op : {ResourceOp::GET, ResourceOp::PUT, ResourceOp::POST, ResourceOp::DELETE})
    if (method_name(op) == operation) method = op;
  return ResourceOperationApiClient::instance(config)
      .execute({path, method, Json::object()})
      .value_or(Json::object());
}

bool check_api_available(const IniConfig* config) {
  logging::ScopedChannelLevel quiet(vireo::CREDENTIALS_LOG_CHANNEL, logging::Level::ERROR);
  try {
    invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {}, Resource::LIBRARIES);
    return true;
  } catch (const std::exception& error) {
    logging::logger()->error("Error invoking ListLibraries: {}", error.what());
    return false;
  }
}

}  // namespace veldra::client::api
