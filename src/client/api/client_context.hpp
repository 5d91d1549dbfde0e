#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/ini.hpp"
#include "vireo/http.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {

class ResourceOperationApiClient;

// The sessions of the configured profiles and what was learnt through them.
struct SessionCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<vireo::Session>> sessions;  // "" is the default profile
  std::map<const vireo::Session*, nlohmann::json> identities;       // keyed by cached sessions
  std::map<std::string, std::optional<std::string>> user_ids;
};

// What the client library keeps between operations: the Veldra Management service client, the
// session caches and the settings of the service requests. The program runs on one default
// context; a ScopedClientContext puts a fresh one in its place for a while.
class ClientContext {
 public:
  ClientContext();
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // HTTP settings of the service requests: time-outs, attempts, retry pauses, connection pool.
  vireo::ClientConfig http;
  // How long the desktop portal may take to answer "get-credentials".
  std::chrono::milliseconds portal_timeout = std::chrono::seconds(60);
  SessionCache sessions;

  // The service client, made by the first call with `config` (later calls ignore theirs). When it
  // cannot be made (FatalApiClientError) nothing is kept and the next call tries again.
  ResourceOperationApiClient& api_client(const IniConfig* config);
  // Drops the service client; the next api_client() makes a new one. A client another thread is
  // still using stays valid while this context lives.
  void reset_api_client();
  // The configuration a client made without one uses (configure_auth's choice); null: the
  // settings file's.
  void set_auth_config(std::shared_ptr<const IniConfig> config);

  // Cancelled by the program's Ctrl+C handler: the transfers of the operations run in this
  // context read it per chunk and stop.
  CancelToken& interrupt_token() { return interrupt_; }

 private:
  std::mutex mutex_;  // guards the three below; held while a client is made
  std::shared_ptr<const IniConfig> auth_config_;
  std::unique_ptr<ResourceOperationApiClient> api_client_;
  std::vector<std::unique_ptr<ResourceOperationApiClient>> retired_;
  CancelToken interrupt_;
};

// The context the library's operations use: the innermost ScopedClientContext's, or else the
// program's default one (which lives until the process ends: exit routines may still use it).
ClientContext& client_context();

// Installs a fresh context for its lifetime and puts the previous one back at its end, so that
// nothing done meanwhile (a client found, a session cached, a retry pause shortened) outlives it.
// Scopes nest and end in reverse order; threads using the context must have ended with it. The
// queue-user session cache, kept apart, is emptied at both ends.
class ScopedClientContext {
 public:
  ScopedClientContext();
  ~ScopedClientContext();
  ScopedClientContext(const ScopedClientContext&) = delete;
  ScopedClientContext& operator=(const ScopedClientContext&) = delete;

  ClientContext& operator*() { return *context_; }
  ClientContext* operator->() { return context_.get(); }

 private:
  std::unique_ptr<ClientContext> context_;
  ClientContext* previous_;
};

}  // namespace veldra::client::api
