#include "common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd.hpp"
#include "common/random.hpp"

namespace veldra {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// fsync of the directory makes the rename itself durable.
void sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // not every file system lets a directory be opened; the data is synced
  ::fsync(fd);
  ::close(fd);
}

// The whole of `data`, however many calls it takes.
void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  if (!veldra::write_all(fd, data)) fail(errno, "Cannot write", path);
}

}  // namespace

void create_directories_with_mode(const std::filesystem::path& directory, mode_t mode) {
  if (directory.empty()) return;
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    if (errno != EEXIST) fail(errno, "Cannot create the directory", current);
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      fail(ENOTDIR, "Cannot create the directory", current);
  }
}

PrivateFileWriter::PrivateFileWriter(std::filesystem::path path, mode_t mode)
    : path_(std::move(path)) {
  const auto parent = path_.parent_path();
  if (!parent.empty()) create_directories_with_mode(parent, 0700);
  temporary_ = path_;
  temporary_ += ".tmp-" + random_hex(8);
  // The mode is given at creation: there is no moment at which the file is more open.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) fail(errno, "Cannot write", path_);
  // A umask may have taken bits away, never added them; fchmod puts back exactly `mode`.
  if (::fchmod(fd_, mode) != 0) {
    int error = errno;
    ::close(fd_);
    ::unlink(temporary_.c_str());
    fd_ = -1;
    fail(error, "Cannot write", path_);
  }
}

PrivateFileWriter::~PrivateFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void PrivateFileWriter::write(std::string_view data) {
  if (fd_ < 0) fail(EBADF, "Cannot write", path_);
  write_all(fd_, data, path_);
}

void PrivateFileWriter::commit() {
  if (fd_ < 0) fail(EBADF, "Cannot write", path_);
  if (::fsync(fd_) != 0) fail(errno, "Cannot write", path_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno, "Cannot write", path_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno, "Cannot write", path_);
  committed_ = true;
  sync_directory(path_.parent_path());
}

void write_private_file(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  PrivateFileWriter writer(path, mode);
  writer.write(contents);
  writer.commit();
}

void write_file_in_place(const std::filesystem::path& path, std::string_view contents, int flags,
                         mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, mode);
  if (fd < 0) fail(errno, "Cannot write", path);
  try {
    if (::fchmod(fd, mode) != 0) fail(errno, "Cannot write", path);
    write_all(fd, contents, path);
    if (::fsync(fd) != 0) fail(errno, "Cannot write", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(errno, "Cannot write", path);
}

}  // namespace veldra
