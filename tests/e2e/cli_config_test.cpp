// `config show`, `config get` and `config set` through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::testing {
namespace {

// Each test gets a fresh HOME. settings() is the file veldra-mgmt keeps under it.
class cli_config : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args) {
    return run_veldra_mgmt(args, home_.path().string());
  }
  std::filesystem::path settings() const { return home_.path() / ".veldra-mgmt" / "config"; }
  TempDir home_;
};

TEST_F(cli_config, show_lists_every_setting_as_default_without_a_file) {
  auto result = run({"config", "show"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Nimbra veldra-mgmt configuration file:\n   " +
                                     settings().string() + "\n\n"))
      << result.out;
  EXPECT_NE(result.out.find("\ndefaults.nimbra_profile_name: (default)\n   (default)\n\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("\nsettings.download_max_workers: (default)\n   15\n\n"),
            std::string::npos);
  // The count is 3 header lines (title, path, blank) plus 3 lines per setting (name, value, blank)
  // for 16 settings: 3 + 48 = 51 newlines.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3 + 16 * 3);
  // show reports defaults without creating the file.
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(cli_config, set_and_get_follow_the_profile) {
  EXPECT_EQ(run({"config", "set", "defaults.nimbra_profile_name", "dev"}).status, 0);
  auto set = run({"config", "set", "defaults.project_id", "P1"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "");
  // project_id is stored under the current profile's section, here "dev".
  EXPECT_NE(read_text(settings()).find("[profile-dev defaults]\nproject_id = P1\n"),
            std::string::npos);
  EXPECT_EQ(run({"config", "get", "defaults.project_id"}).out, "P1\n");
  auto show = run({"config", "show"});
  EXPECT_NE(show.out.find("\ndefaults.project_id:\n   P1\n\n"), std::string::npos) << show.out;

  run({"config", "set", "defaults.nimbra_profile_name", "prod"});
  // Under the "prod" profile the same key has no value, so get prints only a newline.
  EXPECT_EQ(run({"config", "get", "defaults.project_id"}).out, "\n");

  // An unchanged inode and an unchanged nanosecond mtime show that setting the current value
  // neither replaces the file nor rewrites it in place.
  struct stat before {};
  ::stat(settings().c_str(), &before);
  EXPECT_EQ(run({"config", "set", "defaults.nimbra_profile_name", "prod"}).status, 0);
  struct stat after {};
  ::stat(settings().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same value: nothing written
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(cli_config, a_stored_log_level_is_used_at_the_next_start) {
  run({"config", "set", "settings.log_level", "debug"});
  EXPECT_NE(read_text(settings()).find("log_level = debug"), std::string::npos);
  auto next = run({"config", "get", "settings.log_level"});
  EXPECT_EQ(next.out, "debug\n");
  // The stored level takes effect on the next run, which logs at DEBUG to standard error.
  EXPECT_NE(next.err.find(" - DEBUG - Debug logging is on"), std::string::npos) << next.err;
}

// Bad names and unstorable values end with status 1 and a message on standard output. Missing
// arguments are usage errors with status 2 and the usage text on standard error.
TEST_F(cli_config, failures_and_their_statuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"config", "get", "loglevel"}, 1, "The setting name 'loglevel' is not valid.\n"},
      {{"config", "set", "settings.colour", "blue"},
       1,
       "Veldra Management configuration has no setting named 'settings.colour'.\n"},
      {{"config", "get"}, 2, ""},
      {{"config", "set", "settings.output"}, 2, ""},
      {{"config", "set", "defaults.nimbra_profile_name", "dev\n[settings]"},
       1,
       "The value of 'defaults.nimbra_profile_name' cannot be stored in the settings file: it "
       "contains a line break.\n"},
      {{"config", "set", "defaults.project_id", "100%"},
       1,
       "The Veldra Management CLI encountered the following exception:\n"
       "invalid interpolation syntax in '100%' at position 3\n"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    // The last argument labels the case in failure output.
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
    if (c.status == 2) {
      EXPECT_NE(result.err.find("Usage: veldra-mgmt config"), std::string::npos) << result.err;
    }
  }
  // None of the failing commands created the settings file, including the rejected line-break and
  // '%' values.
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

}  // namespace
}  // namespace veldra::testing
