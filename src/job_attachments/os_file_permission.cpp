#include "job_attachments/os_file_permission.hpp"

#include <stdexcept>

namespace veldra::job_attachments {
// FIXME: bodies follow in the next commit.
std::string_view to_string(WindowsPermissionEnum) { throw std::logic_error("not built yet"); }
void _set_fs_group_for_posix(const std::vector<std::string>&, const std::string&,
                             const PosixFileSystemPermissionSettings&) {
  throw std::logic_error("not built yet");
}
void _set_fs_permission_for_windows(const std::vector<std::string>&, const std::string&,
                                    const WindowsFileSystemPermissionSettings&) {
  throw std::logic_error("not built yet");
}
void _change_permission_for_posix(const std::string&, const std::string&, unsigned) {
  throw std::logic_error("not built yet");
}
void _change_permission_for_windows(const std::string&, const std::string&, WindowsPermissionEnum) {
  throw std::logic_error("not built yet");
}
std::uint32_t _get_ntsecuritycon_mode(WindowsPermissionEnum) {
  throw std::logic_error("not built yet");
}
}  // namespace veldra::job_attachments
