// The subprocess runner's asynchronous form: a child that runs while its caller watches.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/subprocess.hpp"

namespace {

using namespace std::chrono;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Polls until the child has ended (the test's time-out is the guard against a hang).
veldra::ChildExit ended(veldra::ChildProcess& child) {
  for (;;) {
    if (auto result = child.try_wait()) return *result;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TEST(child_process, combines_both_outputs_and_reports_the_exit) {
  veldra::ChildProcess child({"/bin/sh", "-c", "printf 'out '; printf 'err' >&2; exit 3"});
  auto result = ended(child);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(child.wait_for_output(seconds(10)), "out err");
  EXPECT_EQ(child.dropped_output(), 0u);
  EXPECT_EQ(child.try_wait()->exit_status, 3);  // stays known once reaped
}

TEST(child_process, megabytes_of_output_never_block_the_child_and_only_the_tail_is_kept) {
  // 4 MB ending in a marker: far more than a pipe holds, so a caller that did not read while
  // polling would wait for ever.
  veldra::ChildProcess child({"/bin/sh", "-c", "head -c 4000000 /dev/zero; printf 'the end'"},
                             {.keep_output = 100});
  EXPECT_EQ(ended(child).exit_status, 0);
  std::string output = child.wait_for_output(seconds(10));
  EXPECT_EQ(output.size(), 100u);
  EXPECT_TRUE(output.ends_with("the end"));
  EXPECT_EQ(child.dropped_output(), 4000007u - 100u);
}

TEST(child_process, a_hung_child_is_killed_and_a_lingering_grandchild_does_not_hold_the_owner) {
  const auto before = open_descriptors();
  {
    veldra::ChildProcess hung({"/bin/sleep", "30"});
    EXPECT_FALSE(hung.try_wait());
    auto result = hung.kill();
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.signal, SIGKILL);
  }
  auto start = steady_clock::now();
  {
    // The child exits at once, but the sleeper it leaves behind keeps the output pipe open.
    veldra::ChildProcess parent({"/bin/sh", "-c", "sleep 5 & echo started"});
    EXPECT_EQ(ended(parent).exit_status, 0);
    EXPECT_EQ(parent.wait_for_output(milliseconds(200)), "started\n");
  }  // the reader stops although the output never ends
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  { veldra::ChildProcess running({"/bin/sleep", "30"}); }  // the destructor ends what still runs
  EXPECT_EQ(open_descriptors(), before);
}

// Whether `pid` names a live process (a zombie left for a reaper counts as ended).
bool alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A child leading its own group is ended with what it started: SIGTERM first, to all of them,
// then SIGKILL for what outlives the grace (here a helper that ignores SIGTERM).
TEST(child_process, terminate_ends_the_whole_group_term_first_then_kill) {
  veldra::ChildProcess child({"/bin/sh", "-c",
                              "sh -c 'trap \"\" TERM; exec sleep 600' & echo $!; "
                              "trap 'echo term; exit 0' TERM; while :; do sleep 0.05; done"},
                             {.own_process_group = true});
  const auto deadline = steady_clock::now() + seconds(30);
  while (child.output().find('\n') == std::string::npos && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  const std::string output = child.output();
  const std::string helper = output.substr(0, output.find('\n'));
  ASSERT_FALSE(helper.empty());
  ASSERT_TRUE(alive(helper));
  const auto start = steady_clock::now();
  auto result = child.terminate(milliseconds(500));
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_EQ(result.exit_status, 0);  // its trap ran: it had SIGTERM
  EXPECT_NE(child.wait_for_output(seconds(10)).find("term\n"), std::string::npos);
  for (int i = 0; i < 200 && alive(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(alive(helper));
}

TEST(child_process, a_missing_program_is_its_own_error) {
  EXPECT_THROW(veldra::ChildProcess({"/nonexistent/veldra-portal"}), veldra::ProgramNotFound);
  EXPECT_THROW(veldra::run_subprocess({"/nonexistent/veldra-portal"}), veldra::ProgramNotFound);
  EXPECT_THROW(veldra::ChildProcess({}), veldra::SubprocessError);
}

}  // namespace
