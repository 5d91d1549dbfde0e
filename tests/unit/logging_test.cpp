/*
 * Tests the log line layout, level names, thread names, multi-process rollover and the modes of
 * created log directories. format_line runs make_line_formatter on a hand-built spdlog message, so
 * layout tests need no logger or sink. The rollover test forks processes that each call configure
 * on a shared directory, releases them together through a pipe, then checks that exactly one
 * rollover happened and every line landed once.
 */
#include "common/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace veldra::logging {
namespace {

// Builds a message at the given level and formats it with a fresh line formatter, returning the
// bytes including the trailing newline.
std::string format_line(spdlog::level::level_enum level, const std::string& text) {
  spdlog::details::log_msg msg("veldra", level, text);
  spdlog::memory_buf_t buf;
  make_line_formatter()->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(logging, line_layout_has_milliseconds_after_a_comma_and_two_blanks) {
  std::string line = format_line(spdlog::level::warn, "disk almost full");
  // The layout is: date, time, a comma and three millisecond digits, two blanks, then thread name,
  // level word and text joined by " - ". The main thread is named MainThread.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  - MainThread - WARNING - disk almost full\n)")))
      << line;
}

TEST(logging, level_names_are_the_command_line_ones) {
  // spdlog's err level prints as ERROR, and parse_level accepts only the exact upper-case words.
  EXPECT_NE(format_line(spdlog::level::err, "x").find(" - ERROR - x"), std::string::npos);
  EXPECT_NE(format_line(spdlog::level::info, "x").find(" - INFO - x"), std::string::npos);
  EXPECT_NE(format_line(spdlog::level::debug, "x").find(" - DEBUG - x"), std::string::npos);
  EXPECT_EQ(parse_level("DEBUG"), Level::DEBUG);
  EXPECT_EQ(parse_level("debug"), std::nullopt);  // the command line upper-cases first
}

TEST(logging, worker_threads_carry_their_names) {
  std::string named, unnamed;
  // Each check runs on its own joined thread, so the name set here cannot reach the main thread. A
  // thread that never named itself shows Thread- and a number.
  std::thread([&] {
    set_thread_name("hash-worker-3");
    named = format_line(spdlog::level::info, "m");
  }).join();
  std::thread([&] { unnamed = format_line(spdlog::level::info, "m"); }).join();
  EXPECT_NE(named.find("  - hash-worker-3 - INFO"), std::string::npos) << named;
  EXPECT_TRUE(std::regex_search(unnamed, std::regex("  - Thread-\\d+ - INFO"))) << unnamed;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(logging, processes_rolling_over_at_once_lose_no_line_and_no_generation) {
  veldra::testing::TempDir dir;
  const auto logs = dir.path() / "home" / "logs";
  const auto file = logs / std::string(LOG_FILE_NAME);
  create_private_directories(logs);
  // The current file is one line short of the limit: the first line of any process rolls over.
  {
    std::ofstream out(file);
    out << "prefill\n";
  }
  // Resizing pads with zero bytes to 40 short of the limit. Any formatted line is longer than 40
  // bytes, so whichever process writes first triggers a rollover.
  std::filesystem::resize_file(file, LOG_FILE_MAX_BYTES - 40);
  {
    std::ofstream(file.string() + ".1") << "generation one\n";
    std::ofstream(file.string() + ".2") << "generation two\n";
  }

  constexpr int PROCESSES = 24, LINES = 20;
  int start[2];
  // The pipe is a start gate: children block reading it, and the parent closing the write end
  // gives them all end-of-file at once.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      // Descriptor 2 goes to /dev/null, silencing anything a child writes to stderr.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      configure(Level::INFO, logs);
      char go;
      (void)!::read(start[0], &go, 1);  // every process opens the file before any writes
      for (int i = 0; i < LINES; ++i) logger()->info("process {} line {}", p, i);
      // _exit skips the static destructors and atexit handlers the forked copy of the test runner
      // would otherwise run.
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // One roll-over: the full file is generation 1, the old generation 1 is generation 2.
  const std::string current = read_file(file), first = read_file(file.string() + ".1"),
                    second = read_file(file.string() + ".2");
  // One rollover means the prefilled file became .1, the old .1 became .2, and the old .2 was
  // dropped with no .3 made. Concurrent processes did not each rotate.
  EXPECT_TRUE(first.starts_with("prefill\n")) << first.substr(0, 20);
  EXPECT_EQ(second, "generation one\n");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
  for (int p = 0; p < PROCESSES; ++p)
    for (int i = 0; i < LINES; ++i) {
      const std::string line = fmt::format("process {} line {}\n", p, i);
      // Each of the 24 × 20 = 480 lines must appear exactly once across the current file and .1,
      // so none was lost or duplicated by the rollover.
      EXPECT_EQ(count_of(current, line) + count_of(first, line), 1u) << line;
    }
}

TEST(logging, log_directories_and_files_are_private) {
  veldra::testing::TempDir dir;
  const auto logs = dir.path() / "home" / ".veldra-mgmt" / "logs";
  std::filesystem::create_directories(dir.path() / "home");
  ::chmod((dir.path() / "home").c_str(), 0755);
  // With the mask cleared, any mode other than 0700 would show through, so the test proves
  // create_private_directories sets the mode itself.
  const mode_t saved = ::umask(0);  // the modes do not depend on the creation mask
  create_private_directories(logs);
  ::umask(saved);
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.path() / "home"), 0755u);  // an existing directory is left as it is
  EXPECT_EQ(mode(logs.parent_path()), 0700u);
  EXPECT_EQ(mode(logs), 0700u);

  std::filesystem::create_directories(dir.path() / "file");
  std::ofstream(dir.path() / "file" / "plain") << "x";
  // A path under a regular file cannot be created, and the failure surfaces as filesystem_error
  // instead of being ignored.
  EXPECT_THROW(create_private_directories(dir.path() / "file" / "plain" / "logs"),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace veldra::logging
