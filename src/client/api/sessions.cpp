/*
 * Keeps one shared session per configured profile in the client context and builds the credential,
 * identity and authentication queries on it. get_vireo3_session looks the profile key up under the
 * cache mutex, builds a missing session outside the lock, then inserts it, so concurrent callers
 * end up sharing whichever session was inserted first. The same cache holds caller identities
 * keyed by session address and user ids keyed by profile name; invalidation clears the sessions
 * and identities together, then the queue-user session cache. Both numeric settings go through one
 * parser that turns any non-integer or non-positive value into AssetSyncError.
 */
#include "client/api/sessions.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "client/api/client_context.hpp"
#include "client/api/engine_clients.hpp"
#include "client/config/config_file.hpp"
#include "common/logging.hpp"
#include "job_attachments/exceptions.hpp"
#include "vireo/errors.hpp"
#include "vireo/services.hpp"

namespace veldra::client::api {
namespace {

// All state here lives in the client context's session cache, and every read or write of its maps
// holds its mutex.
SessionCache& cache() { return client_context().sessions; }

// "(default)", "default" and "" all stand for the SDK's default profile (which follows
// $NIMBRA_PROFILE); the cache keeps it under "".
std::string default_profile_key(const std::string& name) {
  return name == "(default)" || name == "default" ? "" : name;
}

// The config may be null. For example, a configured "(default)" becomes the cache key "".
std::string profile_key(const IniConfig* config) {
  return default_profile_key(config::get_setting("defaults.nimbra_profile_name", config));
}

// Used only where a profile is loaded directly rather than through a session: NIMBRA_PROFILE when
// it is set and non-empty, else "default".
std::string sdk_default_profile_name() {
  const char* chosen = std::getenv("NIMBRA_PROFILE");
  return chosen && *chosen ? chosen : "default";
}

// `setting` is the lookup path and `key` the bare name shown in messages. Parsing "8x" stops after
// one character, so used (1) differs from the size (2) and the value is rejected; out-of-range
// numbers are rejected too. "0" and "-3" parse but fail the positivity check.
int positive_setting(const char* setting, const char* key) {
  std::string text = config::get_setting(setting);
  int value = 0;
  try {
    std::size_t used = 0;
    value = std::stoi(text, &used);
    // Thrown only so that the catch below reports trailing text with the same message as any other
    // parse failure.
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    throw job_attachments::AssetSyncError(
        fmt::format("Failed to parse configuration settings. Please ensure that the following "
                    "settings in the config file "
                    "are integers: '{}'",
                    key));
  }
  if (value <= 0)
    throw job_attachments::AssetSyncError(
        fmt::format("Nonvalid value for configuration setting: '{}' ({}) must be positive integer.",
                    key, value));
  return value;
}

}  // namespace

std::shared_ptr<vireo::Session> get_vireo3_session(bool force_refresh, const IniConfig* config) {
  // This drops the cached sessions of every profile, not only the one asked for.
  if (force_refresh) invalidate_vireo3_session_cache();
  const std::string key = profile_key(config);
  auto& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    if (auto it = shared.sessions.find(key); it != shared.sessions.end()) return it->second;
  }
  // Built outside the lock so that a slow or failing construction never holds the mutex; if it
  // throws, nothing is cached.
  auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = key.empty() ? std::nullopt : std::optional<std::string>(key)});
  try {
    // Desktop-portal credentials come from a process: renew them well before they expire.
    auto source = session->credential_source();
    // Only refreshable credentials whose method is "custom-process" get the 300 s and 150 s
    // windows; any other source is left as it is.
    if (auto refreshable = std::dynamic_pointer_cast<vireo::RefreshableCredentials>(source);
        refreshable && refreshable->method() == "custom-process")
      refreshable->set_refresh_windows(std::chrono::seconds(300), std::chrono::seconds(150));
  } catch (const std::exception&) {
    // No credentials yet (a login may bring them): the session is cached all the same.
  }
  std::lock_guard lock(shared.mutex);
  // emplace keeps an entry that another thread inserted meanwhile and returns that one, so each
  // key maps to one session.
  return shared.sessions.emplace(key, session).first->second;
}

void invalidate_vireo3_session_cache() {
  {
    std::lock_guard lock(cache().mutex);
    cache().sessions.clear();
    cache().identities.clear();  // keyed by the sessions just dropped
  }
  // Called after the lock is released.
  clear_queue_user_session_cache();
}

std::shared_ptr<vireo::ServiceClient> get_vireo3_client(const std::string& service,
                                                        const IniConfig* config) {
  // A new client on each call, always on the cached session.
  return std::make_shared<vireo::ServiceClient>(get_vireo3_session(false, config), service);
}

NimbraCredentialsSource get_credentials_source(const IniConfig* config) {
  try {
    auto session = get_vireo3_session(false, config);
    // A user_id in the profile marks a desktop login. Only ProfileNotFound maps to NOT_VALID;
    // other exceptions propagate.
    return session->profile_value("user_id") ? NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN
                                             : NimbraCredentialsSource::HOST_PROVIDED;
  } catch (const vireo::ProfileNotFound&) {
    return NimbraCredentialsSource::NOT_VALID;
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_user_and_identity_store_id(
    const IniConfig* config) {
  auto session = get_vireo3_session(false, config);
  // With a profile user_id there is no service call.
  if (auto user = session->profile_value("user_id"))
    return {user, session->profile_value("identity_store_id")};
  auto& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    // A cached identity without "Nrn" gives an empty string rather than nullopt.
    if (auto it = shared.identities.find(session.get()); it != shared.identities.end())
      return {it->second.value("Nrn", ""), std::nullopt};
  }
  // Called without the lock, so two threads may both call; the later write wins.
  auto identity = vireo::WardenClient(session).get_caller_identity();
  std::lock_guard lock(shared.mutex);
  shared.identities[session.get()] = identity;
  return {identity.value("Nrn", ""), std::nullopt};
}

NimbraAuthenticationStatus check_authentication_status(const IniConfig* config) {
  // Lowers the credentials channel to ERROR only for this scope.
  logging::ScopedChannelLevel quiet(vireo::CREDENTIALS_LOG_CHANNEL, logging::Level::ERROR);
  try {
    // Any exception here, including ProfileNotFound, falls back to classifying the credential
    // source.
    vireo::WardenClient(get_vireo3_session(false, config)).get_caller_identity();
    return NimbraAuthenticationStatus::AUTHENTICATED;
  } catch (const std::exception& error) {
    logging::logger()->debug("Authentication check failed: {}", error.what());
    return get_credentials_source(config) == NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN
               ? NimbraAuthenticationStatus::NEEDS_LOGIN
               : NimbraAuthenticationStatus::CONFIGURATION_ERROR;
  }
}

// Cached under the raw name, so "default" and "(default)" get separate entries. A missing user_id
// is cached as nullopt, and invalidation leaves these entries in place.
std::optional<std::string> get_current_user_id_for_profile(const std::string& profile_name) {
  auto& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    if (auto it = shared.user_ids.find(profile_name); it != shared.user_ids.end())
      return it->second;
  }
  auto key = default_profile_key(profile_name);
  // The default profile resolves to NIMBRA_PROFILE or "default".
  auto values = vireo::load_profile(key.empty() ? sdk_default_profile_name() : key);
  std::optional<std::string> user;
  if (values && values->count("user_id")) user = values->at("user_id");
  std::lock_guard lock(shared.mutex);
  return shared.user_ids.emplace(profile_name, user).first->second;
}

int get_cask_max_pool_connections() {
  return positive_setting("settings.cask_max_pool_connections", "cask_max_pool_connections");
}

int get_download_max_workers() {
  return positive_setting("settings.download_max_workers", "download_max_workers");
}

}  // namespace veldra::client::api
