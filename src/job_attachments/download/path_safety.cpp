#include "job_attachments/download.hpp"

// Where files may go: containment in the root, free space, permissions.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unordered_map>

#include "job_attachments/download/download_internal.hpp"

namespace veldra::job_attachments {
using namespace download_internal;

namespace {
bool lexically_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}
}  // namespace

void _ensure_paths_within_directory(const std::string& root_path,
                                    const std::vector<std::string>& paths_relative_to_root) {
  const fs::path root(root_path);
  if (!root.is_absolute())
    throw std::invalid_argument(
        fmt::format("The provided root path is not an absolute path: {}", root_path));
  std::error_code error;
  fs::path resolved_root = fs::weakly_canonical(root, error);
  if (error) resolved_root = root.lexically_normal();
  auto resolve = [&](const fs::path& path) {
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
  };
  // Many paths share a directory: each directory is resolved once, and of a path only its last
  // component is looked at again (it is followed only when it is a symbolic link). A directory
  // that does not exist yet holds no link: its paths need no look at all (a fresh download).
  struct Directory {
    fs::path resolved;
    bool exists = false;
  };
  std::unordered_map<std::string, Directory> resolved_directories;
  for (const auto& relative : paths_relative_to_root) {
    const fs::path path(relative);
    bool inside = !relative.empty() && !path.is_absolute() && !path.has_root_name() &&
                  !path.has_root_directory();
    // Manifest paths are normal: a ".." component has no business there, wherever it leads.
    for (const auto& part : path)
      if (part == "..") inside = false;
    if (inside) {
      // Symbolic links already on disk are followed: one that points out of the root refuses the
      // path before anything is written through it.
      fs::path resolved;
      const fs::path name = path.filename();
      if (name.empty() || name == ".") {
        resolved = resolve(resolved_root / path);
      } else {
        auto [it, fresh] = resolved_directories.try_emplace(path.parent_path().string());
        Directory& directory = it->second;
        if (fresh) {
          directory.resolved =
              path.has_parent_path() ? resolve(resolved_root / path.parent_path()) : resolved_root;
          struct stat info {};
          directory.exists =
              ::stat(directory.resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        resolved = directory.resolved / name;
        struct stat info {};
        if (directory.exists && ::lstat(resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
          resolved = resolve(resolved);
      }
      inside = lexically_within(resolved, resolved_root) && resolved != resolved_root;
    }
    if (!inside)
      throw PathOutsideDirectoryError(
          fmt::format("The provided path is not under the root directory: {}", relative));
  }
}

void _check_available_storage(
    const std::vector<std::pair<std::string, std::int64_t>>& download_paths,
    const EngineContext& context) {
  const auto& query = context.free_space;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::int64_t>>> needs;
  for (const auto& [root, bytes] : download_paths) {
    auto it = std::find_if(needs.begin(), needs.end(),
                           [&](const auto& need) { return need.first == root; });
    if (it == needs.end()) {
      std::uint64_t available = 0;
      if (query) {
        available = query(root);
      } else {
        struct statvfs info {};
        if (::statvfs(root.c_str(), &info) != 0)
          throw AssetSyncError(
              fmt::format("Unable to check disk space for {}: {}", root, errno_text(errno)));
        available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
      }
      needs.push_back({root, {available, 0}});
      it = std::prev(needs.end());
    }
    it->second.second += bytes;
  }
  for (const auto& [root, need] : needs) {
    const auto [available, required] = need;
    if (required > 0 && static_cast<std::uint64_t>(required) > available)
      throw AssetSyncInsufficientStorage(
          fmt::format("Insufficient storage space for download. {:.2f} GB required, but {:.2f} GB "
                      "available. ",
                      static_cast<double>(required) / BYTES_PER_GB,
                      static_cast<double>(available) / BYTES_PER_GB));
  }
}

void _set_fs_group(const std::vector<std::string>& file_paths, const std::string& local_root,
                   const FileSystemPermissionSettings& fs_permission_settings) {
#ifdef _WIN32
  const auto* settings = std::get_if<WindowsFileSystemPermissionSettings>(&fs_permission_settings);
  if (!settings)
    throw std::invalid_argument("The file system permission settings must be specific to Windows.");
  _set_fs_permission_for_windows(file_paths, local_root, *settings);
#else
  const auto* settings = std::get_if<PosixFileSystemPermissionSettings>(&fs_permission_settings);
  if (!settings)
    throw std::invalid_argument(
        "The file system permission settings must be specific to Posix-based system.");
  _set_fs_group_for_posix(file_paths, local_root, *settings);
#endif
}

}  // namespace veldra::job_attachments
