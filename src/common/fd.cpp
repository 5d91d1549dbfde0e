/*
 * Implements descriptor ownership and complete writes: both write_all forms share write_loop,
 * which repeats EINTR calls, continues short writes and counts the bytes written so the positioned
 * form can move its offset along.
 */
#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veldra {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  // Not closing when `fd` equals the held descriptor keeps reset(get()) from closing the
  // descriptor it goes on holding.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() noexcept {
  const int fd = release();
  // Holding nothing counts as a successful close.
  return fd < 0 || ::close(fd) == 0;
}

namespace {

template <typename Call>
bool write_loop(const char* data, std::size_t size, Call&& call) noexcept {
  std::uint64_t done = 0;
  while (size > 0) {
    const ssize_t n = call(data, size, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  return write_loop(data, size, [fd](const char* at, std::size_t left, std::uint64_t) {
    return ::write(fd, at, left);
  });
}

bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) noexcept {
  return write_loop(data, size, [fd, offset](const char* at, std::size_t left, std::uint64_t done) {
    // `done` grows with each partial write, so 10 bytes at offset 100 written as 4 then 6 land at
    // 100 and then 104.
    return ::pwrite(fd, at, left, static_cast<off_t>(offset + done));
  });
}

}  // namespace veldra
