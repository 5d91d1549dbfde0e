#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace veldra {

// The one internal error of a stopped operation. Engines raise it wherever they notice their
// token; the engine boundary turns it into the error kind its caller expects.
class Cancelled : public std::runtime_error {
 public:
  explicit Cancelled(const std::string& reason = "The operation was cancelled")
      : std::runtime_error(reason) {}
};

// A cancellation flag with an optional reason, created by whoever starts an operation and passed
// by reference down to every call that may stop early (a transfer callback reads it per chunk).
// A token made from a parent is cancelled when the parent is, but cancelling it leaves the parent
// alone: a run stops its own workers without stopping the command. The parent must outlive it.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(const CancelToken* parent) : parent_(parent) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // The first reason given is kept; later calls only raise the flag again.
  void cancel(const std::string& reason = "");
  // Safe from a signal handler: raises the flag, takes no lock, keeps no reason.
  void cancel_from_signal() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept {
    return flag_.load(std::memory_order_relaxed) || (parent_ && parent_->cancelled());
  }
  // The reason given to cancel() here or, failing that, to the nearest cancelled parent.
  std::string reason() const;
  // Raises Cancelled (with the reason) once the token is cancelled.
  void throw_if_cancelled() const {
    if (cancelled()) throw Cancelled(reason().empty() ? "The operation was cancelled" : reason());
  }
  // Lowers the flag again (an interactive prompt answered "go on"). Children see it at once.
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
  const CancelToken* parent_ = nullptr;
  mutable std::mutex mutex_;
  std::string reason_;
};

// A token that is never cancelled, for callers with nothing to stop.
const CancelToken& never_cancelled();

}  // namespace veldra
