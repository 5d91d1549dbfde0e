#include "job_attachments/os_file_permission.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

namespace fs = std::filesystem;
using veldra::testing::TempDir;
using veldra::testing::write_text;

// A root and file paths spelled with a trailing separator, doubled separators or "." change the
// same files and directories as the plain spelling, and nothing above the root: the directory
// holding the root keeps its mode.
TEST(os_file_permission, root_and_file_spellings_stop_at_the_root) {
  struct Case {
    std::string root;  // relative to the temporary directory
    std::vector<std::string> files;
  } cases[] = {
      {"outer/root", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer/root/", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer/root//", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer/root/./", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer//root", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer/./root", {"outer/root/a/1.txt", "outer/root/x.txt"}},
      {"outer/root/", {"outer/root//a/1.txt", "outer/root/./x.txt"}},
      {"outer/root", {"outer//root/./a/1.txt", "outer/root/a/../x.txt"}},
  };
  const group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  const PosixFileSystemPermissionSettings settings{
      .os_user = "", .os_group = mine->gr_name, .dir_mode = 0050, .file_mode = 0040};
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "outer/root/a");
    for (auto name : {"outer/root/a/1.txt", "outer/root/a/2.txt", "outer/root/x.txt"}) {
      write_text(dir / name, "x");
      fs::permissions(dir / name, fs::perms(0600));
    }
    for (auto name : {"outer", "outer/root", "outer/root/a"})
      fs::permissions(dir / name, fs::perms(0700));
    // The temporary directory's own path ends without a separator: the spelling is the case's.
    const std::string base = dir.path().string() + "/";
    std::vector<std::string> files;
    for (const auto& file : c.files) files.push_back(base + file);

    _set_fs_group_for_posix(files, base + c.root, settings);

    auto mode = [&](const char* name) {
      struct stat info {};
      EXPECT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
      return info.st_mode & 07777;
    };
    EXPECT_EQ(mode("outer/root/a/1.txt"), 0640u) << c.root;
    EXPECT_EQ(mode("outer/root/x.txt"), 0640u) << c.root;
    EXPECT_EQ(mode("outer/root/a/2.txt"), 0600u) << c.root;
    EXPECT_EQ(mode("outer/root/a"), 0750u) << c.root;
    EXPECT_EQ(mode("outer/root"), 0750u) << c.root;
    EXPECT_EQ(mode("outer"), 0700u) << c.root;
  }
}

// A path that leaves the root by ".." is outside it, however it starts.
TEST(os_file_permission, a_path_leaving_the_root_by_dot_dot_is_outside) {
  TempDir dir;
  fs::create_directories(dir / "root");
  write_text(dir / "secret.txt", "x");
  fs::permissions(dir / "secret.txt", fs::perms(0600));
  const std::string root = (dir / "root").string() + "/";
  const std::string escaping = root + "../secret.txt";
  try {
    _set_fs_group_for_posix({escaping}, root, {.os_group = "root", .file_mode = 0040});
    ADD_FAILURE();
  } catch (const PathOutsideDirectoryError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The provided path '" + escaping + "' is not under the root directory: " + root);
  }
  EXPECT_EQ(fs::status(dir / "secret.txt").permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace veldra::job_attachments
