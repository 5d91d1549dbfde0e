// The private-file writer and the subprocess runner.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/private_file.hpp"
#include "common/subprocess.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using veldra::testing::read_text;
using veldra::testing::TempDir;
using veldra::testing::write_text;

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::size_t entries(const fs::path& directory) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

std::size_t open_descriptors() { return entries("/proc/self/fd"); }

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(private_file, is_owner_only_from_creation_to_rename) {
  TempDir dir;
  ScopedUmask open_umask(0);  // the mode must not depend on the caller's umask
  const auto target = dir / "sub" / "secret.json";
  {
    veldra::PrivateFileWriter writer(target);
    EXPECT_EQ(mode_of(writer.temporary_path()), 0600u);
    EXPECT_EQ(writer.temporary_path().parent_path(), target.parent_path());
    writer.write("{\"token\": ");
    writer.write("\"x\"}");
    EXPECT_FALSE(fs::exists(target));  // nothing visible before commit
    writer.commit();
  }
  EXPECT_EQ(read_text(target), "{\"token\": \"x\"}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(entries(target.parent_path()), 1u);  // no temporary left behind
}

TEST(private_file, replaces_atomically_and_an_abandoned_write_leaves_the_old_file) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old");
  {
    veldra::PrivateFileWriter writer(target);
    writer.write("half");
  }  // not committed
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // Two writers at once get their own temporaries; the last rename wins whole.
  veldra::PrivateFileWriter first(target), second(target);
  EXPECT_NE(first.temporary_path(), second.temporary_path());
  first.write("first");
  second.write("second");
  first.commit();
  second.commit();
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(private_file, replaces_a_symlink_instead_of_writing_through_it) {
  TempDir dir;
  write_text(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  veldra::write_private_file(dir / "link", "new");
  EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "link"), "new");
}

TEST(private_file, failures_raise_with_errno_and_path) {
  TempDir dir;
  write_text(dir / "plain", "x");
  try {
    veldra::write_private_file(dir / "plain" / "child.json", "x");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOTDIR);
    EXPECT_NE(std::string(error.what()).find("plain"), std::string::npos) << error.what();
  }

  // A write cut short by the file-size limit (a full disk's stand-in) is an error, not a short
  // file, and leaves nothing behind.
  try {
    veldra::testing::ScopedFileSizeLimit full_disk(1024);
    veldra::write_private_file(dir / "big", std::string(4096, 'a'));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  EXPECT_FALSE(fs::exists(dir / "big"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(private_file, in_place_writes_get_the_exact_mode_and_never_follow_a_link) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const auto target = dir / "config.tmp";
  write_text(target, "wider and longer");
  ::chmod(target.c_str(), 0666);
  veldra::write_file_in_place(target, "new", O_TRUNC);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // O_EXCL: a file that is already there is an error and keeps its content.
  try {
    veldra::write_file_in_place(target, "again", O_EXCL);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(read_text(target), "new");

  write_text(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_THROW(veldra::write_file_in_place(dir / "link", "x", O_TRUNC), std::system_error);
  EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
}

TEST(subprocess, collects_output_and_status) {
  auto result = veldra::run_subprocess({"/bin/sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"},
                                       {.capture_stderr = true});
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.signal, 0);

  auto killed = veldra::run_subprocess({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_status, -1);
  EXPECT_EQ(killed.signal, SIGTERM);

  // Large output through the pipe (more than a pipe buffer holds).
  auto large = veldra::run_subprocess({"/bin/sh", "-c", "head -c 300000 /dev/zero"});
  EXPECT_EQ(large.out.size(), 300000u);
  EXPECT_THROW(
      veldra::run_subprocess({"/bin/sh", "-c", "head -c 300000 /dev/zero"}, {.max_output = 1000}),
      veldra::SubprocessError);
}

TEST(subprocess, a_hung_child_ends_with_a_time_out) {
  using namespace std::chrono;
  for (const char* script : {"sleep 30", "exec >&-; sleep 30"}) {  // output open, or closed
    auto start = steady_clock::now();
    EXPECT_THROW(veldra::run_subprocess({"/bin/sh", "-c", script}, {.timeout = milliseconds(200)}),
                 veldra::SubprocessTimeout)
        << script;
    EXPECT_LT(steady_clock::now() - start, seconds(10)) << script;
  }
}

TEST(subprocess, start_failures_are_errors_and_no_descriptor_leaks) {
  const auto before = open_descriptors();
  EXPECT_THROW(veldra::run_subprocess({"/nonexistent/portal"}), veldra::SubprocessError);
  EXPECT_THROW(veldra::run_subprocess({"sh", "-c", "true"}), veldra::SubprocessError);  // no PATH
  EXPECT_EQ(veldra::run_subprocess({"sh", "-c", "true"}, {.search_path = true}).exit_status, 0);
  EXPECT_THROW(veldra::run_subprocess({}), veldra::SubprocessError);
  try {
    veldra::run_subprocess({"/bin/sleep", "30"}, {.timeout = std::chrono::milliseconds(50)});
  } catch (const veldra::SubprocessTimeout&) {
  }
  EXPECT_EQ(open_descriptors(), before);

  // A child holds no pipe beyond its standard descriptors: neither those of its own run nor
  // those of a run going on at the same time in another thread (unless this process left a pipe
  // inheritable itself).
  std::set<int> inheritable;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  // The other run's child says it is up through one FIFO and waits for the word to end on
  // another: the listing runs while that run's pipes are open, however late its thread starts.
  TempDir fifos;
  const auto started = fifos / "started", release = fifos / "release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::string concurrent_failure;
  std::thread concurrent([&] {
    try {
      veldra::run_subprocess(
          {"/bin/sh", "-c", "echo up > \"$0\"; cat \"$1\"", started.string(), release.string()});
    } catch (const std::exception& error) {
      concurrent_failure = error.what();
      std::ofstream(started) << "failed\n";  // the reader below must not wait forever
    }
  });
  std::string up;
  std::getline(std::ifstream(started), up);  // blocks until the child has opened it
  if (up != "up") {
    concurrent.join();
    FAIL() << "the concurrent run failed: " << concurrent_failure;
  }
  auto listing = veldra::run_subprocess({"/bin/ls", "-l", "/proc/self/fd"});
  std::ofstream(release).close();  // the child's cat reads end-of-file and it ends
  concurrent.join();
  EXPECT_EQ(concurrent_failure, "");
  std::size_t pipes = 0;
  for (std::size_t at = 0; at < listing.out.size();) {
    auto end = listing.out.find('\n', at);
    std::string line = listing.out.substr(at, end - at);
    at = end + 1;
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    if (line.compare(arrow + 4, 5, "pipe:") != 0) continue;
    ++pipes;
    EXPECT_TRUE(fd <= 2 || inheritable.count(fd)) << "inherited pipe: " << line;
  }
  EXPECT_GE(pipes, 1u);  // its own standard output
}

}  // namespace
