#include "client/api/auth.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/config/config_file.hpp"
#include "client/utils/path_utils.hpp"
#include "common/logging.hpp"
#include "common/subprocess.hpp"
#include "common/text.hpp"

namespace veldra::client::api {
namespace {

// How much of the portal's login output a failure shows: its last bytes, where the reason is.
constexpr std::size_t LOGIN_OUTPUT_SHOWN = 64 * 1024;
// How long a finished portal's output may take to reach its end (a process it started may hold
// the pipe open).
constexpr std::chrono::seconds OUTPUT_GRACE{1};

// How long a portal whose profile already authenticates may take to finish on its own before it
// is ended: its login has done what was asked of it.
constexpr std::chrono::seconds FINISH_GRACE{3};
// How long a portal still running after that has between SIGTERM and SIGKILL (both to its
// process group: a helper it started goes with it).
constexpr std::chrono::seconds TERMINATE_GRACE{2};

// The application is given a moment to come up before the first status check.
#ifdef __linux__
constexpr std::chrono::milliseconds START_PAUSE{500};
#else
constexpr std::chrono::milliseconds START_PAUSE{0};
#endif

std::string not_found_message(const std::string& path, const std::string& profile) {
  return fmt::format(
      "Could not find Veldra Portal desktop at {}. Please ensure Veldra Portal desktop is "
      "installed correctly and set up the {} profile again.",
      path, profile);
}

// The application's output as text: sequences that are not UTF-8 become U+FFFD.
std::string utf8_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t start = i;
    if (decode_utf8(bytes, i)) {
      text.append(bytes.substr(start, i - start));
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

// The application's output as a message shows it: control characters escaped as well, so that
// nothing it printed can drive the terminal the message reaches.
std::string shown_output(std::string_view bytes) { return terminal_safe_text(bytes); }

// The portal path and profile name a login or logout works with; the path validated first, so a
// bad one starts nothing.
struct PortalTarget {
  std::string path;
  std::string profile;
};

PortalTarget portal_target(const IniConfig* config, const char* unsupported) {
  if (get_credentials_source(config) != NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN)
    throw UnsupportedProfileTypeForLoginLogout(unsupported);
  PortalTarget target{config::get_setting("veldra-portal-desktop.path", config), ""};
  utils::validate_portal_desktop_path(target.path);
  target.profile = config::get_setting("defaults.nimbra_profile_name", config);
  return target;
}

// Waits up to `limit` for the child to end by itself.
void let_finish(ChildProcess& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child.try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Holds the process logger at CRITICAL and restores its level when the scope ends.
class CriticalOnly {
 public:
  CriticalOnly() : saved_(logging::logger()->level()) {
    logging::logger()->set_level(spdlog::level::critical);
  }
  ~CriticalOnly() { logging::logger()->set_level(saved_); }
  CriticalOnly(const CriticalOnly&) = delete;
  CriticalOnly& operator=(const CriticalOnly&) = delete;

 private:
  spdlog::level::level_enum saved_;
};

}  // namespace

void configure_auth(std::string_view mode, const std::optional<std::string>& endpoint_url) {
  std::shared_ptr<IniConfig> chosen;
  if (mode == "sealsign") {
    chosen = std::make_shared<IniConfig>();
  } else if (mode == "desktop") {
    auto file = config::read_config();
    chosen = std::make_shared<IniConfig>();
    config::set_setting("defaults.nimbra_profile_name",
                        config::get_setting("defaults.nimbra_profile_name", file.get()),
                        chosen.get());
    // The portal path too: a "desktop" client that could not reach the portal would only sign.
    if (auto path = config::get_setting("veldra-portal-desktop.path", file.get()); !path.empty())
      config::set_setting("veldra-portal-desktop.path", path, chosen.get());
  } else if (mode != "auto") {
    std::string modes;
    for (auto known : AUTH_MODES) modes += (modes.empty() ? "" : ", ") + std::string(known);
    throw std::invalid_argument(
        fmt::format("Unsupported auth mode '{}'. Supported modes: {}", mode, modes));
  }
  if (endpoint_url) {
    // "auto" keeps no configuration of its own: the endpoint goes into the process-wide one, in
    // memory, where the client's settings-file reads find it.
    auto target = chosen ? chosen : config::read_config();
    config::set_setting("defaults.api_endpoint_url", *endpoint_url, target.get());
  }
  ResourceOperationApiClient::set_auth_config(std::move(chosen));
  ResourceOperationApiClient::reset();
}

std::string login(const LoginOptions& options) {
  const auto target = portal_target(
      options.config,
      "Logging in is only supported for Nimbra Profiles created by Veldra Portal desktop.");
  std::unique_ptr<ChildProcess> portal;
  try {
    portal = std::make_unique<ChildProcess>(
        std::vector<std::string>{target.path, "login", "--profile", target.profile},
        ChildProcessOptions{.keep_output = LOGIN_OUTPUT_SHOWN, .own_process_group = true});
  } catch (const ProgramNotFound&) {
    throw VeldraMgmtOperationError(not_found_message(target.path, target.profile));
  } catch (const SubprocessError& error) {
    throw VeldraMgmtOperationError(
        fmt::format("Could not start Veldra Portal desktop at {}: {}", target.path, error.what()));
  }
  // From here every way out ends the portal: the destructor kills it if it still runs, so no
  // process is left behind holding a pipe nobody reads.
  std::this_thread::sleep_for(START_PAUSE);
  if (options.on_pending_authorization)
    options.on_pending_authorization(NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN);

  const std::string success = "Veldra Portal desktop profile: " + target.profile;
  auto authenticated = [&] {
    return check_authentication_status(options.config) == NimbraAuthenticationStatus::AUTHENTICATED;
  };
  // The portal leads its own process group, so a Ctrl+C at the terminal reaches it through this
  // wait: passed on once, it ends the portal as it would have ended it directly.
  const CancelToken& interrupt = client_context().interrupt_token();
  bool interrupt_passed_on = false;
  for (;;) {
    if (authenticated()) {
      let_finish(*portal, FINISH_GRACE);
      portal->terminate(TERMINATE_GRACE);
      return success;
    }
    if (!interrupt_passed_on && interrupt.cancelled()) {
      portal->signal(SIGINT);
      interrupt_passed_on = true;
    }
    if (options.is_cancelled && options.is_cancelled()) {
      portal->kill();
      throw UserInitiatedCancel("");
    }
    if (auto ended = portal->try_wait()) {
      // A portal that reports success gets one more check, for a profile that became usable
      // between the last check and its exit; one that still does not authenticate has failed,
      // or the wait would never end.
      if (ended->exit_status == 0 && authenticated()) return success;
      std::string output = portal->wait_for_output(OUTPUT_GRACE);
      if (auto dropped = portal->dropped_output())
        output = fmt::format("[{} earlier bytes of output not shown]\n", dropped) + output;
      logging::logger()->debug("Veldra Portal desktop login ended: status {}, signal {}",
                               ended->exit_status, ended->signal);
      throw VeldraMgmtOperationError(
          fmt::format("Veldra Portal desktop was not able to log into the {} profile:\n{}",
                      target.profile, shown_output(output)));
    }
    std::this_thread::sleep_for(LOGIN_POLL_INTERVAL);
  }
}

std::string logout(const IniConfig* config) {
  const auto target = portal_target(
      config,
      "Logging out is only supported for Nimbra Profiles created by Veldra Portal desktop.");
  SubprocessResult result;
  try {
    result = run_subprocess({target.path, "logout", "--profile", target.profile},
                            {.timeout = LOGOUT_TIME_LIMIT});
  } catch (const ProgramNotFound&) {
    throw VeldraMgmtOperationError(not_found_message(target.path, target.profile));
  } catch (const SubprocessTimeout&) {
    throw VeldraMgmtOperationError(
        fmt::format("Veldra Portal desktop did not log out the profile {} within {} seconds.",
                    target.profile, LOGOUT_TIME_LIMIT.count()));
  } catch (const SubprocessError& error) {
    throw VeldraMgmtOperationError(
        fmt::format("Veldra Portal desktop was unable to log out the "
                    "profile {}: {}",
                    target.profile, error.what()));
  }
  if (result.exit_status != 0) {
    // A signal reads as its negated number, as a return code.
    const int code = result.signal ? -result.signal : result.exit_status;
    throw VeldraMgmtOperationError(
        fmt::format("Veldra Portal desktop was unable to log out the profile {}.Return code {}: {}",
                    target.profile, code, shown_output(result.out)));
  }
  invalidate_vireo3_session_cache();
  return utf8_text(result.out);
}

AuthStatus get_auth_status(const IniConfig* config) {
  AuthStatus status;
  status.profile_name = config::get_setting("defaults.nimbra_profile_name", config);
  CriticalOnly quiet;
  status.source = get_credentials_source(config);
  status.status = check_authentication_status(config);
  status.api_available = check_api_available(config);
  return status;
}

std::string_view source_name(NimbraCredentialsSource source) {
  switch (source) {
    case NimbraCredentialsSource::NOT_VALID:
      return "NOT_VALID";
    case NimbraCredentialsSource::HOST_PROVIDED:
      return "HOST_PROVIDED";
    case NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN:
      return "PORTAL_DESKTOP_LOGIN";
  }
  return "NOT_VALID";
}

std::string_view status_name(NimbraAuthenticationStatus status) {
  switch (status) {
    case NimbraAuthenticationStatus::CONFIGURATION_ERROR:
      return "CONFIGURATION_ERROR";
    case NimbraAuthenticationStatus::AUTHENTICATED:
      return "AUTHENTICATED";
    case NimbraAuthenticationStatus::NEEDS_LOGIN:
      return "NEEDS_LOGIN";
  }
  return "CONFIGURATION_ERROR";
}

}  // namespace veldra::client::api
