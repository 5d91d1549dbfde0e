#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(unique_fd, closes_once_on_every_way_out) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    veldra::UniqueFd read_end(fds[0]);
    veldra::UniqueFd moved(fds[1]);
    veldra::UniqueFd owner(std::move(moved));
    EXPECT_FALSE(moved);
    EXPECT_EQ(owner.get(), fds[1]);
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(owner.close());  // nothing left to close
    int kept = read_end.release();
    EXPECT_EQ(kept, fds[0]);
  }
  EXPECT_TRUE(is_open(fds[0]));  // released: the caller's now
  ::close(fds[0]);
}

// More than a pipe holds: the writes come back short while the reader drains them, and the loop
// carries on until every byte is through.
TEST(write_all, continues_short_writes_and_reports_the_failure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  veldra::UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(veldra::write_all(write_end.get(), data));
  write_end.reset();
  reader.join();
  EXPECT_TRUE(received == data);

  errno = 0;
  EXPECT_FALSE(veldra::write_all(read_end.get(), "x"));  // a read end refuses writes
  EXPECT_EQ(errno, EBADF);
}

TEST(write_all_at, writes_at_the_offset_and_leaves_the_position) {
  veldra::testing::TempDir dir;
  veldra::UniqueFd file(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(file);
  ASSERT_TRUE(veldra::write_all(file.get(), "abcdef"));
  ASSERT_TRUE(veldra::write_all_at(file.get(), "XY", 2, 1));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 6);
  EXPECT_EQ(veldra::testing::read_text(dir / "f"), "aXYdef");
}

}  // namespace
