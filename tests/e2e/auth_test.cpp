// Desktop-portal login and logout and the API client's auth mode, against nimbra-local with the
// veldra-portal stand-in (or a script standing in for a broken portal).
#include "client/api/auth.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;
namespace api = veldra::client::api;
namespace config = veldra::client::config;
namespace fs = std::filesystem;

class auth : public PlatformTest {
 protected:
  auth() {
    api::ResourceOperationApiClient::http_config().retry_base = std::chrono::milliseconds(5);
    api_ = vireo::PortwayClient(session_, config_).get_rest_apis(10)["items"][0]["id"];
    invoke_url_ = server_.endpoint() + "/invoke/" + api_ + "/2025-04-18";
  }

  // Whatever a test changes of the client's state (the held configuration, sessions, the
  // client itself) ends with it.
  api::ScopedClientContext client_context_;

  // Profile `name` set up by the portal stand-in (it has "user_id"), signed out, and chosen in
  // the settings file with `portal` as the desktop-portal path.
  void use_portal_profile(const std::string& name, const fs::path& portal) {
    auto setup = run_process({VELDRA_PORTAL_BIN, "setup", "--profile", name});
    ASSERT_EQ(setup.status, 0) << setup.err;
    config::set_setting("defaults.nimbra_profile_name", name);
    config::set_setting("veldra-portal-desktop.path", portal.string());
  }

  // An executable shell script named as the portal must be, which first leaves a mark.
  fs::path fake_portal(const std::string& body) {
    const fs::path path = tools_.path() / "veldra-portal";
    write_text(path, "#!/bin/sh\ntouch '" + (tools_ / "started").string() + "'\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  bool started() const { return fs::exists(tools_ / "started"); }

  json last_audit_row() {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    return control.send_json({.operation = "Read", .method = "GET", .path = "/audit"})["audit"]
        .back();
  }

  std::string api_, invoke_url_;
  TempDir tools_;
};

TEST_F(auth, configure_auth_chooses_the_mode_and_endpoint_whatever_the_settings_file_holds) {
  ASSERT_EQ(
      run_process({VELDRA_PORTAL_BIN, "login", "--profile", "desk", "--admin-profile", "local"})
          .status,
      0);
  const std::string user_id = vireo::load_profile("desk")->at("user_id");
  // A settings file that, left to itself, sends bearer requests to an endpoint that is not there.
  config::set_setting("defaults.nimbra_profile_name", "desk");
  config::set_setting("veldra-portal-desktop.path", VELDRA_PORTAL_BIN);
  const std::string nowhere = "http://127.0.0.1:9/nowhere";
  config::set_setting("defaults.api_endpoint_url", nowhere);
  const std::string file_before = read_text(config::get_config_file_path());

  // No Portway answer would be usable: discovery would end the client's initialisation.
  inject_fault({{"service", "portway"}, {"status", 500}, {"code", "InternalError"}, {"count", 50}});

  // "sealsign" ignores the settings file's endpoint: with none given it must discover one.
  api::configure_auth("sealsign");
  EXPECT_THROW(api::ResourceOperationApiClient::instance(), api::FatalApiClientError);

  api::configure_auth("sealsign", invoke_url_);
  auto& signing = api::ResourceOperationApiClient::instance();
  EXPECT_TRUE(signing.use_sealsign());
  EXPECT_EQ(signing.endpoint_url(), invoke_url_);
  api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                              api::Resource::LIBRARIES);
  auto row = last_audit_row();
  EXPECT_EQ(row["status"], 200);
  EXPECT_TRUE(row["path"].get<std::string>().find("/gatekeep/libraries") != std::string::npos)
      << row;

  // "desktop" carries the portal path: the portal's bearer token.
  api::configure_auth("desktop", invoke_url_);
  auto& bearer = api::ResourceOperationApiClient::instance();
  EXPECT_FALSE(bearer.use_sealsign());
  EXPECT_EQ(bearer.endpoint_url(), invoke_url_);
  api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                              api::Resource::LIBRARIES);
  row = last_audit_row();
  EXPECT_EQ(row["status"], 200);
  EXPECT_EQ(row["userId"], user_id);
  EXPECT_EQ(row["path"].get<std::string>().find("/gatekeep"), std::string::npos) << row;

  // "auto" follows the settings file again, and an endpoint given to it stays in memory.
  api::configure_auth("auto");
  EXPECT_EQ(api::ResourceOperationApiClient::instance().endpoint_url(), nowhere);
  api::configure_auth("auto", invoke_url_);
  EXPECT_EQ(api::ResourceOperationApiClient::instance().endpoint_url(), invoke_url_);
  EXPECT_FALSE(api::ResourceOperationApiClient::instance().use_sealsign());
  EXPECT_EQ(read_text(config::get_config_file_path()), file_before);

  // An unknown mode changes nothing.
  try {
    api::configure_auth("oauth", nowhere);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Unsupported auth mode 'oauth'. Supported modes: sealsign, "
                 "desktop, auto");
  }
  EXPECT_EQ(api::ResourceOperationApiClient::instance().endpoint_url(), invoke_url_);
}

TEST_F(auth, login_waits_for_the_portal_and_logout_signs_out) {
  use_portal_profile("desk", VELDRA_PORTAL_BIN);
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::NEEDS_LOGIN);
  // Longer than the pause before the first check plus a status check of the instrumented build
  // (which starts the portal for credentials: about a second under the sanitizers), so the
  // login is still pending when it is first checked.
  ScopedEnv delay("VELDRA_PORTAL_LOGIN_DELAY_MS", "4000");
  std::vector<api::NimbraCredentialsSource> pending;
  int cancel_checks = 0;
  auto start = std::chrono::steady_clock::now();
  std::string message =
      api::login({.on_pending_authorization = [&](auto source) { pending.push_back(source); },
                  .is_cancelled =
                      [&] {
                        ++cancel_checks;
                        return false;
                      }});
  EXPECT_EQ(message, "Veldra Portal desktop profile: desk");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(pending, std::vector{api::NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN});
  EXPECT_GE(cancel_checks, 1);
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::AUTHENTICATED);

  // Already authenticated: the first check ends the wait, long before the portal would.
  {
    ScopedEnv slow("VELDRA_PORTAL_LOGIN_DELAY_MS", "20000");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(api::login(), "Veldra Portal desktop profile: desk");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }

  EXPECT_EQ(api::logout(), "Logged out of profile desk\n");
  // The sessions were dropped: the status is asked of the portal again.
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::NEEDS_LOGIN);
}

// What reaches the caller when the portal, or the profile, is not what a login needs.
TEST_F(auth, login_and_logout_failures_end_with_their_texts) {
  struct Case {
    const char* name;
    std::string script;    // the portal's commands
    std::string expected;  // the whole message, or (with `tail`) its beginning
    std::string tail;      // the end of a message too long to spell out
    bool starts = true;    // whether the portal was started
  };
  const std::string failed = "Veldra Portal desktop was not able to log into the desk profile:\n";
  const Case cases[] = {
      {"exits 3", "echo 'access denied'; echo 'on stderr' >&2; exit 3\n",
       failed + "access denied\non stderr\n"},
      {"exits 0 without authenticating", "echo 'closed by the user'\n",
       failed + "closed by the user\n"},
      {"killed by a signal", "kill -9 $$\n", failed},
      {"writes megabytes",
       "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo 'the reason'; exit 2\n", failed + "[",
       "earlier bytes of output not shown]\nxxxx", true},
      {"names a missing interpreter", "", "", "", false},
      // Escape sequences would retitle, clear or recolour the terminal the message reaches.
      {"prints terminal escapes", "printf 'evil \\033]0;t\\007\\033[2J\\r\\nend\\n'; exit 3\n",
       failed + "evil \\x1b]0;t\\x07\\x1b[2J\nend\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools_ / "started");
    fs::path portal = fake_portal(c.script);
    std::string expected = c.expected;
    if (!c.starts) {
      write_text(portal, "#!/nonexistent/interpreter\n");
      expected = "Could not find Veldra Portal desktop at " + portal.string() +
                 ". Please ensure Veldra Portal desktop is installed correctly and set up the "
                 "desk profile again.";
    }
    use_portal_profile("desk", portal);
    try {
      api::login();
      ADD_FAILURE();
    } catch (const client::VeldraMgmtOperationError& error) {
      const std::string message = error.what();
      if (c.tail.empty()) {
        EXPECT_EQ(message, expected);
      } else {
        // The last 64 KiB of output are shown, under a note of how much came before.
        EXPECT_TRUE(message.starts_with(expected)) << message.substr(0, 200);
        EXPECT_NE(message.find(c.tail), std::string::npos);
        EXPECT_TRUE(message.ends_with("xxx\nthe reason\n"));
        EXPECT_LT(message.size(), 70000u);
      }
    }
    EXPECT_EQ(started(), c.starts);
  }

  // Nothing starts when the profile is not the portal's or the path does not validate.
  fs::remove(tools_ / "started");
  fs::path portal = fake_portal("exit 0\n");
  config::set_setting("defaults.nimbra_profile_name", "local");
  config::set_setting("veldra-portal-desktop.path", portal.string());
  try {
    api::login();
    ADD_FAILURE();
  } catch (const api::UnsupportedProfileTypeForLoginLogout& error) {
    EXPECT_STREQ(error.what(),
                 "Logging in is only supported for Nimbra Profiles created by Veldra Portal "
                 "desktop.");
  }
  try {
    api::logout();
    ADD_FAILURE();
  } catch (const api::UnsupportedProfileTypeForLoginLogout& error) {
    EXPECT_STREQ(error.what(),
                 "Logging out is only supported for Nimbra Profiles created by Veldra Portal "
                 "desktop.");
  }
  use_portal_profile("desk", portal);
  fs::permissions(portal, fs::perms::others_write, fs::perm_options::add);
  for (auto* call : {+[] { api::login(); }, +[] { api::logout(); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const client::VeldraMgmtOperationError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Executable must not be writable by other users. Found: " +
                    fs::canonical(portal).string());
    }
  }
  EXPECT_FALSE(started());

  // A failing logout shows the portal's status and standard output, and keeps nothing else.
  portal = fake_portal("echo 'still busy'; echo 'noise' >&2; exit 2\n");
  try {
    api::logout();
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_STREQ(error.what(),
                 "Veldra Portal desktop was unable to log out the profile desk.Return code 2: "
                 "still busy\n");
  }
  portal = fake_portal("printf 'busy \\033[31mred\\n'; exit 2\n");
  try {
    api::logout();
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_STREQ(error.what(),
                 "Veldra Portal desktop was unable to log out the profile desk.Return code 2: "
                 "busy \\x1b[31mred\n");
  }
}

// A portal that goes on running after the profile authenticates is ended once the login has
// given it its moment: SIGTERM to its process group, then SIGKILL, so a helper it started that
// ignores SIGTERM goes too.
TEST_F(auth, a_portal_still_running_after_login_is_ended_with_its_group) {
  const std::string mark = tools_.path().string();
  fs::path portal = fake_portal(
      "if [ \"$1\" = login ]; then\n"
      "  sh -c 'trap \"\" TERM; echo $$ > \"$0/helper\"; exec sleep 600' '" +
      mark +
      "' &\n"
      "  echo $$ > '" +
      mark +
      "/leader'\n"
      "  '" VELDRA_PORTAL_BIN
      "' \"$@\" || exit $?\n"
      "  trap 'touch \"" +
      mark +
      "/term\"; exit 0' TERM\n"
      "  while :; do sleep 0.05; done\n"
      "fi\n"
      "exec '" VELDRA_PORTAL_BIN "' \"$@\"\n");
  use_portal_profile("desk", portal);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api::login(), "Veldra Portal desktop profile: desk");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(fs::exists(tools_ / "term"));  // SIGTERM came first
  auto alive = [](const fs::path& pid_file) {
    const std::string pid = read_text(pid_file);
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line[line.rfind(')') + 2] != 'Z';  // a zombie awaiting its reaper has ended
  };
  for (int i = 0; i < 200 && alive(tools_ / "helper"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(tools_ / "leader"));
  EXPECT_FALSE(alive(tools_ / "helper"));
}

TEST_F(auth, a_hung_portal_ends_with_the_cancellation_check) {
  fs::path portal = fake_portal("echo $$ > '" + (tools_ / "pid").string() + "'\nexec sleep 60\n");
  use_portal_profile("desk", portal);
  int checks = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    api::login({.is_cancelled = [&] { return ++checks == 3; }});
    ADD_FAILURE();
  } catch (const client::UserInitiatedCancel& error) {
    EXPECT_STREQ(error.what(), "");
  }
  EXPECT_EQ(checks, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The portal was ended and reaped.
  const pid_t pid = std::stoi(read_text(tools_ / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace veldra::testing
