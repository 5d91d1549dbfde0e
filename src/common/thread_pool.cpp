/*
 * Workers take Jobs from a bounded deque under one mutex: enqueue waits on has_room_, workers wait
 * on has_work_, and wait() on idle_. cancel() sets dropping_ and calls every queued Job with run =
 * false; the destructor then sets stopping_, and the workers empty the queue before returning.
 */
#include "common/thread_pool.hpp"

#include "common/logging.hpp"

namespace veldra {

ThreadPool::ThreadPool(ThreadPoolOptions options)
    : options_(std::move(options)), token_(options_.parent) {
  if (options_.threads == 0) options_.threads = 1;
  // With the default 4 threads this gives a queue of 8.
  if (options_.queue_capacity == 0) options_.queue_capacity = 2 * options_.threads;
  workers_.reserve(options_.threads);
  try {
    for (std::size_t i = 0; i < options_.threads; ++i)
      workers_.emplace_back([this, i] { work(i); });
  } catch (...) {
    // Threads already started must end before the exception leaves the constructor.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    has_work_.notify_all();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  cancel();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_work_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  // cancel() sets dropping_ and notifies, so a blocked submitter is released rather than left
  // waiting for room.
  has_room_.wait(lock, [&] { return dropping_ || queue_.size() < options_.queue_capacity; });
  if (dropping_ || stopping_) {
    lock.unlock();
    job(false);
    return;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  has_work_.notify_one();
}

void ThreadPool::cancel() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    dropping_ = true;
    dropped.swap(queue_);
  }
  token_.cancel();
  has_room_.notify_all();
  for (auto& job : dropped) job(false);
  std::lock_guard lock(mutex_);
  // Notified under the mutex, so a wait() between its predicate check and its sleep does not miss
  // the wake-up.
  idle_.notify_all();
}

void ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::work(std::size_t index) {
  logging::set_thread_name(options_.name + "-" + std::to_string(index));
  std::unique_lock lock(mutex_);
  for (;;) {
    has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Only an empty queue ends a worker, so jobs queued before stopping_ was set are still called.
    if (queue_.empty()) return;  // stopping, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    const bool run = !dropping_;
    lock.unlock();
    has_room_.notify_one();
    job(run);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace veldra
