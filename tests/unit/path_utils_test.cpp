/*
 * Tests the client path helpers: making a path relative to a root, dropping system files from a
 * list, choosing a common root path, and checking the portal desktop executable. Each test builds
 * its inputs as literals or in a fresh TempDir, calls one helper and compares its result or the
 * exact text of its error. The portal_path fixture owns one TempDir per test and turns a
 * VeldraMgmtOperationError into its message, so every refusal is checked word for word.
 */
#include "client/utils/path_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::utils {
namespace {

namespace fs = std::filesystem;
using veldra::testing::TempDir;
using veldra::testing::write_text;

TEST(path_utils, path_relative_to_root) {
  struct Case {
    const char* path;
    const char* root;
    const char* expected;
  } cases[] = {
      {"/data/a/b.txt", "/data", "a/b.txt"},
      {"/data", "/data", ""},
      {"/data/", "/data", ""},
      {"/other/x", "/data", "/other/x"},
      {"/data/a/../b.txt", "/data/", "b.txt"},
      {"/data//a/./c", "/data", "a/c"},
      {"/data/..hidden", "/data", "/data/..hidden"},  // only the first two characters are looked at
  };
  // Paths are normalised first: "." parts and doubled separators vanish and "a/.." cancels, so
  // "/data/a/../b.txt" under "/data/" gives "b.txt"; a path not under the root comes back as
  // given.
  for (const auto& c : cases)
    EXPECT_EQ(path_relative_to_root(c.path, c.root), c.expected) << c.path;

  TempDir dir;
  // A relative path is taken against the working directory, which the test moves to dir, so
  // "sub/file" comes back unchanged.
  fs::current_path(dir.path());
  EXPECT_EQ(path_relative_to_root("sub/file", dir.path().string()), "sub/file");
}

TEST(path_utils, filter_system_files_drops_finder_files_and_the_asset_document) {
  std::vector<std::string> names = {"/p/.DS_Store", "/p/scan.json", "/p/notes.json", "/p/a.txt",
                                    "/p/x/.DS_Store"};
  // The name "scan" drops "/p/scan.json" while "/p/notes.json" stays, and every ".DS_Store" goes,
  // whatever folder holds it.
  EXPECT_EQ(filter_system_files(names, "scan"),
            (std::vector<std::string>{"/p/notes.json", "/p/a.txt"}));
  // With an empty name the test expects both .json files to go as well, leaving only "/p/a.txt".
  EXPECT_EQ(filter_system_files(names, ""), (std::vector<std::string>{"/p/a.txt"}));
}

TEST(path_utils, predictable_root_path_rules) {
  TempDir dir;
  auto tmp = fs::temp_directory_path().string();
  EXPECT_EQ(predictable_root_path({}, {"/data/set1"}), "/data/set1");
  // Two files meet at their deepest shared folder: "/data/a/x.txt" and "/data/b/y.txt" give
  // "/data".
  EXPECT_EQ(predictable_root_path({"/data/a/x.txt", "/data/b/y.txt"}, {}), "/data");
  EXPECT_EQ(predictable_root_path({"/data/a/x.txt"}, {"/d1", "/d2"}), "/data/a");
  // With neither files nor directories the result is the system temporary folder, and a metadata
  // path alone does not change that.
  EXPECT_EQ(predictable_root_path({}, {}), tmp);
  EXPECT_EQ(predictable_root_path({}, {}, std::string("/data/meta.json")), tmp);
  EXPECT_EQ(predictable_root_path({}, {"/data/set1"}, std::string("/data/set1/m.json")),
            "/data/set1");
  // Paths are compared by whole components: "/datum" and "/data" share the letters "/dat" but no
  // folder, so the root falls to "/".
  EXPECT_EQ(predictable_root_path({"/datum/x"}, {"/data/y"}, std::string("/data/m")), "/");
  // A common path that is an existing file stands for its directory.
  write_text(dir / "only.txt", "x");
  auto file = (dir / "only.txt").string();
  // The only file is also the metadata path; the common path is that existing file, so its folder
  // is returned.
  EXPECT_EQ(predictable_root_path({file}, {}, file), dir.path().string());
}

class portal_path : public ::testing::Test {
 protected:
  // Each script is written inside dir_ and given exactly perms, owner read, write and execute by
  // default, so a test sets the one mode it means to refuse.
  fs::path make_executable(const std::string& name, fs::perms perms = fs::perms::owner_all) {
    auto path = dir_ / name;
    write_text(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
    return path;
  }
  // Returns the validator's VeldraMgmtOperationError text, or an empty string when the path is
  // accepted; any other exception leaves the test.
  std::string failure(const std::string& path) {
    try {
      validate_portal_desktop_path(path);
    } catch (const VeldraMgmtOperationError& error) {
      return error.what();
    }
    return "";
  }
  TempDir dir_;
};

TEST_F(portal_path, accepts_a_safe_executable_of_the_expected_name) {
  EXPECT_EQ(failure(make_executable("veldra-portal").string()), "");
  EXPECT_EQ(failure(make_executable("Veldra-Portal").string()), "");  // case is ignored
}

TEST_F(portal_path, each_check_names_its_fault) {
  auto good = make_executable("veldra-portal");
  fs::create_symlink(good, dir_ / "link");
  fs::create_directories(dir_ / "veldra-portal-dir");
  auto plain = make_executable("plain", fs::perms::owner_read | fs::perms::owner_write);
  auto shared = make_executable("shared", fs::perms::owner_all | fs::perms::others_write);
  auto beta = make_executable("veldra-portal-beta");
  auto resolved = [&](const fs::path& p) { return fs::weakly_canonical(p).string(); };

  EXPECT_EQ(failure(""), "Portal desktop path is not configured.");
  // A link is refused under the spelling given, before resolution; the later messages show the
  // path after weakly_canonical.
  EXPECT_EQ(failure((dir_ / "link").string()),
            "Path is a symbolic link (not allowed): " + (dir_ / "link").string());
  EXPECT_EQ(failure((dir_ / "missing").string()),
            "Executable does not exist: " + resolved(dir_ / "missing"));
  EXPECT_EQ(failure((dir_ / "veldra-portal-dir").string()),
            "Path is not a regular file: " + resolved(dir_ / "veldra-portal-dir"));
  EXPECT_EQ(failure(plain.string()), "File is not executable: " + resolved(plain));
  EXPECT_EQ(failure(shared.string()),
            "Executable must not be writable by other users. Found: " + resolved(shared));
  // The name message shows only the file name, not its folder.
  EXPECT_EQ(failure(beta.string()),
            "Executable name must be 'veldra-portal'. Found: veldra-portal-beta");
}

// Whoever may write a folder on the executable's way may put their own program there. A
// world-writable folder is refused unless it is sticky and root's (as /tmp is), and then only
// when the entry below it is the user's or root's; links on the given way count too.
TEST_F(portal_path, refuses_an_executable_in_a_folder_other_users_may_write) {
  const std::string refused =
      "Executable must not lie in a folder that other users may write. Found: ";
  auto folder = [&](const std::string& name, fs::perms perms) {
    fs::create_directory(dir_ / name);
    write_text(dir_ / name / "veldra-portal", "#!/bin/sh\n");
    fs::permissions(dir_ / name / "veldra-portal", fs::perms::owner_all);
    fs::permissions(dir_ / name, perms);
    return dir_ / name;
  };
  const auto all = fs::perms::all;
  auto open = folder("open", all);
  // The folder has every permission bit and no sticky bit; the message names the folder, not the
  // executable.
  EXPECT_EQ(failure((open / "veldra-portal").string()),
            refused + open.string() +
                " (writable by all users, without the sticky bit: anyone may rename or replace "
                "what lies in it)");
  // Reached through a link that lies in the open folder: the link could be swapped.
  auto safe = folder("safe", fs::perms::owner_all);
  fs::create_directory_symlink(safe, open / "way");
  // safe is only the owner's, yet the way passes through the link in open, so open is still named;
  // the direct path below passes.
  EXPECT_EQ(failure((open / "way" / "veldra-portal").string()),
            refused + open.string() +
                " (writable by all users, without the sticky bit: anyone may rename or replace "
                "what lies in it)");
  EXPECT_EQ(failure((safe / "veldra-portal").string()), "");
  // Sticky, the user's own entry, in a folder of root's (the tests' own temporary folder lies in
  // /tmp, so every other test of this file passes through one).
  auto sticky = folder("sticky", all | fs::perms::sticky_bit);
  if (::geteuid() != 0) GTEST_SKIP() << "owners other than the user need root";
  // Run as root, the sticky folder and its entry are both root's, so the path is accepted.
  EXPECT_EQ(failure((sticky / "veldra-portal").string()), "");
  // A uid that is neither root nor the test's user; the entry given to it is refused though the
  // folder is sticky and root's.
  const uid_t other = 65534;
  ASSERT_EQ(::chown((sticky / "veldra-portal").c_str(), other, other), 0);
  EXPECT_EQ(failure((sticky / "veldra-portal").string()),
            refused + sticky.string() +
                " (writable by all users and sticky: " + (sticky / "veldra-portal").string() +
                " in it belongs to another user, who may have put it there)");
  ASSERT_EQ(::chown((sticky / "veldra-portal").c_str(), 0, 0), 0);
  // The entry goes back to root and the folder to the other uid, so now the folder fails for not
  // being root's.
  ASSERT_EQ(::chown(sticky.c_str(), other, other), 0);
  EXPECT_EQ(failure((sticky / "veldra-portal").string()),
            refused + sticky.string() +
                " (writable by all users, sticky but not owned by root: its owner may replace "
                "what lies in it)");
}

}  // namespace
}  // namespace veldra::client::utils
