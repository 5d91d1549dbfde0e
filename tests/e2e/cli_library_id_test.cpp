// The library id through the built binary: an account with many libraries and none configured.
#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

class cli_library_id : public PlatformTest {
 protected:
  cli_library_id() {
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = local\n");
    vireo::ServiceClient control(session_, "_control", config_, "control");
    for (int i = 2; i <= 41; ++i)
      control.send_json({.operation = "AddLibrary",
                         .method = "POST",
                         .path = "/libraries",
                         .headers = {{"content-type", "application/json"}},
                         .body = json{{"name", "library " + std::to_string(i)}}.dump()});
  }
  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env.emplace("VELDRA_MGMT_OPT_OUT", std::nullopt);  // telemetry on
    return run_veldra_mgmt(args, home_.path().string(), options);
  }
};

TEST_F(cli_library_id, listing_41_libraries_succeeds_and_telemetry_drops_its_event) {
  auto listed = run({"library", "list", "--output", "json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 41u) << listed.out;
  EXPECT_EQ(listed.err.find("terminate"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find("Multiple libraries"), std::string::npos) << listed.err;
  // Every event needs the library id, which cannot be had: none reached the service.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  EXPECT_EQ(
      control.send_json({.operation = "Read", .method = "GET", .path = "/telemetry"})["events"]
          .size(),
      0u);
}

// Commands whose own operation needs the library id stop at their first request, status 1: one
// CRITICAL line on standard error and nothing on standard output, or in JSON mode (where every
// log line is silent) the "error" line as the last of standard output.
TEST_F(cli_library_id, a_command_that_needs_the_library_ends_with_one_critical_line) {
  const std::string line =
      " - MainThread - CRITICAL - Multiple libraries found (41). Only single "
      "library supported.\n";
  struct Case {
    std::vector<std::string> args;
    bool json;
    bool titled = false;  // `project create` names the project first
  } cases[] = {
      {{"project", "list"}, false},
      {{"--log-level", "DEBUG", "asset", "list", "--project-id", "project-1"}, false},
      {{"project", "list", "--output", "json"}, true},
      {{"asset", "list", "--project-id", "project-1", "--output", "json"}, true},
      {{"project", "create", "--project-name", "p", "--output", "json"}, true, true},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    const std::string shown = c.args[c.args.size() - 1] + " " + c.args[1];
    EXPECT_EQ(result.status, 1) << shown << result.err;
    const std::string error_line =
        "{\"messageType\": \"error\", \"value\": \"Multiple libraries found (41). Only single "
        "library supported.\"}\n";
    if (c.json) {
      EXPECT_EQ(result.out,
                (c.titled ? "{\"messageType\": \"title\", \"value\": \"p\"}\n" : "") + error_line)
          << shown;
      EXPECT_EQ(result.err, "") << shown;
    } else {
      EXPECT_EQ(result.out, "") << shown;
      EXPECT_NE(result.err.find(line), std::string::npos) << shown << result.err;
      EXPECT_EQ(result.err.find(line), result.err.rfind(line)) << shown << result.err;
      EXPECT_TRUE(result.err.ends_with(line)) << shown << result.err;
    }
  }
}

// A library id kept from another server (a fresh data directory) names no library: every command
// that needs it fails at its first request and says which setting to clear, writes and reads
// alike. None of them may look like an empty, successful answer.
class cli_stale_library_id : public PlatformTest {
 protected:
  cli_stale_library_id() {
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = local\n\n[profile-local defaults]\n"
               "library_id = library-0000000000000000000000000000dead\n");
  }
};

TEST_F(cli_stale_library_id, every_command_fails_naming_the_setting_that_holds_it) {
  const std::string named =
      "Library library-0000000000000000000000000000dead not found. It is the setting "
      "defaults.library_id: clear it with 'veldra-mgmt config set defaults.library_id ";
  const std::vector<std::vector<std::string>> commands = {
      {"project", "create", "--project-name", "p"},
      {"project", "list"},
      {"asset", "list", "--project-id", "project-1"},
      {"project", "list", "--output", "json"},
  };
  for (const auto& args : commands) {
    const auto result = run_veldra_mgmt(args, home_.path().string());
    EXPECT_EQ(result.status, 1) << args[0] << " " << args[1] << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(named), std::string::npos)
        << args[0] << " " << args[1] << "\n"
        << result.out << result.err;
  }
  // Cleared, the account's one library is found again and the write lands.
  ASSERT_EQ(
      run_veldra_mgmt({"config", "set", "defaults.library_id", ""}, home_.path().string()).status,
      0);
  const auto created = run_veldra_mgmt(
      {"project", "create", "--project-name", "p", "--output", "json"}, home_.path().string());
  EXPECT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_NE(created.out.find("project-"), std::string::npos) << created.out;
}

}  // namespace
}  // namespace veldra::testing
