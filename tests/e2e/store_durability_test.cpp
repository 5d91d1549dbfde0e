// nimbra-local's promises about its disk: answered writes survive a kill, the data directory
// it is given is left as found, and its command line refuses what it cannot use.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/nimbra_local.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vireo/cask.hpp"
#include "vireo/session.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;

// The same size and seed always give the same bytes, so a read after the restart is checked
// against a fresh call rather than a kept copy; with seed 7, byte 0 is 7 >> 13, which is 0.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

vireo::CaskClient local_client() {
  return vireo::CaskClient(
      std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"}));
}

// Masking with 07777 keeps the permission bits, including setuid, setgid and sticky, and drops the
// file-type bits, so the result compares directly with values such as 0600 or 0755.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(store_durability, answered_writes_survive_a_kill_in_full_and_group_modes) {
  // Each mode gets its own home, temporary directory and server, so nothing written under "full"
  // is there when "group" is checked.
  for (const char* mode : {"full", "group"}) {
    SCOPED_TRACE(mode);
    ScopedHome home;
    TempDir dir;
    NimbraLocal server(dir / "data", "local", {"--durability", mode});
    // The profile the server wrote holds the administrator's secret.
    EXPECT_EQ(mode_of(vireo::credentials_file_path()), 0600u);
    const std::string bucket = server.admin()["bucket"];
    // Concurrent writers, so that group commits gather several writes.
    constexpr int THREADS = 8, EACH = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
      writers.emplace_back([&, t] {
        auto client = local_client();
        // Failures are counted rather than asserted inside the thread, and checked on the test's
        // thread once every writer has joined.
        for (int i = 0; i < EACH; ++i) try {
            client.put_object(bucket, fmt::format("k/{}/{}", t, i),
                              {.data = pattern(4096u << (i % 5), t * 100 + i)});
          } catch (const std::exception&) {
            ++failures;
          }
      });
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(failures, 0);
    auto client = local_client();
    // Small objects (kept in the index) replaced and copied, beside the files of larger ones.
    client.put_object(bucket, "k/0/0", {.data = pattern(100, 7)});
    // k/1/0 was written as pattern(4096, 100), since t = 1 and i = 0, and that is what the copy
    // must read back as.
    client.copy_object(bucket, "k/1/0", bucket, "copied");
    const std::string upload = client.create_multipart_upload(bucket, "multi");
    std::vector<vireo::CompletedPart> parts;
    for (int n = 1; n <= 2; ++n)
      parts.push_back({n, client.upload_part(bucket, "multi", upload, n,
                                             {.data = pattern(5 << 20, 1000u + n)})});
    client.complete_multipart_upload(bucket, "multi", upload, parts);

    // The kill comes straight after the last answered write, with no orderly shutdown, so every
    // read below tests that an answer meant the bytes were already on disk.
    server.kill_hard();
    server.start();
    auto reader = local_client();
    for (int t = 0; t < THREADS; ++t)
      for (int i = 0; i < EACH; ++i)
        if (t + i > 0) {
          EXPECT_EQ(reader.get_object_bytes(bucket, fmt::format("k/{}/{}", t, i)),
                    pattern(4096u << (i % 5), t * 100 + i));
        }
    EXPECT_EQ(reader.get_object_bytes(bucket, "k/0/0"), pattern(100, 7));
    EXPECT_EQ(reader.get_object_bytes(bucket, "copied"), pattern(4096, 100));
    EXPECT_EQ(reader.get_object_bytes(bucket, "multi"),
              pattern(5 << 20, 1001) + pattern(5 << 20, 1002));
    // After the restart no incoming file is left behind in the server's tmp folder.
    EXPECT_TRUE(fs::is_empty(dir / "data" / "nimbra-local" / "tmp"));
  }
}

TEST(store_durability, the_given_data_directory_is_left_as_found) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "home-like";
  // This tmp folder belongs to the caller, not the server; it must keep its file even though the
  // server cleans its own nimbra-local/tmp.
  fs::create_directories(data / "tmp");
  ::chmod(data.c_str(), 0755);
  write_text(data / "precious.txt", "mine");
  write_text(data / "tmp" / "keep.txt", "mine too");
  {
    NimbraLocal server(data);
    server.stop();
    // Orphans in the server's own directory are cleaned at the next start.
    write_text(data / "nimbra-local" / "tmp" / "incoming-orphan", "half a body");
    write_text(data / "nimbra-local" / "objects" / "never-committed", "x");
    server.start();
  }
  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_EQ(read_text(data / "precious.txt"), "mine");
  EXPECT_EQ(read_text(data / "tmp" / "keep.txt"), "mine too");
  EXPECT_EQ(mode_of(data / "nimbra-local"), 0700u);
  EXPECT_EQ(mode_of(data / "admin-credentials.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "nimbra-local" / "tmp" / "incoming-orphan"));
  EXPECT_FALSE(fs::exists(data / "nimbra-local" / "objects" / "never-committed"));

  // A "nimbra-local" directory this server did not make is not taken over.
  const fs::path foreign = dir / "foreign";
  fs::create_directories(foreign / "nimbra-local");
  write_text(foreign / "nimbra-local" / "notes.txt", "someone else's");
  auto result = run_process({NIMBRA_LOCAL_BIN, "serve", "--data-dir", foreign.string()});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("refusing"), std::string::npos) << result.err;
  EXPECT_EQ(read_text(foreign / "nimbra-local" / "notes.txt"), "someone else's");
}

TEST(store_durability, the_command_line_refuses_what_it_cannot_use) {
  TempDir dir;
  // The four cases are a missing port, a non-numeric port, a port above 65535 and an empty port;
  // each must exit with status 2 and name the expected HOST:PORT form.
  for (const char* listen : {"127.0.0.1", "127.0.0.1:abc", "127.0.0.1:99999", "127.0.0.1:"}) {
    auto result = run_process(
        {NIMBRA_LOCAL_BIN, "serve", "--data-dir", (dir / "d").string(), "--listen", listen});
    EXPECT_EQ(result.status, 2) << listen;
    EXPECT_NE(result.err.find("HOST:PORT"), std::string::npos) << result.err;
  }
  auto bad_mode = run_process(
      {NIMBRA_LOCAL_BIN, "serve", "--data-dir", (dir / "d").string(), "--durability", "sometimes"});
  EXPECT_NE(bad_mode.status, 0);
  // dir/d is still absent after the bad listen values and the bad durability mode, so none of
  // these refusals created the data directory.
  EXPECT_FALSE(fs::exists(dir / "d"));

  // Durability none says so when it starts.
  ScopedHome home;
  NimbraLocal server(dir / "data", "local", {"--durability", "none"});
  server.stop();
  // The log is read only after stop, and it must record the "durability none" setting chosen at
  // start.
  EXPECT_NE(read_text(dir / "nimbra-local.log").find("durability none"), std::string::npos);
}

}  // namespace
}  // namespace veldra::testing
