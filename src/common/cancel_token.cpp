/*
 * Keeps the first non-empty reason under the mutex, then raises the flag; reason() asks the parent
 * chain when no reason is stored here.
 */
#include "common/cancel_token.hpp"

namespace veldra {

void CancelToken::cancel(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (reason_.empty()) reason_ = reason;
  }
  flag_.store(true, std::memory_order_relaxed);
}

std::string CancelToken::reason() const {
  {
    std::lock_guard lock(mutex_);
    if (!reason_.empty()) return reason_;
  }
  // A root token with no stored reason gives an empty string.
  return parent_ ? parent_->reason() : std::string();
}

const CancelToken& never_cancelled() {
  static const CancelToken token;
  return token;
}

}  // namespace veldra
