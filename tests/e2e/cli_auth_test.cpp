// `auth login`, `auth logout` and `auth status` through the built binaries: veldra-mgmt driving
// the veldra-portal stand-in against nimbra-local.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/cli_fixture.hpp"
#include "support/veldra_call.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

class cli_auth : public CliTest {
 protected:
  // The constructor keeps the id of the first item that get_rest_apis returns, so that
  // bearer_status can address the server directly without going through veldra-mgmt.
  cli_auth() { api_ = vireo::PortwayClient(session_, config_).get_rest_apis(10)["items"][0]["id"]; }

  // Profile `name` set up by the portal (signed out) and chosen in the settings file.
  void use_portal_profile(const std::string& name) {
    // The portal binary's setup command has to create the profile before the settings file names
    // it. A failed ASSERT here returns only from this helper, not from the calling test.
    auto setup = run_process({VELDRA_PORTAL_BIN, "setup", "--profile", name});
    ASSERT_EQ(setup.status, 0) << setup.err;
    // This replaces the whole settings file that CliTest wrote, making the portal's profile the
    // default. The [veldra-portal-desktop] path tells veldra-mgmt which portal binary to run.
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = " + name +
                   "\n\n[veldra-portal-desktop]\npath = " + VELDRA_PORTAL_BIN + "\n");
  }

  // The extra environment steers the portal binary's login through its VELDRA_PORTAL_LOGIN_*
  // variables, for example a delay, an exit status, or no sign-in.
  ProcessResult login(std::map<std::string, std::optional<std::string>> env = {}) {
    return run({"auth", "login"}, {.env = std::move(env)});
  }

  // This sends GET /libraries straight to the server with `token` as the bearer and returns only
  // the HTTP status. That way a token handed out by the portal can be checked on either side of a
  // logout.
  int bearer_status(const std::string& token) {
    return call_veldra(server_, config_, api_, {.token = token}, "GET", "/libraries").status;
  }

  std::string api_;
};

TEST_F(cli_auth, login_status_and_logout_through_the_portal) {
  use_portal_profile("desk");
  // The user id is read before any login, so that the audit record of the later ListAssets call
  // can be matched to this profile's user.
  const std::string user_id = vireo::load_profile("desk")->at("user_id");

  // Signed out, no endpoint configured, and none to discover with the profile's credentials.
  auto unreachable = run({"auth", "status", "--output", "json"});
  // Before any login, neither the profile's credentials nor a configured endpoint give an API to
  // call. Status fails with 1 and writes only to standard error.
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_NE(unreachable.err.find("Failed to get usable API endpoint"), std::string::npos)
      << unreachable.err;

  // Even with the portal told to delay 1200 ms, login ends with 0 and the full transcript, so
  // veldra-mgmt waits for the portal to finish rather than returning early.
  auto logged_in = login({{"VELDRA_PORTAL_LOGIN_DELAY_MS", "1200"}});
  EXPECT_EQ(logged_in.status, 0) << logged_in.err;
  EXPECT_EQ(logged_in.out,
            "Logging into Nimbra Profile 'desk' for Veldra Management\n"
            "Opening Veldra Portal desktop. Please log in and then return here.\n"
            "\n"
            "Successfully logged in: Veldra Portal desktop profile: desk\n"
            "\n");

  // The output format name is accepted in either letter case, and both spellings give the same
  // JSON line.
  for (const char* output : {"json", "JSON"}) {
    auto status = run({"auth", "status", "--output", output});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out,
              "{\"profile_name\": \"desk\", \"source\": \"PORTAL_DESKTOP_LOGIN\", \"status\": "
              "\"AUTHENTICATED\", \"api_availability\": true}\n");
    EXPECT_EQ(status.err, "");  // the checks log nothing below CRITICAL
  }
  // Without --output the verbose layout is used, with right-aligned labels and the boolean printed
  // as True.
  auto verbose = run({"auth", "status"});
  EXPECT_EQ(verbose.out,
            "    Profile Name: desk\n"
            "          Source: PORTAL_DESKTOP_LOGIN\n"
            "          Status: AUTHENTICATED\n"
            "API Availability: True\n");
  // --profile names another profile: the local administrator's own keys.
  auto other = run({"auth", "status", "--profile", "local", "--output", "json"});
  // --profile overrides the settings default for this one run. The "local" profile's keys come
  // from the host, hence HOST_PROVIDED.
  EXPECT_EQ(other.out,
            "{\"profile_name\": \"local\", \"source\": \"HOST_PROVIDED\", \"status\": "
            "\"AUTHENTICATED\", \"api_availability\": true}\n");

  // Credentials that do not work are reported, not logged; the name is escaped.
  write_text(home_.path() / ".veldra-mgmt" / "config",
             read_text(home_.path() / ".veldra-mgmt" / "config") +
                 "\n[profile-pr\xC3\xB3"
                 "file defaults]\napi_endpoint_url = " +
                 server_.endpoint() + "/invoke/" + api_ + "/2025-04-18\n");
  auto unknown = run({"auth", "status", "--profile",
                      "pr\xC3\xB3"
                      "file",
                      "--output", "json"});
  // A profile whose credentials do not work is a reported result, not a command failure: status 0,
  // CONFIGURATION_ERROR, and nothing on standard error.
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out,
            "{\"profile_name\": \"pr\\u00f3file\", \"source\": \"NOT_VALID\", \"status\": "
            "\"CONFIGURATION_ERROR\", \"api_availability\": false}\n");
  EXPECT_EQ(unknown.err, "");

  // The commands now work as the portal's user, with its bearer token.
  auto project = create_project("Desk work");
  ASSERT_TRUE(project.contains("projectId")) << project;
  auto listed = run({"asset", "list", "--project-id", project["projectId"], "--output", "json"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  // The server's audit log is read through the control service. Its last entry should be the
  // ListAssets call just made by `asset list`.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  auto audit = control.send_json({.operation = "Read", .method = "GET", .path = "/audit"})["audit"];
  const auto& last = audit.back();
  EXPECT_EQ(last["operationName"], "ListAssets") << last;
  EXPECT_EQ(last["status"], 200);
  // A userId equal to the portal profile's user shows that the call carried the portal's bearer
  // token, not host credentials.
  EXPECT_EQ(last["userId"], user_id);
  EXPECT_EQ(last["path"].get<std::string>().find("/gatekeep"), std::string::npos) << last;

  // A token the portal handed out before the logout is refused after it.
  auto credentials = run_process({VELDRA_PORTAL_BIN, "get-credentials", "--profile", "desk"});
  ASSERT_EQ(credentials.status, 0);
  // The token is taken from the portal before logout, and the 200 shows that it works at that
  // point.
  const std::string token = json::parse(credentials.out)["AccessToken"];
  EXPECT_EQ(bearer_status(token), 200);
  auto logged_out = run({"auth", "logout"});
  EXPECT_EQ(logged_out.status, 0) << logged_out.err;
  EXPECT_EQ(logged_out.out,
            "Successfully logged out of all Veldra Portal desktop Nimbra profiles\n");
  // The same token, sent directly to the server, is now refused. Logout therefore revokes it on
  // the server, not just in local files.
  EXPECT_EQ(bearer_status(token), 401);
}

TEST_F(cli_auth, failed_logins_and_unsupported_profiles_end_with_status_1) {
  use_portal_profile("desk");
  const std::string heading =
      "Logging into Nimbra Profile 'desk' for Veldra Management\n"
      "Opening Veldra Portal desktop. Please log in and then return here.\n";
  const std::string failed = "Veldra Portal desktop was not able to log into the desk profile:\n";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;
  };
  // Each case makes the portal fail in a different way. Both must end with status 1, the heading,
  // the failure line and the portal's own message.
  const Case cases[] = {
      {"the portal exits 3",
       {{"VELDRA_PORTAL_LOGIN_STATUS", "3"}, {"VELDRA_PORTAL_LOGIN_OUTPUT", "Access denied"}},
       heading + failed + "Access denied\n\n"},
      {"the portal exits 0 without signing in",
       {{"VELDRA_PORTAL_LOGIN_SIGN_IN", "0"}, {"VELDRA_PORTAL_LOGIN_DELAY_MS", "700"}},
       heading + failed + "Login was not completed for profile desk\n\n"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure below with the case name, because both cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    auto ran = login(c.env);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, c.out);
  }

  // With the "local" profile the login transcript has no "Opening" line, and both login and logout
  // end with status 1.
  write_settings();  // the "local" profile: host credentials, not the portal's
  auto in = login();
  EXPECT_EQ(in.status, 1);
  EXPECT_EQ(in.out,
            "Logging into Nimbra Profile 'local' for Veldra Management\n"
            "Logging in is only supported for Nimbra Profiles created by Veldra Portal desktop.\n");
  auto out = run({"auth", "logout"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(
      out.out,
      "Logging out is only supported for Nimbra Profiles created by Veldra Portal desktop.\n");
}

// Ctrl+C at the terminal reaches the portal too (one process group): a portal that would wait
// for ever ends, and so does the login, though the interrupt itself only clears a flag here.
TEST_F(cli_auth, ctrl_c_ends_a_login_whose_portal_would_wait_for_ever) {
  use_portal_profile("desk");
  TempDir out;
  const auto output = out / "stdout";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard output goes to a file that the parent polls for the login's opening line.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::setenv("VELDRA_MGMT_OPT_OUT", "true", 1);
    ::setenv("VELDRA_PORTAL_LOGIN_DELAY_MS", "600000", 1);
    ::execl(VELDRA_MGMT_BIN, "veldra-mgmt", "auth", "login", static_cast<char*>(nullptr));
    // _exit runs only if execl failed. It leaves the forked copy without running the test
    // process's exit handlers or flushing its buffers.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ::setpgid(pid, pid);  // whichever of the two runs first
  // This returns an empty string until the child has created the file.
  auto text = [&] { return std::filesystem::exists(output) ? read_text(output) : ""; };
  // One 60 s deadline covers both the wait for the prompt and the wait for exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop polls every 20 ms until the portal has been started, so SIGINT arrives while it is
  // waiting.
  while (text().find("Opening Veldra Portal desktop") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(text().find("Opening Veldra Portal desktop"), std::string::npos) << text();
  ::kill(-pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  // WNOHANG keeps waitpid from blocking, so the loop can give up at the deadline.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // On timeout the whole group is killed and reaped, so no process outlives the test.
  if (done == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the login went on after Ctrl+C: " << text();
  }
  // The login must exit on its own rather than die from the signal, with status 1 and an empty
  // reason after the failure line.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(
      text().ends_with("Veldra Portal desktop was not able to log into the desk profile:\n\n"))
      << text();
}

}  // namespace
}  // namespace veldra::testing
