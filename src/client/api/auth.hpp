#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/sessions.hpp"
#include "client/exceptions.hpp"
#include "common/ini.hpp"

namespace veldra::client::api {

// The modes of configure_auth, in the order its error message lists them.
inline constexpr std::string_view AUTH_MODES[] = {"sealsign", "desktop", "auto"};

// Login and logout drive the desktop portal, so they only apply to the profiles it wrote.
class UnsupportedProfileTypeForLoginLogout : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
};

// Chooses, once for the process, how the service API client authorises the requests of callers
// that pass it no configuration, and resets the client so that its next use follows the choice:
//   "sealsign": an empty configuration: no settings file, the default profile, no portal path,
//               no configured endpoint; requests are signed.
//   "desktop":  the settings file's profile name and desktop-portal path only, so requests carry
//               the portal's bearer token when the portal gives one (and are signed otherwise).
//   "auto":     the settings file (a portal token when there is one, else signing).
// `endpoint_url`, when given, becomes `defaults.api_endpoint_url` of that configuration's profile
// in memory (the settings file is not written), so the client uses it without discovery. Any
// other mode raises std::invalid_argument and changes nothing.
void configure_auth(std::string_view mode,
                    const std::optional<std::string>& endpoint_url = std::nullopt);

struct LoginOptions {
  // Called once the portal has been started: the user is expected to log in there.
  std::function<void(NimbraCredentialsSource)> on_pending_authorization;
  // Asked at every poll; true ends the portal and the login with UserInitiatedCancel (no
  // message). Without it the wait ends only when the profile authenticates or the portal ends.
  std::function<bool()> is_cancelled;
  const IniConfig* config = nullptr;  // nullptr: the settings file
};

// Starts the desktop portal's "login" for the configured profile and polls every 0.5 s until the
// profile authenticates ("Veldra Portal desktop profile: <profile>"); a portal still running then
// gets a few seconds to finish and is ended. The portal ending before that, whatever its status
// (one that exits 0 gets one more check), fails with its combined output. Raises
// UnsupportedProfileTypeForLoginLogout for a profile the portal did not write, and
// VeldraMgmtOperationError when the portal path does not validate (nothing is started then) or
// the portal cannot be started or fails.
std::string login(const LoginOptions& options = {});

// Runs the desktop portal's "logout" for the configured profile, drops the cached sessions and
// returns the portal's standard output. Failures as for login.
std::string logout(const IniConfig* config = nullptr);

// The poll interval of the login wait, and how long logout may take.
inline constexpr std::chrono::milliseconds LOGIN_POLL_INTERVAL{500};
inline constexpr std::chrono::seconds LOGOUT_TIME_LIMIT{60};

struct AuthStatus {
  std::string profile_name;
  NimbraCredentialsSource source = NimbraCredentialsSource::NOT_VALID;
  NimbraAuthenticationStatus status = NimbraAuthenticationStatus::CONFIGURATION_ERROR;
  bool api_available = false;
};

// The configured profile, where its credentials come from, whether they work and whether the
// service answers, with the process's log held at CRITICAL meanwhile: bad credentials are
// reported, not logged. A missing endpoint ends the process (the API client's fatal case).
AuthStatus get_auth_status(const IniConfig* config = nullptr);

// The members' names: "PORTAL_DESKTOP_LOGIN", "AUTHENTICATED" and so on.
std::string_view source_name(NimbraCredentialsSource source);
std::string_view status_name(NimbraAuthenticationStatus status);

}  // namespace veldra::client::api
