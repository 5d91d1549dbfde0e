#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"

namespace veldra::testing {

// PlatformTest with a settings file that names nimbra-local's "local" profile, and the built
// veldra-mgmt run against it with telemetry off.
class CliTest : public PlatformTest {
 protected:
  CliTest() { write_settings(); }

  // The settings file: the "local" profile, then `more` (INI text).
  void write_settings(const std::string& more = "") {
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = local\n" + more);
  }
  // Makes `project_id` the profile's default project.
  void set_default_project(const std::string& project_id) {
    write_settings("\n[profile-local defaults]\nproject_id = " + project_id + "\n");
  }

  ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    options.env.emplace("VELDRA_MGMT_OPT_OUT", "true");
    return run_veldra_mgmt(args, home_.path().string(), options);
  }

  // The command started in the background (output in "<prefix>.out" and "<prefix>.err").
  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                           const std::string& prefix) {
    ProcessOptions options;
    options.env.emplace("VELDRA_MGMT_OPT_OUT", "true");
    return start_veldra_mgmt(args, home_.path().string(), (data_.path() / prefix).string(),
                             options);
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The last JSON line of a command run with --output json, which must succeed.
  nlohmann::json result(std::vector<std::string> args) {
    args.insert(args.end(), {"--output", "json"});
    auto ran = run(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    auto lines = lines_of(ran.out);
    EXPECT_FALSE(lines.empty()) << ran.out;
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
  }

  // A command whose target does not exist: status 1 and `line` alone on standard error, or, with
  // --output json, alone as the "error" line on standard output.
  void expect_not_found(std::vector<std::string> args, const std::string& line) {
    auto verbose = run(args);
    EXPECT_EQ(verbose.status, 1) << args[0] << " " << args[1] << ": " << verbose.out;
    EXPECT_EQ(verbose.out, "") << line;
    EXPECT_EQ(verbose.err, line + "\n");
    args.insert(args.end(), {"--output", "json"});
    auto as_json = run(args);
    EXPECT_EQ(as_json.status, 1) << line;
    EXPECT_EQ(as_json.out,
              "{\"messageType\": \"error\", \"value\": " + nlohmann::json(line).dump() + "}\n");
  }

  // How many objects the bucket of `project` (a project record) holds below its root prefix.
  std::size_t object_count(const nlohmann::json& project) {
    std::size_t count = 0;
    std::optional<std::string> token;
    do {
      nlohmann::json page = cask_client().list_objects_v2(
          project["caskBucketName"], project["rootPrefix"].get<std::string>() + "/", 1000, token);
      count += page.value("Contents", nlohmann::json::array()).size();
      token.reset();
      if (page.value("IsTruncated", false)) token = page["NextContinuationToken"];
    } while (token);
    return count;
  }

  // The record of a project made with `project create` that takes assets without a template.
  nlohmann::json create_project(const std::string& name) {
    return result({"project", "create", "--project-name", name, "--project-config-json",
                   R"({"allowNonTemplatedAssets": "TRUE"})"});
  }
};

}  // namespace veldra::testing
