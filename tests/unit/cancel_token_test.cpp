/*
 * Checks CancelToken: a token built from a parent pointer counts as cancelled when it or its
 * parent is, but cancelling it leaves the parent untouched. reason() gives the token's own first
 * reason before its parent's, and throw_if_cancelled raises Cancelled carrying that text. A cancel
 * from another thread is seen, later reasons are ignored, and reset clears the state.
 */
#include "common/cancel_token.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace veldra {
namespace {

TEST(cancel_token, a_child_follows_its_parent_but_not_the_other_way) {
  CancelToken command;
  CancelToken run(&command);
  run.cancel("first failure");
  EXPECT_TRUE(run.cancelled());
  EXPECT_FALSE(command.cancelled());

  CancelToken other_run(&command);
  command.cancel("Ctrl+C");
  EXPECT_TRUE(other_run.cancelled());
  EXPECT_EQ(other_run.reason(), "Ctrl+C");
  EXPECT_EQ(run.reason(), "first failure");  // its own reason comes first
  try {
    other_run.throw_if_cancelled();
    FAIL() << "no Cancelled raised";
  } catch (const Cancelled& error) {
    EXPECT_STREQ(error.what(), "Ctrl+C");
  }
}

TEST(cancel_token, keeps_the_first_reason_and_is_seen_across_threads) {
  CancelToken token;
  std::thread([&] { token.cancel("stop"); }).join();
  token.cancel("later");
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(token.reason(), "stop");
  token.reset();
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(never_cancelled().cancelled());
  EXPECT_NO_THROW(never_cancelled().throw_if_cancelled());
}

}  // namespace
}  // namespace veldra
