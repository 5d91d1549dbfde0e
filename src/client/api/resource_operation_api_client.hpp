#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/api/api_client.hpp"
#include "client/exceptions.hpp"
#include "common/ini.hpp"
#include "vireo/http.hpp"

namespace veldra::client::api {

class ClientContext;

struct ResourceOperationApiRequest {
  std::string path;  // below the endpoint, starting with "/"
  ResourceOp method = ResourceOp::GET;
  std::optional<Json> payload;
  // Set to abandon the request (it then fails with VeldraMgmtOperationError at once).
  const std::atomic<bool>* abort = nullptr;
  // Extra headers (names in any case); the client's own ones are not to be named here.
  std::map<std::string, std::string> headers;
};

// Raised by instance() and get_library_id(); background work (the telemetry sender) drops what
// needed the client.
using client::FatalApiClientError;

// The one client of the Veldra Management service in a client context (one per process). It finds
// the endpoint (the setting, or the Portway API named "Veldra Management on Nimbra API"),
// authorises requests by Sealsign signature or with the desktop portal's bearer token, sends them
// with retries, and turns answers into values (200), nothing (404) or VeldraMgmtOperationError
// (anything else; ServiceRequestError with the status).
//
// Every thread may use it at once (the main thread, engine workers, the telemetry sender): what
// changes after construction (the endpoint on re-discovery, the token on refresh, the library
// id once found) is guarded.
class ResourceOperationApiClient {
 public:
  // The client of the current ClientContext (the process's, outside tests), initialised by the
  // first call with `config` (later calls ignore theirs). No endpoint configured and none
  // discovered raises FatalApiClientError("Failed to get usable API endpoint"), and the next call
  // tries again.
  static ResourceOperationApiClient& instance(const IniConfig* config = nullptr);
  // Drops the client; the next instance() initialises again (used by configure_auth). A
  // reference another thread still holds stays valid while its context lives.
  static void reset();
  // The configuration instance() initialises with when it is given none (configure_auth's
  // choice); nullptr, the default, means the settings file. Takes effect at the next
  // initialisation.
  static void set_auth_config(std::shared_ptr<const IniConfig> config);

  std::optional<Json> execute(const ResourceOperationApiRequest& request);
  // The account's single library. When there is none, or several and none configured, raises
  // FatalApiClientError (from whichever thread calls; nothing is held, so each call asks again).
  std::string get_library_id(const IniConfig* config = nullptr);
  bool is_runlet() const { return runlet_; }
  bool use_sealsign() const { return sealsign_; }
  std::string endpoint_url() const;

  // The current context's HTTP settings of the service requests.
  static vireo::ClientConfig& http_config();

 private:
  friend class ClientContext;
  ResourceOperationApiClient(const IniConfig* config, ClientContext& context);
  vireo::HttpResponse send(const ResourceOperationApiRequest& request, const std::string& endpoint);
  bool refresh_credentials();
  std::string portal_credentials() const;

  // Fixed at construction.
  ClientContext& context_;  // outlives this client
  std::string profile_name_;
  std::string portal_command_;
  bool runlet_ = false;
  bool sealsign_ = true;

  mutable std::mutex mutex_;  // guards the three below
  std::string endpoint_;
  std::optional<std::string> access_token_;
  std::string library_id_;
  std::mutex library_lookup_;  // one discovery of the library id at a time
};

// Portway discovery: the regional invoke address of the API described as the service, with the
// stage path; nullopt when there is none or the call fails.
std::optional<std::string> find_portway_endpoint(const IniConfig* config = nullptr);

// Portway discovery with its reason when it finds nothing: the profile that does not exist, the
// address that could not be reached and why, or the address that lists no such API.
struct PortwayDiscovery {
  std::optional<std::string> endpoint;
  std::string failure;  // empty when an endpoint was found
};
PortwayDiscovery discover_portway_endpoint(const IniConfig* config = nullptr);

struct OperationIds {
  std::optional<std::string> template_id, project_id, asset_id, connector_id, path_id, file_id,
      version_id, principal_id;
};

// The entry point of every library operation: builds the path, adds the thread's correlation id
// to changing requests (telemetry aside) and executes, with `headers` added to the request. An
// empty map for no operation, a 404, or no endpoint.
Json invoke_asset_operation(std::optional<Json> payload = std::nullopt,
                            const IniConfig* config = nullptr,
                            std::optional<ResourceOp> operation = std::nullopt,
                            const OperationIds& ids = {},
                            std::optional<Resource> resource = std::nullopt, Query query = {},
                            std::optional<int> max_results = std::nullopt,
                            const std::string& next_token = "",
                            const std::map<std::string, std::string>& headers = {});

// GET <path> below the endpoint; the payload is ignored.
Json invoke_url(const std::string& path, const std::string& operation,
                const IniConfig* config = nullptr);

// Whether GET /libraries answers (a 404 counts as available).
bool check_api_available(const IniConfig* config = nullptr);

}  // namespace veldra::client::api
