// The program's entry through the built binary: version, help, log levels, the log file and a
// settings file that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;

// Fixture that runs the binary with a fresh temporary directory as its home, so each test starts
// with no settings and no logs.
class cli_root : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args) {
    return run_veldra_mgmt(args, home_.path().string());
  }
  // The log file the binary keeps under .veldra-mgmt/logs in that home.
  fs::path log_file() const { return home_.path() / ".veldra-mgmt" / "logs" / "veldra-mgmt.log"; }
  void write_settings(const std::string& text) {
    // Writes the settings file the binary reads from .veldra-mgmt/config.
    write_text(home_.path() / ".veldra-mgmt" / "config", text);
  }
  TempDir home_;
};

// --version answers before the program creates its home directory.
TEST_F(cli_root, version_answers_before_anything_is_created) {
  auto result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "kelmar-veldra-mgmt, version 0.1.7\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(home_.path() / ".veldra-mgmt"));
}

// Each group must appear as "\n  name " after the one before it. The search starts one past the
// previous hit, so a group printed out of order is not found.
TEST_F(cli_root, help_lists_the_groups_alphabetically) {
  auto result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> groups = {"asset",  "asset-template", "audit",   "auth",
                                     "config", "connector",      "library", "project"};
  std::size_t at = 0;
  for (const auto& group : groups) {
    auto found = result.out.find("\n  " + group + " ", at);
    ASSERT_NE(found, std::string::npos) << group << "\n" << result.out;
    at = found + 1;
  }
  EXPECT_NE(result.out.find("--log-level"), std::string::npos);
  EXPECT_NE(result.out.find("Set the logging level."), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / ".veldra-mgmt"));
}

TEST_F(cli_root, log_level_is_matched_without_case_and_logs_in_the_line_layout) {
  // The lower-case "debug" is accepted. The first line must show a date and time with
  // comma-separated milliseconds, two spaces, thread, level and message, both on stderr and in the
  // log file.
  auto result = run({"--log-level", "debug", "config"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::regex first_line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  - MainThread - DEBUG - Debug logging is on\n)");
  EXPECT_TRUE(std::regex_search(result.err, first_line)) << result.err;
  EXPECT_TRUE(std::regex_search(read_text(log_file()), first_line));
}

TEST_F(cli_root, level_thresholds_apply_to_both_outputs) {
  auto quiet = run({"config"});  // WARNING by default: the INFO line is dropped everywhere
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(read_text(log_file()), "");

  // The mixed-case "Info" is accepted too, and the INFO line now reaches both stderr and the file.
  auto info = run({"--log-level", "Info", "config"});
  EXPECT_NE(info.err.find(" - INFO - Logging initialized"), std::string::npos) << info.err;
  EXPECT_NE(read_text(log_file()).find(" - INFO - Logging initialized\n"), std::string::npos);
}

TEST_F(cli_root, bad_log_level_is_a_usage_error) {
  // An unknown level fails at parsing with status 2. The usage text and the allowed values go to
  // stderr.
  auto result = run({"--log-level", "verbose", "config"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Usage: "), std::string::npos);
  EXPECT_NE(result.err.find("ERROR,WARNING,INFO,DEBUG"), std::string::npos) << result.err;
}

TEST_F(cli_root, settings_log_level_sets_the_default) {
  // A level in the settings file applies when no --log-level is given.
  write_settings("[settings]\nlog_level = info\n");
  auto accepted = run({"config"});
  EXPECT_NE(accepted.err.find(" - INFO - Logging initialized"), std::string::npos) << accepted.err;

  write_settings("[settings]\nlog_level = verbose\n");
  // An invalid level in the settings file is only a warning. --help still succeeds, and the help
  // text shows WARNING as the default.
  auto warned = run({"--help"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(
      warned.err,
      "Log Level 'VERBOSE' not in ['ERROR', 'WARNING', 'INFO', 'DEBUG']. Defaulting to WARNING\n");
  EXPECT_NE(warned.out.find("=WARNING"), std::string::npos);
}

TEST_F(cli_root, unreadable_settings_stop_the_program_and_stay_as_they_are) {
  // A repeated [settings] section makes the file unreadable. The run exits 1, and the file is left
  // exactly as written.
  const std::string broken = "[settings]\nlog_level = INFO\n[settings]\n";
  write_settings(broken);
  auto result = run({"--log-level", "info", "config"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("section 'settings' already exists"), std::string::npos) << result.err;
  EXPECT_EQ(read_text(home_.path() / ".veldra-mgmt" / "config"), broken);
}

// The log starts 20 bytes short of 10485760 bytes (10 MiB), and the run's lines do not fit. The
// file rolls: current becomes .1, .1 becomes .2, the old .2 is dropped, and no .3 appears.
TEST_F(cli_root, log_file_rolls_over_before_reaching_ten_mebibytes) {
  fs::create_directories(log_file().parent_path());
  const std::size_t almost_full = 10485760 - 20;
  // The comma operator first writes one byte, then hands the path to resize_file, which pads the
  // file with zero bytes up to almost_full.
  fs::resize_file((write_text(log_file(), "x"), log_file()), almost_full);
  write_text(log_file().string() + ".1", "older\n");
  write_text(log_file().string() + ".2", "oldest\n");

  auto result = run({"--log-level", "info", "config"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fs::file_size(log_file().string() + ".1"), almost_full);
  EXPECT_EQ(read_text(log_file().string() + ".2"), "older\n");
  EXPECT_FALSE(fs::exists(log_file().string() + ".3"));
  EXPECT_NE(read_text(log_file()).find("Logging initialized"), std::string::npos);

  // A run whose lines fit appends to the current file without rolling.
  run({"--log-level", "info", "config"});
  EXPECT_EQ(fs::file_size(log_file().string() + ".1"), almost_full);
  auto current = read_text(log_file());
  // Two lines in the current file: one from each of the two runs.
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 2);
}

TEST_F(cli_root, a_log_directory_that_cannot_be_made_ends_with_its_error) {
  // A plain file sits where the .veldra-mgmt directory should be. Both a help request and a real
  // command end with status 1 and the system's "Not a directory" text, not an uncaught exception.
  write_text(home_.path() / ".veldra-mgmt", "a file where the directory should be");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "--help"}, {"config", "show"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 1) << args.back() << "\n" << result.err;
    EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
  }
}

TEST_F(cli_root, log_directories_and_file_are_private) {
  auto result = run({"--log-level", "info", "config"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Keeps only the permission bits of the mode.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  // Owner-only access: 0700 for both directories and 0600 for the log file.
  EXPECT_EQ(mode(home_.path() / ".veldra-mgmt"), 0700u);
  EXPECT_EQ(mode(log_file().parent_path()), 0700u);
  EXPECT_EQ(mode(log_file()), 0600u);
}

}  // namespace
}  // namespace veldra::testing
