#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veldra {

// The one owner of a file descriptor: closed when the owner goes, unless released first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the descriptor held (its result ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor and says whether that succeeded (errno set when not): a close can
  // report a write that failed, so writers check it.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// Writes the whole of `data`, however many calls it takes: interrupted calls are repeated and
// short writes continued. False, with errno set, when the descriptor fails (a call that writes
// nothing counts as EIO).
bool write_all(int fd, const char* data, std::size_t size) noexcept;
inline bool write_all(int fd, std::string_view data) noexcept {
  return write_all(fd, data.data(), data.size());
}
// The same at `offset`, leaving the file position alone.
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) noexcept;

}  // namespace veldra
