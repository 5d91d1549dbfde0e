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

namespace veldra {

// The future of a task that never ran because its pool was cancelled or stopped.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("The task was cancelled") {}
};

struct ThreadPoolOptions {
  std::size_t threads = 4;
  // Tasks waiting beyond the running ones; submit() blocks while it is full. 0: twice `threads`.
  std::size_t queue_capacity = 0;
  // Threads are named "<name>-<n>" in log lines.
  std::string name = "worker";
};

// A fixed set of worker threads owned by one object. Tasks run in the order submitted; their
// results and exceptions arrive through futures. cancel() drops the tasks still waiting (their
// futures raise TaskCancelled) and raises the flag that running tasks poll to stop early.
class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options = {});
  // Cancels what has not started and blocks until the running tasks have ended.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`, blocking while the queue is full. Once the pool is cancelled the task is not
  // queued and the future raises TaskCancelled.
  template <typename F>
  std::future<std::invoke_result_t<F>> submit(F&& task) {
    using Result = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    enqueue([promise, task = std::forward<F>(task)](bool run) mutable {
      if (!run) {
        promise->set_exception(std::make_exception_ptr(TaskCancelled()));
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
  bool cancelled() const { return cancelled_.load(); }
  // For code that polls a flag (an HTTP transfer's abort flag).
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }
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
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> workers_;
};

}  // namespace veldra
