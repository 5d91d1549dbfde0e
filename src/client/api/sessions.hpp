#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/ini.hpp"
#include "vireo/service_client.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {

enum class NimbraCredentialsSource { NOT_VALID = 0, HOST_PROVIDED = 2, PORTAL_DESKTOP_LOGIN = 3 };
enum class NimbraAuthenticationStatus {
  CONFIGURATION_ERROR = 1,
  AUTHENTICATED = 2,
  NEEDS_LOGIN = 3
};

// The session of the configured profile (`defaults.nimbra_profile_name`; "(default)", "default"
// and empty all mean the default profile and share one entry), cached in the client context. An
// unknown profile raises vireo::ProfileNotFound.
std::shared_ptr<vireo::Session> get_vireo3_session(bool force_refresh = false,
                                                   const IniConfig* config = nullptr);
void invalidate_vireo3_session_cache();

// A client of `service` ("portway", "warden", ...) on the configured-profile session.
std::shared_ptr<vireo::ServiceClient> get_vireo3_client(const std::string& service,
                                                        const IniConfig* config = nullptr);

NimbraCredentialsSource get_credentials_source(const IniConfig* config = nullptr);
// The profile's "user_id" and "identity_store_id", or the caller identity's "Nrn" and nothing.
std::pair<std::optional<std::string>, std::optional<std::string>> get_user_and_identity_store_id(
    const IniConfig* config = nullptr);
NimbraAuthenticationStatus check_authentication_status(const IniConfig* config = nullptr);
std::optional<std::string> get_current_user_id_for_profile(const std::string& profile_name);

// `settings.cask_max_pool_connections` and `settings.download_max_workers` as positive integers;
// anything else raises AssetSyncError with the settings' messages.
int get_cask_max_pool_connections();
int get_download_max_workers();

}  // namespace veldra::client::api
