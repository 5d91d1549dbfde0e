// Commands that reach the service, through the built binary against nimbra-local: output modes,
// exit statuses, JSON-mode silence and telemetry.
#include <chrono>

#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// Fixture whose settings file names the "local" profile, so commands reach the local service by
// default.
class cli_service : public PlatformTest {
 protected:
  cli_service() {
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = local\n");
  }
  // emplace leaves a key the caller already set untouched. So VELDRA_MGMT_OPT_OUT gets the
  // std::nullopt entry only when the caller gave no value.
  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = std::move(env);
    options.env.emplace("VELDRA_MGMT_OPT_OUT", std::nullopt);
    return run_veldra_mgmt(args, home_.path().string(), options);
  }
  // Sends a GET through the control API and returns the parsed body.
  json control_get(const std::string& path) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    return control.send_json({.operation = "Read", .method = "GET", .path = path});
  }
  // Collects the first entry of each stored body's "Event" array, in stored order.
  std::vector<json> telemetry_events() {
    std::vector<json> events;
    const json stored = control_get("/telemetry");
    for (const auto& body : stored["events"]) events.push_back(body["Event"][0]);
    return events;
  }
};

TEST_F(cli_service, results_in_both_modes_and_failures_with_their_statuses) {
  // VELDRA_MGMT_OPT_OUT=1 keeps these runs out of the telemetry checks. Verbose mode prints a
  // dash-list entry per library, ending in a blank line.
  auto verbose = run({"library", "list"}, {{"VELDRA_MGMT_OPT_OUT", "1"}});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_TRUE(verbose.out.starts_with("- libraryId: library-")) << verbose.out;
  EXPECT_TRUE(verbose.out.ends_with("  name: Default library\n\n"));

  // In JSON mode the whole result is one line holding one library, even at debug level.
  auto json_mode = run({"--log-level", "debug", "library", "list", "--output", "json"},
                       {{"VELDRA_MGMT_OPT_OUT", "1"}});
  EXPECT_EQ(json_mode.status, 0);
  auto parsed = json::parse(json_mode.out);
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(std::count(json_mode.out.begin(), json_mode.out.end(), '\n'), 1);
  // Only the lines before the command's silence: the start of logging and "Command executed".
  EXPECT_NE(json_mode.err.find("Command executed: veldra-mgmt library list with parameters: "
                               "{\"profile\": null, \"yes\": false, \"output\": \"JSON\"}"),
            std::string::npos)
      << json_mode.err;
  EXPECT_EQ(json_mode.err.find("Response received"), std::string::npos) << json_mode.err;
  auto log = read_text(home_.path() / ".veldra-mgmt" / "logs" / "veldra-mgmt.log");
  // find and rfind agree only when "Response received. Request id" appears at most once. That
  // holds for the log file even though stderr was silent.
  EXPECT_EQ(log.find("Response received. Request id"), log.rfind("Response received. Request id"))
      << log;

  // count 2 covers the two failing runs below, one in each output mode.
  inject_fault(
      {{"service", "invoke"}, {"method", "GET"}, {"status", 400}, {"code", "Bad"}, {"count", 2}});
  auto failed = run({"library", "list", "--output", "json"}, {{"VELDRA_MGMT_OPT_OUT", "1"}});
  EXPECT_EQ(failed.status, 1);
  // The value is the service's error body as an escaped JSON string. Its RequestId differs from
  // run to run, so the expected text takes it from the output itself.
  EXPECT_EQ(failed.out,
            "{\"messageType\": \"error\", \"value\": "
            "\"{\\\"Code\\\":\\\"Bad\\\",\\\"Message\\\":\\\"Injected fault\\\","
            "\\\"RequestId\\\":\\\"" +
                json::parse(json::parse(failed.out)["value"].get<std::string>())["RequestId"]
                    .get<std::string>() +
                "\\\"}\"}\n");
  auto failed_verbose = run({"library", "list"}, {{"VELDRA_MGMT_OPT_OUT", "1"}});
  EXPECT_EQ(failed_verbose.status, 1);
  // Verbose mode prints the raw error body on stdout.
  EXPECT_TRUE(failed_verbose.out.starts_with("{\"Code\":\"Bad\"")) << failed_verbose.out;

  // "yaml" is not an accepted output mode, so parsing stops with status 2 and nothing on stdout.
  auto usage = run({"library", "get", "--output", "yaml"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("Usage: veldra-mgmt library get"), std::string::npos);
}

// A run with telemetry on stores two events: latency first, then the operation's outcome, sharing
// one correlation_id.
TEST_F(cli_service, one_operation_sends_its_latency_and_outcome_with_one_correlation_id) {
  auto result = run({"library", "list", "--output", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto events = telemetry_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "com.kelmar.veldra_mgmt.latency");
  EXPECT_EQ(events[1]["type"], "com.kelmar.veldra_mgmt.list_libraries");
  auto latency = json::parse(events[0]["details"].get<std::string>());
  auto outcome = json::parse(events[1]["details"].get<std::string>());
  EXPECT_EQ(latency["function_call"], "list_libraries");
  EXPECT_TRUE(outcome["is_success"]);
  EXPECT_EQ(latency["correlation_id"], outcome["correlation_id"]);
  EXPECT_TRUE(outcome["library_id"].get<std::string>().starts_with("library-"));
  EXPECT_EQ(json::parse(events[0]["metadata"].get<std::string>())["service"],
            "veldra-mgmt-library");

  // The installation's identifier was made once and is reused by the next process.
  auto identifier = control_get("/telemetry")["events"][0]["UserDetails"]["userId"];
  // The next process's last event carries the same userId, so the identifier is read back, not
  // made again.
  run({"library", "list"});
  EXPECT_EQ(control_get("/telemetry")["events"].back()["UserDetails"]["userId"], identifier);
}

TEST_F(cli_service, a_first_run_without_settings_keeps_its_profile_option) {
  // No settings file: the run itself creates it (the telemetry identifier), and the profile
  // chosen on the command line must stay in force for the rest of the run.
  std::filesystem::remove(home_.path() / ".veldra-mgmt" / "config");
  auto result = run({"library", "list", "--profile", "local", "--output", "json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(result.out.find("\"libraryId\": \"library-") != std::string::npos) << result.out;
  const auto settings = read_text(home_.path() / ".veldra-mgmt" / "config");
  EXPECT_NE(settings.find("identifier = "), std::string::npos) << settings;
  // The --profile value is used for this run but is not written into the new settings file.
  EXPECT_EQ(settings.find("nimbra_profile_name"), std::string::npos) << settings;
}

// Each case makes endpoint setup fail for a different reason. The CRITICAL line on stderr must
// hold every piece listed in the case's cause.
TEST_F(cli_service, without_an_endpoint_the_critical_line_says_why) {
  const std::string nimbra = (home_.path() / ".nimbra").string();
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> args;
    std::vector<std::string> cause;  // the pieces the line holds after the lead text
  } cases[] = {
      {"unknown profile",
       "[defaults]\nnimbra_profile_name = local\n",
       {"library", "list", "--profile", "ghost"},
       {": The config profile (ghost) could not be found (looked for in " + nimbra +
        "/config and " + nimbra + "/credentials)"}},
      {"no profile",
       "[defaults]\n",
       {"library", "list"},
       {": no endpoint is configured and discovery with the default Nimbra profile failed (",
        "Set the endpoint with 'veldra-mgmt config set defaults.api_endpoint_url <url>'"}},
      {"server down",
       "[defaults]\nnimbra_profile_name = local\n",
       {"library", "list"},
       {": Could not connect to the endpoint URL: \"" + server_.endpoint() + "/portway/restapis\"",
        "Connection refused"}},
  };
  for (const auto& c : cases) {
    write_text(home_.path() / ".veldra-mgmt" / "config", c.settings);
    // The server is stopped only for the last case and stays stopped.
    if (std::string(c.name) == "server down") server_.stop();
    auto verbose = run(c.args, {{"VELDRA_MGMT_OPT_OUT", "1"}});
    EXPECT_EQ(verbose.status, 1) << c.name;
    const auto at = verbose.err.find("CRITICAL - Failed to get usable API endpoint: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << verbose.err;
    // The line runs from the CRITICAL marker to the end of its line on stderr.
    const std::string line = verbose.err.substr(at, verbose.err.find('\n', at) - at);
    for (const auto& piece : c.cause)
      EXPECT_NE(line.find(piece), std::string::npos) << c.name << ": " << line;

    auto args = c.args;
    args.insert(args.end(), {"--output", "json"});
    auto as_json = run(args, {{"VELDRA_MGMT_OPT_OUT", "1"}});
    EXPECT_EQ(as_json.status, 1) << c.name;
    ASSERT_EQ(std::count(as_json.out.begin(), as_json.out.end(), '\n'), 1) << as_json.out;
    const json error = json::parse(as_json.out);
    EXPECT_EQ(error["messageType"], "error");
    // The JSON error's value equals the stderr line without its "CRITICAL - " lead, so both modes
    // report the same cause.
    EXPECT_EQ("CRITICAL - " + error["value"].get<std::string>(), line) << c.name;
  }
}

// Only exact opt-out words count: "true" opts out and "TRUE" does not. Each run with telemetry on
// stores two events, which gives 0, then 2, then still 2.
TEST_F(cli_service, the_opt_out_variable_is_read_exactly) {
  run({"config", "set", "telemetry.opt_out", "false"});
  run({"library", "list"}, {{"VELDRA_MGMT_OPT_OUT", "true"}});
  EXPECT_EQ(telemetry_events().size(), 0u);
  run({"config", "set", "telemetry.opt_out", "true"});
  run({"library", "list"}, {{"VELDRA_MGMT_OPT_OUT", "TRUE"}});  // not an opt-out word: enabled
  EXPECT_EQ(telemetry_events().size(), 2u);
  // With no variable set, the setting opt_out=true decides, so no events are added.
  run({"library", "list"});  // the setting decides
  EXPECT_EQ(telemetry_events().size(), 2u);

  // An unreadable boolean in the settings fails the next command with status 1, and the reason is
  // printed on stdout.
  run({"config", "set", "telemetry.opt_out", "maybe"});
  auto invalid = run({"library", "list"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.out.find("'maybe' is not a valid boolean string value"), std::string::npos)
      << invalid.out;
}

TEST_F(cli_service, a_slow_telemetry_service_does_not_hold_the_exit) {
  // Up to 5 POST requests to the service stall for 60 seconds before answering.
  inject_fault({{"service", "invoke"},
                {"method", "POST"},
                {"status", 0},
                {"latency_ms", 60000},
                {"count", 5}});
  auto started = std::chrono::steady_clock::now();
  auto result = run({"library", "list", "--output", "json"});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.status, 0) << result.err;
  // Far below the 60 s answer, with room for a loaded machine: the exit did not wait for it.
  EXPECT_LT(elapsed, std::chrono::seconds(40));
  server_.kill_hard();  // its workers are still asleep in the injected latency
}

}  // namespace
}  // namespace veldra::testing
