#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/cancel_token.hpp"

namespace veldra {

struct ThreadPoolOptions {
  std::size_t threads = 4;
  // Tasks waiting beyond the running ones; submit() blocks while it is full. 0: twice `threads`.
  std::size_t queue_capacity = 0;
  // Threads are named "<name>-<n>" in log lines.
  std::string name = "worker";
  // The operation's token: the pool's own token follows it, so a cancelled operation also stops
  // the pool's tasks. Must outlive the pool.
  const CancelToken* parent = nullptr;
};

// A fixed set of worker threads owned by one object. Tasks run in the order submitted; their
// results and exceptions arrive through futures. cancel() drops the tasks still waiting (their
// futures raise Cancelled) and cancels the pool's token, which running tasks poll to stop early.
// A cancelled parent token drops nothing: every task still runs and finds the token cancelled,
// so a caller that waits for each task's own report is never left waiting.
class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options = {});
  // Cancels what has not started and blocks until the running tasks have ended.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`, blocking while the queue is full. Once the pool is cancelled the task is not
  // queued and the future raises Cancelled.
  template <typename F>
  std::future<std::invoke_result_t<F>> submit(F&& task) {
    using Result = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    enqueue([promise, task = std::forward<F>(task)](bool run) mutable {
      if (!run) {
        promise->set_exception(std::make_exception_ptr(Cancelled("The task was cancelled")));
        return;
      }
      try {
        if constexpr (std::is_void_v<Result>) {
          task();
          promise->set_value();
        } else {
          promise->set_value(task());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Blocks until every task submitted so far has run or been dropped.
  void wait();
  void cancel();
  bool cancelled() const { return token_.cancelled(); }
  // Cancelled with the pool or its parent: what the tasks hand to the calls that may stop early.
  const CancelToken& cancel_token() const { return token_; }
  std::size_t size() const { return workers_.size(); }

 private:
  using Job = std::function<void(bool run)>;
  void enqueue(Job job);
  void work(std::size_t index);

  ThreadPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable has_work_, has_room_, idle_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool dropping_ = false;  // cancel() was called: waiting and new tasks are dropped
  CancelToken token_;
  std::vector<std::thread> workers_;
};

}  // namespace veldra
