#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// A gate a test opens when it is ready to let the blocked tasks go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(thread_pool, runs_tasks_in_parallel_and_delivers_results_and_errors) {
  veldra::ThreadPool pool({.threads = 3, .name = "test"});
  EXPECT_EQ(pool.size(), 3u);
  // Three tasks that each wait for the other two: only three concurrent threads finish them.
  std::latch all_running(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(pool.submit([&all_running, i] {
      all_running.arrive_and_wait();
      return i * 10;
    }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(results[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i * 10);
  }
  auto failing = pool.submit([]() -> int { throw std::runtime_error("disk full"); });
  EXPECT_THROW(
      try { failing.get(); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
        throw;
      },
      std::runtime_error);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
  pool.wait();
  EXPECT_EQ(done.load(), 20);
}

TEST(thread_pool, submit_blocks_while_the_queue_is_full) {
  veldra::ThreadPool pool({.threads = 1, .queue_capacity = 1});
  Gate gate;
  auto running = pool.submit([opened = gate.opened] { opened.wait(); });
  auto queued = pool.submit([] {});  // fills the queue (the worker may or may not hold it yet)
  auto third = std::async(std::launch::async, [&] { return pool.submit([] {}); });
  auto fourth = std::async(std::launch::async, [&] { return pool.submit([] {}); });
  // One task runs and one waits: neither further submit finds room until the gate opens.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(fourth.wait_for(0ms), std::future_status::timeout);
  gate.open.set_value();
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(fourth.wait_for(20s), std::future_status::ready);
  pool.wait();
  EXPECT_NO_THROW(third.get().get());
}

TEST(thread_pool, cancel_drops_waiting_tasks_and_signals_running_ones) {
  veldra::ThreadPool pool({.threads = 1, .queue_capacity = 8});
  std::promise<void> started;
  auto running = pool.submit([&] {
    started.set_value();
    while (!pool.cancel_token().cancelled()) std::this_thread::yield();
    return std::string("stopped early");
  });
  std::atomic<int> ran{0};
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(pool.submit([&] { ++ran; }));
  started.get_future().wait();
  pool.cancel();
  EXPECT_TRUE(pool.cancelled());
  EXPECT_EQ(running.get(), "stopped early");
  for (auto& future : waiting) EXPECT_THROW(future.get(), veldra::Cancelled);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THROW(pool.submit([] {}).get(), veldra::Cancelled);
  pool.wait();  // returns: nothing left
}

TEST(thread_pool, follows_the_operation_token_but_leaves_it_alone) {
  veldra::CancelToken operation;
  {
    veldra::ThreadPool pool({.threads = 1, .parent = &operation});
    pool.cancel();
    EXPECT_TRUE(pool.cancel_token().cancelled());
    EXPECT_FALSE(operation.cancelled());  // a run stops its workers, not the command
  }
  veldra::ThreadPool pool({.threads = 1, .parent = &operation});
  std::promise<void> started;
  auto running = pool.submit([&] {
    started.set_value();
    while (!pool.cancel_token().cancelled()) std::this_thread::yield();
    return pool.cancel_token().reason();
  });
  started.get_future().wait();
  operation.cancel("stopped by the user");
  EXPECT_EQ(running.get(), "stopped by the user");
  // Nothing is dropped: a task still runs (and finds the token cancelled) so that whoever waits
  // for its report gets one.
  EXPECT_TRUE(pool.submit([&] { return pool.cancel_token().cancelled(); }).get());
}

TEST(thread_pool, destruction_ends_the_threads_with_work_still_queued) {
  std::vector<std::future<void>> waiting;
  std::atomic<int> saw_cancel{0};
  std::latch both_running(2);
  {
    veldra::ThreadPool pool({.threads = 2, .queue_capacity = 50});
    for (int i = 0; i < 2; ++i)
      waiting.push_back(pool.submit([&] {
        both_running.count_down();
        while (!pool.cancelled()) std::this_thread::yield();
        ++saw_cancel;
      }));
    for (int i = 0; i < 40; ++i) waiting.push_back(pool.submit([] {}));
    both_running.wait();
  }  // blocks until the two running tasks return
  EXPECT_EQ(saw_cancel.load(), 2);
  int cancelled = 0;
  for (auto& future : waiting) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    try {
      future.get();
    } catch (const veldra::Cancelled&) {
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled, 40);
}

}  // namespace
