/*
 * Keeps the client library's state per context: a service client built on first use under a mutex,
 * plus a global pointer to the installed context that scopes swap in and out. client_context()
 * reads that pointer and falls back to a default context made on first use and never freed.
 * ScopedClientContext exchanges its own context in when built and restores the previous one when
 * destroyed, emptying the process-wide queue-user session cache at both ends.
 */
#include "client/api/client_context.hpp"

#include <atomic>

#include "client/api/engine_clients.hpp"
#include "client/api/resource_operation_api_client.hpp"

namespace veldra::client::api {
namespace {

// Only the server-side statuses 500, 502, 503 and 504 are retried; the text argument is ignored,
// so a 429 or 404 is never retried.
bool retried_status(int status, const std::string&) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// Null while no scope is installed.
std::atomic<ClientContext*> installed{nullptr};

ClientContext& default_context() {
  static ClientContext* const context = new ClientContext();  // never destroyed: see header
  return *context;
}

}  // namespace

// Every context, scoped ones included, starts from these request settings; portal_timeout keeps
// its default from the header.
ClientContext::ClientContext()
    : http{.connect_timeout = std::chrono::milliseconds(3050),
           .read_timeout = std::chrono::seconds(900),
           .max_attempts = 4,  // three retries
           .retry_base = std::chrono::milliseconds(100),
           .max_pool_connections = 100,
           .retryable = retried_status} {}

ClientContext::~ClientContext() = default;

ResourceOperationApiClient& ClientContext::api_client(const IniConfig* config) {
  std::lock_guard lock(mutex_);
  // Only the first call's config counts; a null config falls back to auth_config_ (itself null for
  // the settings file). A throwing constructor leaves api_client_ empty, so the next call tries
  // again.
  if (!api_client_)
    api_client_.reset(new ResourceOperationApiClient(config ? config : auth_config_.get(), *this));
  return *api_client_;
}

void ClientContext::set_auth_config(std::shared_ptr<const IniConfig> config) {
  std::lock_guard lock(mutex_);
  auth_config_ = std::move(config);
}

void ClientContext::reset_api_client() {
  std::lock_guard lock(mutex_);
  // The old client is moved to retired_ rather than destroyed, so references handed out earlier
  // stay valid until the context itself goes.
  if (api_client_) retired_.push_back(std::move(api_client_));
}

ClientContext& client_context() {
  // The acquire load pairs with the scopes' release and exchange, so the installed context is seen
  // fully built.
  ClientContext* context = installed.load(std::memory_order_acquire);
  return context ? *context : default_context();
}

ScopedClientContext::ScopedClientContext()
    : context_(std::make_unique<ClientContext>()),
      previous_(installed.exchange(context_.get(), std::memory_order_acq_rel)) {
  clear_queue_user_session_cache();
}

ScopedClientContext::~ScopedClientContext() {
  // A scope ending out of order would reinstall a context whose owner is already gone.
  installed.store(previous_, std::memory_order_release);
  clear_queue_user_session_cache();
}

}  // namespace veldra::client::api
