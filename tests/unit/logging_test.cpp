#include "common/logging.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace veldra::logging {
namespace {

std::string format_line(spdlog::level::level_enum level, const std::string& text) {
  spdlog::details::log_msg msg("veldra", level, text);
  spdlog::memory_buf_t buf;
  make_line_formatter()->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(logging, line_layout_has_milliseconds_after_a_comma_and_two_blanks) {
  std::string line = format_line(spdlog::level::warn, "disk almost full");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  - MainThread - WARNING - disk almost full\n)")))
      << line;
}

TEST(logging, level_names_are_the_command_line_ones) {
  EXPECT_NE(format_line(spdlog::level::err, "x").find(" - ERROR - x"), std::string::npos);
  EXPECT_NE(format_line(spdlog::level::info, "x").find(" - INFO - x"), std::string::npos);
  EXPECT_NE(format_line(spdlog::level::debug, "x").find(" - DEBUG - x"), std::string::npos);
  EXPECT_EQ(parse_level("DEBUG"), Level::DEBUG);
  EXPECT_EQ(parse_level("debug"), std::nullopt);  // the command line upper-cases first
}

TEST(logging, worker_threads_carry_their_names) {
  std::string named, unnamed;
  std::thread([&] {
    set_thread_name("hash-worker-3");
    named = format_line(spdlog::level::info, "m");
  }).join();
  std::thread([&] { unnamed = format_line(spdlog::level::info, "m"); }).join();
  EXPECT_NE(named.find("  - hash-worker-3 - INFO"), std::string::npos) << named;
  EXPECT_TRUE(std::regex_search(unnamed, std::regex("  - Thread-\\d+ - INFO"))) << unnamed;
}

}  // namespace
}  // namespace veldra::logging
