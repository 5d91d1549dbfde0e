#include "job_attachments/download.hpp"

// Temporary files beside their targets, and how they take their names.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "job_attachments/download/download_internal.hpp"

namespace veldra::job_attachments::download_internal {

std::string errno_text(int error) { return std::system_category().message(error); }

[[noreturn]] void raise_io(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

void write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset,
                  const std::string& what) {
  if (!veldra::write_all_at(fd, data, size, offset)) raise_io(errno, what);
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporary files that processes no longer running left in `directory` (a killed
// download). Each directory is swept once per process.
void sweep_stale_partials(const fs::path& directory) {
  static std::mutex mutex;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(directory.string()).second) return;
  }
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(PARTIAL_PREFIX)) continue;
    std::string_view rest = name.substr(PARTIAL_PREFIX.size());
    long pid = 0;
    auto dash = rest.find('-');
    try {
      pid = std::stol(std::string(rest.substr(0, dash)));
    } catch (const std::exception&) {
      continue;
    }
    if (pid == self || process_alive(pid)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
      log()->debug("Removed the partial file {} of an interrupted download",
                   (directory / entry->d_name).string());
  }
  ::closedir(dir);
}

std::atomic<std::uint64_t> partial_counter{0};

bool place(const fs::path& from, const fs::path& to, Placement placement) {
  if (placement == Placement::REPLACE) {
    if (::rename(from.c_str(), to.c_str()) != 0) raise_io(errno, "Cannot write " + to.string());
    return true;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) raise_io(errno, "Cannot write " + to.string());
  // File systems without the flag: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    raise_io(errno, "Cannot write " + to.string());
  }
  ::unlink(from.c_str());
  return true;
}

bool holds_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

DownloadResult place_file(ReadyFile& ready) {
  try {
    while (!place(ready.partial->path(), ready.target, ready.placement)) {
      // Only a regular file is a conflict (as when the file was started); a directory, a
      // dangling link or anything else there refuses the file.
      struct stat info {};
      const bool found = ::stat(ready.target.c_str(), &info) == 0;
      if (!found || !S_ISREG(info.st_mode))
        raise_io(found && S_ISDIR(info.st_mode) ? EISDIR : EEXIST,
                 "Cannot write " + ready.target.string());
      if (ready.resolution == FileConflictResolution::SKIP) return {ready.size, std::nullopt};
      if (ready.resolution == FileConflictResolution::CREATE_COPY)
        ready.target = _next_free_copy_name(ready.target);
      else
        ready.placement = Placement::REPLACE;
    }
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  ready.partial->release();
  log()->debug("Downloaded {} to {}", ready.relative, ready.target.string());
  return {ready.size, ready.target.string()};
}

}  // namespace veldra::job_attachments::download_internal

namespace veldra::job_attachments {
using namespace download_internal;

fs::path _next_free_copy_name(const fs::path& target) {
  fs::path current = target;
  while (holds_regular_file(current)) {
    const std::string name = current.filename().string();
    // The last extension: from the last dot after the name's leading dots (".hidden" and "..x"
    // have none, as the folder rules count extensions).
    const auto dot = name.rfind('.');
    std::string stem = name, extension;
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
    current = current.parent_path() / (stem + " (1)" + extension);
  }
  return current;
}

}  // namespace veldra::job_attachments
