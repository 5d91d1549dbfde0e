#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veldra::job_attachments {

// Hands downloaded files, and the directories between them and the download root, to a POSIX
// group with extra mode bits.
struct PosixFileSystemPermissionSettings {
  std::string os_user;  // carried for callers; ownership by user is never changed
  std::string os_group;
  unsigned dir_mode = 0;   // bits added to each directory's mode
  unsigned file_mode = 0;  // bits added to each file's mode
};

enum class WindowsPermissionEnum { READ, WRITE, EXECUTE, READ_WRITE, FULL_CONTROL };
// "READ", "WRITE", "EXECUTE", "READ_WRITE", "FULL_CONTROL".
std::string_view to_string(WindowsPermissionEnum permission);

// Grants a Windows account rights on downloaded files and their directories.
struct WindowsFileSystemPermissionSettings {
  std::string os_user;
  WindowsPermissionEnum dir_mode = WindowsPermissionEnum::READ;
  WindowsPermissionEnum file_mode = WindowsPermissionEnum::READ;
};

using FileSystemPermissionSettings =
    std::variant<PosixFileSystemPermissionSettings, WindowsFileSystemPermissionSettings>;

// Both routines check every file lies under `local_root` by a textual comparison (give both in
// the same absolute form), change each file, then each ancestor directory up to and including
// the root once. Permissions are only added. The first failure stops the run.
void _set_fs_group_for_posix(const std::vector<std::string>& file_paths,
                             const std::string& local_root,
                             const PosixFileSystemPermissionSettings& fs_permission_settings);
void _set_fs_permission_for_windows(
    const std::vector<std::string>& file_paths, const std::string& local_root,
    const WindowsFileSystemPermissionSettings& fs_permission_settings);

// Group owner to `os_group` (user unchanged), then mode |= `mode`. System errors propagate as
// std::system_error; on Windows hosts std::system_error "This function can only be executed on
// POSIX systems.".
void _change_permission_for_posix(const std::string& path_str, const std::string& os_group,
                                  unsigned mode);
// Appends an access-allowed entry for `os_user` to the path's DACL. Off Windows:
// std::system_error "This function can only be executed on Windows systems.".
void _change_permission_for_windows(const std::string& path, const std::string& os_user,
                                    WindowsPermissionEnum mode);
// The Win32 access mask of `mode` (Windows hosts only, same error elsewhere).
std::uint32_t _get_ntsecuritycon_mode(WindowsPermissionEnum mode);

}  // namespace veldra::job_attachments
