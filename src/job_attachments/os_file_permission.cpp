/*
 * Grants a POSIX group or a Windows account access to a set of downloaded files and to every
 * directory between them and the download root. Both public routines hand two per-path changers to
 * apply_to_download, which checks each file against the root, changes it, collects its ancestor
 * directories in a set, and changes those only after every file is done. The POSIX changer moves
 * the group owner and ORs in mode bits, while the Windows changer rewrites the path's DACL with
 * one more allow entry. On the other platform each routine raises std::system_error with
 * not_supported.
 */
#include "job_attachments/os_file_permission.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "job_attachments/exceptions.hpp"
#include "job_attachments/utils.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

namespace veldra::job_attachments {
namespace fs = std::filesystem;

// Values outside the enum fall through the switch and read as "READ".
std::string_view to_string(WindowsPermissionEnum permission) {
  switch (permission) {
    case WindowsPermissionEnum::READ:
      return "READ";
    case WindowsPermissionEnum::WRITE:
      return "WRITE";
    case WindowsPermissionEnum::EXECUTE:
      return "EXECUTE";
    case WindowsPermissionEnum::READ_WRITE:
      return "READ_WRITE";
    case WindowsPermissionEnum::FULL_CONTROL:
      return "FULL_CONTROL";
  }
  return "READ";
}

namespace {

// The path with "." and repeated separators gone and without a trailing separator, so that the
// root given as "/d/root/", "/d//root" or "/d/./root" is the same path as a file's ancestor.
fs::path normal_form(const std::string& path) {
  fs::path normal = fs::path(path).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so "/d/root/" stays
  // "/d/root/" until this line makes it "/d/root"; "/" has no relative path and is kept as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Checks every file, changes it, then each directory from its parent up to the root once.
// Directories are walked in their normal form and never above the root: a walk that missed the
// root would hand every directory up to "/" to the group.
template <typename ChangeFile, typename ChangeDirectory>
void apply_to_download(const std::vector<std::string>& file_paths, const std::string& local_root,
                       ChangeFile&& change_file, ChangeDirectory&& change_directory) {
  const fs::path root = normal_form(local_root);
  std::set<fs::path> directories;
  for (const auto& file_path : file_paths) {
    const fs::path file = normal_form(file_path);
    // Compared in normal form, so "root/../elsewhere" is outside the root.
    if (!_is_relative_to(file.string(), root.string()))
      throw PathOutsideDirectoryError(fmt::format(
          "The provided path '{}' is not under the root directory: {}", file_path, local_root));
    // The changer gets the path as given, not its normal form; a file outside the root raises
    // after the files before it were changed and before any directory is.
    change_file(file_path);
    fs::path directory = file.parent_path();
    if (directory.empty()) directory = ".";  // a relative file right under a relative root "."
    // Example: file "/d/root/a/b/f" with root "/d/root" adds "/d/root/a/b", "/d/root/a" and
    // "/d/root", then stops at the root.
    while (_is_relative_to(directory.string(), root.string())) {
      directories.insert(directory);
      // A path that is its own parent ("/" or ".") also ends the walk, so the loop cannot spin at
      // the top.
      if (directory == root || directory == directory.parent_path()) break;
      directory = directory.parent_path();
    }
  }
  // The set drops directories shared by several files, so each is changed once, and path ordering
  // puts a parent before its children.
  for (const auto& directory : directories) change_directory(directory.string());
}

[[noreturn]] void wrong_host(const char* message) {
  throw std::system_error(std::make_error_code(std::errc::not_supported), message);
}

}  // namespace

void _set_fs_group_for_posix(const std::vector<std::string>& file_paths,
                             const std::string& local_root,
                             const PosixFileSystemPermissionSettings& fs_permission_settings) {
  // Files take file_mode and directories dir_mode; os_user is never passed on.
  apply_to_download(
      file_paths, local_root,
      [&](const std::string& path) {
        _change_permission_for_posix(path, fs_permission_settings.os_group,
                                     fs_permission_settings.file_mode);
      },
      [&](const std::string& path) {
        _change_permission_for_posix(path, fs_permission_settings.os_group,
                                     fs_permission_settings.dir_mode);
      });
}

void _set_fs_permission_for_windows(
    const std::vector<std::string>& file_paths, const std::string& local_root,
    const WindowsFileSystemPermissionSettings& fs_permission_settings) {
  apply_to_download(
      file_paths, local_root,
      [&](const std::string& path) {
        _change_permission_for_windows(path, fs_permission_settings.os_user,
                                       fs_permission_settings.file_mode);
      },
      [&](const std::string& path) {
        _change_permission_for_windows(path, fs_permission_settings.os_user,
                                       fs_permission_settings.dir_mode);
      });
}

void _change_permission_for_posix(const std::string& path_str, const std::string& os_group,
                                  unsigned mode) {
#ifdef _WIN32
  (void)path_str;
  (void)os_group;
  (void)mode;
  wrong_host("This function can only be executed on POSIX systems.");
#else
  // getgrnam_r with a buffer that grows: groups with many members need more than the default.
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  int rc = 0;
  // getgrnam_r returns ERANGE when the buffer cannot hold the entry; the buffer then doubles
  // (4096, 8192, ...) until it fits, and `entry` points into it, so it must stay alive while
  // found->gr_gid is read.
  while ((rc = ::getgrnam_r(os_group.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE)
    buffer.resize(buffer.size() * 2);
  // Any other nonzero code is the lookup's own error; a zero code with a null result means no
  // group has that name.
  if (rc != 0) throw std::system_error(rc, std::system_category(), os_group);
  if (!found)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Unknown group: " + os_group);
  // An owner of (uid_t)-1 leaves the user as it is; only the group changes.
  if (::chown(path_str.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0)
    throw std::system_error(errno, std::system_category(), path_str);
  struct stat info {};
  if (::stat(path_str.c_str(), &info) != 0)
    throw std::system_error(errno, std::system_category(), path_str);
  // The current bits are read first so the mode only grows: 0640 in place with mode 0020 gives
  // 0660; masking with 07777 keeps the file-type bits out of chmod.
  if (::chmod(path_str.c_str(), (info.st_mode & 07777) | (mode & 07777)) != 0)
    throw std::system_error(errno, std::system_category(), path_str);
#endif
}

std::uint32_t _get_ntsecuritycon_mode(WindowsPermissionEnum mode) {
#ifdef _WIN32
  switch (mode) {
    case WindowsPermissionEnum::READ:
      return FILE_GENERIC_READ;
    case WindowsPermissionEnum::WRITE:
      return FILE_GENERIC_WRITE;
    case WindowsPermissionEnum::EXECUTE:
      return FILE_GENERIC_EXECUTE;
    case WindowsPermissionEnum::READ_WRITE:
      return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    case WindowsPermissionEnum::FULL_CONTROL:
      return FILE_ALL_ACCESS;
  }
  // Out-of-range values map to read access, matching to_string.
  return FILE_GENERIC_READ;
#else
  (void)mode;
  wrong_host("This function can only be executed on Windows systems.");
#endif
}

void _change_permission_for_windows(const std::string& path, const std::string& os_user,
                                    WindowsPermissionEnum mode) {
#ifdef _WIN32
  const DWORD mask = _get_ntsecuritycon_mode(mode);
  // Turns a Win32 error code into an AssetSyncError naming the path and the system's text for that
  // code.
  auto fail = [&](DWORD error) {
    throw AssetSyncError(fmt::format("Failed to set permissions for file or directory ({}): {}",
                                     path,
                                     std::system_category().message(static_cast<int>(error))));
  };
  // The account's security identifier.
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  // This first call only reports the buffer sizes it needs; the second call, with buffers of those
  // sizes, fetches the SID.
  LookupAccountNameA(nullptr, os_user.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  std::vector<BYTE> sid(sid_size);
  std::vector<char> domain(domain_size);
  if (!LookupAccountNameA(nullptr, os_user.c_str(), sid.data(), &sid_size, domain.data(),
                          &domain_size, &use))
    fail(GetLastError());
  // The path's descriptor with its DACL.
  DWORD needed = 0;
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  // A zero size from the query falls back to the minimal descriptor length, so the buffer handed
  // to the second call is never empty.
  std::vector<BYTE> descriptor(needed ? needed : SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                        static_cast<DWORD>(descriptor.size()), &needed))
    fail(GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL old_acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &old_acl, &defaulted))
    fail(GetLastError());
  ACL_SIZE_INFORMATION sizes{};
  // Without a DACL the old part is just the empty ACL header, no entries are copied, and the
  // rewritten DACL holds only the new entry.
  DWORD old_size = sizeof(ACL);
  if (present && old_acl) {
    if (!GetAclInformation(old_acl, &sizes, sizeof sizes, AclSizeInformation)) fail(GetLastError());
    old_size = sizes.AclBytesInUse;
  }
  // The old entries, then one access-allowed entry for the account.
  const DWORD new_size =
      old_size + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
  std::vector<BYTE> acl_bytes(new_size);
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, new_size, ACL_REVISION)) fail(GetLastError());
  if (present && old_acl) {
    for (DWORD i = 0; i < sizes.AceCount; ++i) {
      LPVOID ace = nullptr;
      if (!GetAce(old_acl, i, &ace)) fail(GetLastError());
      // MAXDWORD appends each old entry at the end, keeping their order; the new allow entry then
      // goes last.
      if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, reinterpret_cast<PACE_HEADER>(ace)->AceSize))
        fail(GetLastError());
    }
  }
  if (!AddAccessAllowedAce(acl, ACL_REVISION, mask, sid.data())) fail(GetLastError());
  // The descriptor points at acl_bytes, which must stay alive until SetFileSecurityA returns.
  SECURITY_DESCRIPTOR updated;
  if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION)) fail(GetLastError());
  if (!SetSecurityDescriptorDacl(&updated, TRUE, acl, FALSE)) fail(GetLastError());
  // Only DACL information is written; owner, group and SACL stay as they were.
  if (!SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, &updated)) fail(GetLastError());
#else
  (void)path;
  (void)os_user;
  (void)mode;
  wrong_host("This function can only be executed on Windows systems.");
#endif
}

}  // namespace veldra::job_attachments
