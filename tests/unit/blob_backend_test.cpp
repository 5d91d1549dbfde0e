// The blob backends under the object store: one conformance suite run against the local files
// always and against an S3-compatible store when NIMBRA_TEST_S3_BLOBS names one (an s3:// value
// as `scripts/s3_store.sh start DIR` prints it); then the S3 backend's own contract: its
// locations, its credentials and its answers when the store is away.
#include "nimbra_local/blob_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbra_local/object_store.hpp"
#include "nimbra_local/s3_blobs.hpp"
#include "support/temp_dir.hpp"

namespace nimbra_local {
namespace {

using veldra::testing::ScopedEnv;
using veldra::testing::TempDir;
namespace fs = std::filesystem;

// Multiplies each index by a fixed constant, adds the seed and shifts right 13 bits. The bytes
// therefore vary along the buffer and differ between seeds. Resizing the caller's string lets one
// buffer be filled again and again.
void fill_pattern(std::string& bytes, std::size_t size, unsigned seed) {
  bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes;
  fill_pattern(bytes, size, seed);
  return bytes;
}

// An empty variable counts as unset, so setting NIMBRA_TEST_S3_BLOBS= with no value skips the S3
// runs.
const char* s3_under_test() {
  const char* value = std::getenv("NIMBRA_TEST_S3_BLOBS");
  return value && *value ? value : nullptr;
}

// Peak resident memory of this process since the last reset_peak_memory(), in KiB.
long peak_memory_kib() {
  // Reads the high-water mark of resident memory from the VmHWM line. std::stol skips the spaces
  // after the label and stops at " kB". The result is -1 if no such line exists.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Writing "5" to clear_refs resets the VmHWM high-water mark that peak_memory_kib reads.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A backend with what the object store's committer does for it: a placement is synced and moved
// as the committer would.
struct BackendFixture {
  // The local backend is rooted in the temp dir, under its objects and tmp directories. The S3 one
  // is built from the environment's location and its credentials, and ensure_bucket runs first.
  // `remote` keeps a non-owning pointer to the S3 backend for steps only it has, while `backend`
  // owns it.
  explicit BackendFixture(const std::string& kind) {
    fs::create_directories(dir.path() / "objects");
    fs::create_directories(dir.path() / "tmp");
    if (kind == "local") {
      backend = std::make_unique<LocalBlobs>(dir.path());
    } else {
      const S3Location location = parse_s3_location(s3_under_test());
      auto s3 = std::make_unique<S3Blobs>(location, s3_credentials(location));
      s3->ensure_bucket();
      remote = s3.get();
      backend = std::move(s3);
    }
  }
  // Writes a body file of `size` bytes, a piece at a time as `piece_at` fills them in, and puts
  // it.
  void put(const std::string& id, std::uint64_t size,
           const std::function<void(std::uint64_t, std::string&)>& piece_at) {
    // The bodies counter gives each body its own name. O_EXCL makes the ASSERT fail rather than
    // reuse a leftover file.
    const fs::path path = dir.path() / "tmp" / ("body-" + std::to_string(++bodies));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string piece;
    // Each piece is written at its offset and the loop advances by that piece's size. A piece_at
    // that returns an empty piece before `size` is reached would loop forever.
    for (std::uint64_t at = 0; at < size;) {
      piece_at(at, piece);
      ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(piece.size()));
      at += piece.size();
    }
    // A truthy placement means the body still has to go into place. The fixture syncs it and
    // renames from → to, as the committer would. The S3 backend returns none (see the retry test).
    // The temp body is unlinked in both cases.
    BlobPlacement placement = backend->put(id, fd, path, size);
    if (placement) {
      ASSERT_EQ(::fdatasync(placement.fd), 0);
      ASSERT_EQ(::rename(placement.from.c_str(), placement.to.c_str()), 0);
    }
    ::close(fd);
    ::unlink(path.c_str());
    // Recorded so the destructor removes every blob this fixture put, since the S3 store outlives
    // the test.
    ids.push_back(id);
  }
  // The lambda hands over all bytes at offset 0, so the write loop runs once. For an empty string
  // it does not run at all.
  void put(const std::string& id, const std::string& bytes) {
    put(id, bytes.size(), [&](std::uint64_t, std::string& piece) { piece = bytes; });
  }
  // get returns how many bytes it copied. Shrinking the buffer to that count turns a short read
  // past the end into a shorter string, and a read at or beyond the end into "".
  std::string get(const std::string& id, std::uint64_t offset, std::size_t length) {
    std::string buffer(length, '\0');
    buffer.resize(backend->get(id, offset, buffer.data(), length));
    return buffer;
  }
  // S3 removals are awaited with wait_for_deletions, so a following get sees them gone. For the
  // local files this does nothing.
  void settle() {
    if (remote) remote->wait_for_deletions();
  }
  ~BackendFixture() {
    for (const auto& id : ids) backend->remove(id);
  }

  TempDir dir;
  std::unique_ptr<BlobBackend> backend;
  S3Blobs* remote = nullptr;
  std::vector<std::string> ids;
  int bodies = 0;
};

// Fresh ids per test: the S3 store outlives the tests.
std::string fresh_id(const std::string& group = "objects") {
  // Ids look like "objects/t<pid>-<seconds>-<n>". The statics are set once per process: the
  // counter separates ids within a run, and pid and time separate runs against the same store.
  std::string id = group + "/";
  static const std::string run =
      std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  static std::atomic<int> next{0};
  return id + "t" + run + "-" + std::to_string(next++);
}

// Runs each test once per backend, "local" and "s3". SetUp skips the S3 run when no store is
// named, so the fixture is built only when its backend can be reached.
class blob_backend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "s3" && !s3_under_test())
      GTEST_SKIP() << "no S3 store: run scripts/s3_store.sh start DIR and set "
                      "NIMBRA_TEST_S3_BLOBS to the blobs= value it prints";
    fixture = std::make_unique<BackendFixture>(GetParam());
  }
  std::unique_ptr<BackendFixture> fixture;
};

// The expected length is min(length, size - offset), or 0 at and past the end. For example, 99'000
// + 5'000 gives 1'000. The offset is clamped before substr because substr throws when the position
// exceeds the size.
TEST_P(blob_backend, ranged_gets_answer_exactly_the_bytes_that_exist) {
  const std::string bytes = pattern(100'000, 7);
  const std::string id = fresh_id();
  fixture->put(id, bytes);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected;  // bytes from `offset`
  } cases[] = {
      {0, 100'000, 100'000},  // whole
      {0, 1, 1},              // first byte
      {99'999, 1, 1},         // last byte
      {12'345, 54'321, 54'321},
      {99'000, 5'000, 1'000},  // runs past the end: short
      {100'000, 10, 0},        // at the end
      {250'000, 10, 0},        // beyond it
      {5, 0, 0},               // nothing asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    EXPECT_EQ(fixture->get(id, c.offset, c.length),
              bytes.substr(std::min<std::size_t>(c.offset, bytes.size()), c.expected));
  }
}

// The put loop writes nothing for size 0. A ranged get of 10 bytes then returns a count of 0.
TEST_P(blob_backend, an_empty_blob_reads_as_nothing) {
  const std::string id = fresh_id();
  fixture->put(id, "");
  EXPECT_EQ(fixture->get(id, 0, 10), "");
}

TEST_P(blob_backend, missing_and_deleted_blobs_are_missing) {
  // A never-written fresh id throws BlobMissing rather than returning zero bytes.
  EXPECT_THROW(fixture->get(fresh_id(), 0, 10), BlobMissing);
  // The id sits one level deeper, as an upload's part would. That lets the local case check that
  // its directory goes away with it.
  const std::string id = fresh_id("parts/u" + std::to_string(::getpid()));
  if (!fixture->remote) fs::create_directories(fixture->dir.path() / fs::path(id).parent_path());
  fixture->put(id, "short lived");
  EXPECT_EQ(fixture->get(id, 6, 4), "live");
  fixture->backend->remove(id);
  fixture->backend->remove(id);  // twice: no error
  fixture->settle();
  EXPECT_THROW(fixture->get(id, 0, 10), BlobMissing);
  // The local files take an upload's directory with its last part.
  if (!fixture->remote) {
    EXPECT_FALSE(fs::exists(fixture->dir.path() / fs::path(id).parent_path()));
  }
}

// 96 MiB in 1 MiB pieces, 96 in all, so every get returns a full piece. Each piece is seeded by
// its index, so the reader can regenerate exactly what was written at any offset.
TEST_P(blob_backend, a_large_blob_streams_both_ways_in_bounded_memory) {
  constexpr std::uint64_t SIZE = 96ull << 20;
  constexpr std::size_t PIECE = 1 << 20;
  const std::string id = fresh_id();
  // Pieces are made in buffers used again: the sanitizer's quarantine keeps freed ones resident.
  auto piece_at = [&](std::uint64_t at, std::string& piece) {
    fill_pattern(piece, static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, SIZE - at)),
                 static_cast<unsigned>(at / PIECE));
  };
  // The peak is reset and read just before the transfer, so the check below measures only what the
  // put and the gets added.
  reset_peak_memory();
  const long before = peak_memory_kib();
  fixture->put(id, SIZE, piece_at);
  std::string buffer(PIECE, '\0'), expected;
  for (std::uint64_t at = 0; at < SIZE; at += PIECE) {
    const std::size_t n = fixture->backend->get(id, at, buffer.data(), buffer.size());
    ASSERT_EQ(n, std::min<std::uint64_t>(PIECE, SIZE - at));
    piece_at(at, expected);
    ASSERT_TRUE(buffer.compare(0, n, expected) == 0) << "at " << at;
  }
  // Far less than the blob: a few pieces and the transfer's buffers.
  EXPECT_LT(peak_memory_kib() - before, 32 << 10);
}

// The name generator uses the parameter itself, so the runs are named .../local and .../s3.
INSTANTIATE_TEST_SUITE_P(backends, blob_backend, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

// The full location shows that a trailing slash on the endpoint is dropped, %20 in the credentials
// path is decoded, and region defaults to us-east-1. Each refused location must throw
// std::invalid_argument whose message never contains the "hush" secret embedded in it.
TEST(s3_blobs, locations_are_read_or_refused_without_echoing_them) {
  const S3Location full = parse_s3_location(
      "s3://my-bucket?endpoint=http://127.0.0.1:9000/&region=eu-1&prefix=gw/a&credentials=/k%20f");
  EXPECT_EQ(full.bucket, "my-bucket");
  EXPECT_EQ(full.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(full.region, "eu-1");
  EXPECT_EQ(full.prefix, "gw/a");
  EXPECT_EQ(full.credentials_file, "/k f");
  EXPECT_EQ(parse_s3_location("s3://b.c-d?endpoint=https://s3.example").region, "us-east-1");
  for (const char* bad : {
           "s3://AKIASECRET:hush@bucket?endpoint=http://h",  // credentials in the location
           "s3://bucket?endpoint=http://AKIASECRET:hush@h",  // or in the endpoint
           "s3://Bad_Bucket?endpoint=http://h",
           "s3://bucket",  // no endpoint
           "s3://bucket?endpoint=ftp://h",
           "s3://bucket?endpoint=http://h&secret=hush",  // unknown parameter
           "s3://bucket?endpoint=http://h&prefix=/abs",
           "s3://bucket?endpoint=http://h&prefix=a%20b",
       }) {
    SCOPED_TRACE(bad);
    try {
      parse_s3_location(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).find("hush"), std::string::npos) << error.what();
    }
  }
}

// A file that its group can read is refused. Once private, the named file is used even with both
// environment variables set. Clearing the file name falls back to the environment. With no file
// and AWS_ACCESS_KEY_ID unset, reading credentials throws.
TEST(s3_blobs, credentials_come_from_a_private_file_or_the_environment) {
  TempDir dir;
  const fs::path file = dir / "credentials";
  std::ofstream(file) << "[default]\naws_access_key_id = test:tester\n"
                         "aws_secret_access_key = testing\n";
  S3Location location = parse_s3_location("s3://bucket?endpoint=http://h");
  location.credentials_file = file.string();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  EXPECT_THROW(s3_credentials(location), std::runtime_error);  // others may read it
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  {
    ScopedEnv key("AWS_ACCESS_KEY_ID", "from-env");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env-secret");
    const S3Credentials read = s3_credentials(location);  // the named file wins
    EXPECT_EQ(read.access_key_id, "test:tester");
    EXPECT_EQ(read.secret_access_key, "testing");
    location.credentials_file.clear();
    EXPECT_EQ(s3_credentials(location).access_key_id, "from-env");
  }
  ScopedEnv key("AWS_ACCESS_KEY_ID", std::nullopt);
  EXPECT_THROW(s3_credentials(location), std::runtime_error);
}

// A port nobody listens on.
int closed_port() {
  // Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
  // Closing without listening leaves the port with no listener, so connections to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Three attempts with a 1 ms first backoff and a 500 ms connect timeout keep the failure tests
// fast.
S3Blobs::Options quick_retries() {
  S3Blobs::Options options;
  options.attempts = 3;
  options.first_backoff = std::chrono::milliseconds(1);
  options.connect_timeout = std::chrono::milliseconds(500);
  return options;
}

// A stand-in S3 endpoint that fails the first `failures` requests of each method with 503 and
// otherwise stores bodies in memory (no signature is checked: this is about retries).
struct FlakyStore {
  // The first `failures` PUTs and the first `failures` GETs each answer 503. DELETE never fails.
  // Bodies are keyed by request path, such as "/bucket/objects/a". `puts` counts only PUTs that
  // stored something.
  explicit FlakyStore(int failures) : failures(failures) {
    server.Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
      if (fail("PUT")) return void(response.status = 503);
      std::lock_guard lock(mutex);
      stored[request.path] = request.body;
      ++puts;
      response.status = 200;
    });
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      if (fail("GET")) return void(response.status = 503);
      std::lock_guard lock(mutex);
      auto found = stored.find(request.path);
      if (found == stored.end()) return void(response.status = 404);
      // The whole object, ignoring the range, as some stores do.
      response.set_content(found->second, "application/octet-stream");
    });
    server.Delete(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      stored.erase(request.path);
      response.status = 204;
    });
    // The port is bound on loopback before the thread starts listening, so `port` is valid as soon
    // as the constructor returns. The destructor stops the server and then joins its thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening: requests wait in the backlog until the thread serves them.
  }
  ~FlakyStore() {
    server.stop();
    thread.join();
  }
  bool fail(const std::string& method) {
    std::lock_guard lock(mutex);
    // The post-increment counts this call. With failures = 2, the first two calls of a method see
    // 0 and 1 and fail, and the third sees 2 and passes.
    return seen[method]++ < failures;
  }
  std::unique_ptr<S3Blobs> blobs() {
    return std::make_unique<S3Blobs>(
        parse_s3_location("s3://bucket?endpoint=http://127.0.0.1:" + std::to_string(port)),
        S3Credentials{"key", "secret"}, quick_retries());
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return stored.size();
  }
  int failures;
  std::mutex mutex;
  std::map<std::string, int> seen;
  std::map<std::string, std::string> stored;
  int puts = 0;
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// With two failures and three attempts, the third PUT stores the body. The put returns no
// placement because the S3 backend has nothing to move. The GET also fails twice and then returns
// all ten bytes. Reading "3456" at offset 3 shows that S3Blobs cuts the range out of a
// whole-object answer itself.
TEST(s3_blobs, server_errors_are_retried_and_a_store_ignoring_ranges_is_read_right) {
  TempDir dir;
  const fs::path path = dir / "body";
  std::ofstream(path) << "0123456789";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  {
    FlakyStore store(2);  // two failures, three attempts
    auto blobs = store.blobs();
    EXPECT_FALSE(blobs->put("objects/a", fd, path, 10));
    EXPECT_EQ(store.stored["/bucket/objects/a"], "0123456789");
    char buffer[4];
    EXPECT_EQ(blobs->get("objects/a", 3, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
  }
  {
    // Three 503s use up all three attempts. The CaskError carries the store's 503 as
    // ServiceUnavailable, and `puts` stays 0.
    FlakyStore store(3);  // one failure too many
    auto blobs = store.blobs();
    try {
      blobs->put("objects/a", fd, path, 10);
      ADD_FAILURE() << "stored";
    } catch (const CaskError& error) {
      EXPECT_EQ(error.status, 503);
      EXPECT_EQ(error.code, "ServiceUnavailable");
    }
    EXPECT_EQ(store.puts, 0);
  }
  ::close(fd);
}

std::string read_object(ObjectStore& store, const std::string& key) {
  // The reader is begun over the whole object and read until full. A read returning 0 or less
  // yields a marker string, so the comparison fails and shows the offset.
  auto [object, reader] = store.open("b", key);
  reader->begin(0, object.size);
  std::string bytes(object.size, '\0');
  for (std::uint64_t at = 0; at < object.size;) {
    const long long n = reader->read(bytes.data() + at, bytes.size() - at, at);
    if (n <= 0) return "(read failed at " + std::to_string(at) + ")";
    at += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// Bodies INLINE_LIMIT plus a few bytes go to blobs. Overwriting "k" drops the first blob. A put
// refused by if_none_match drops the blob it had just written. After the deletions, one blob is
// left.
TEST(s3_blobs, the_object_store_keeps_exactly_the_blobs_its_index_names) {
  FlakyStore remote(0);
  TempDir dir;
  Database db((dir / "nimbra.db").string(), false);
  auto owned = remote.blobs();
  S3Blobs& blobs = *owned;
  ObjectStore store(dir.path(), db, Durability::NONE, std::move(owned));
  store.create_bucket("b");
  auto put = [&](const std::string& key, const std::string& bytes, bool if_none_match) {
    IncomingBody body(store);
    body.write(bytes.data(), bytes.size());
    return store.commit("b", key, body, if_none_match, {});
  };
  const std::string first = pattern(INLINE_LIMIT + 10, 1), second = pattern(INLINE_LIMIT + 20, 2);
  put("k", first, false);
  put("k", second, false);                         // the first blob goes
  EXPECT_THROW(put("k", first, true), CaskError);  // refused: its blob goes too
  blobs.wait_for_deletions();
  EXPECT_EQ(remote.count(), 1u);
  EXPECT_EQ(read_object(store, "k"), second);

  // Parts are blobs; completion keeps the listed ones, an abort drops them all.
  const std::string upload = store.create_upload("b", "m");
  std::vector<std::pair<int, std::string>> listed;
  std::string expected;
  for (int number = 1; number <= 3; ++number) {
    IncomingBody body(store);
    const std::string bytes = pattern(1000 * static_cast<std::size_t>(number), number);
    body.write(bytes.data(), bytes.size());
    const std::string etag = store.put_part(upload, "b", "m", number, body);
    if (number != 2) {
      listed.emplace_back(number, etag);
      expected += bytes;
    }
  }
  store.complete_upload(upload, "b", "m", listed, false);
  const std::string dropped = store.create_upload("b", "gone");
  IncomingBody part(store);
  part.write("abc", 3);
  store.put_part(dropped, "b", "gone", 1, part);
  store.abort_upload(dropped, "b", "gone");
  blobs.wait_for_deletions();
  EXPECT_EQ(remote.count(), 3u);
  EXPECT_EQ(read_object(store, "m"), expected);
}

// Writes go to a port with no listener. A body one byte over INLINE_LIMIT needs a blob, so its
// commit fails with 503 and the index has no "large". An empty tmp directory afterwards shows the
// failed body left no temp file behind.
TEST(s3_blobs, an_unreachable_store_fails_writes_with_503_and_the_index_shows_nothing) {
  TempDir dir;
  Database db((dir / "nimbra.db").string(), false);
  auto blobs = std::make_unique<S3Blobs>(
      parse_s3_location("s3://bucket?endpoint=http://127.0.0.1:" + std::to_string(closed_port())),
      S3Credentials{"key", "secret"}, quick_retries());
  ObjectStore store(dir.path(), db, Durability::NONE, std::move(blobs));
  store.create_bucket("b");
  auto put = [&](const std::string& key, const std::string& bytes) {
    IncomingBody body(store);
    body.write(bytes.data(), bytes.size());
    return store.commit("b", key, body, false, {});
  };
  try {
    put("large", pattern(INLINE_LIMIT + 1, 1));
    ADD_FAILURE() << "stored";
  } catch (const CaskError& error) {
    EXPECT_EQ(error.status, 503);
  }
  EXPECT_FALSE(store.head("b", "large"));
  // A small object lives in the index: it needs no blob store.
  put("small", "tiny");
  EXPECT_TRUE(store.head("b", "small"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// The first store writes a blob-sized object with the default backend, which is files. Reopening
// the same index with an S3 backend must throw a runtime_error naming the mismatch.
TEST(s3_blobs, an_index_opens_only_with_the_blobs_it_names) {
  TempDir dir;
  {
    Database db((dir / "nimbra.db").string(), false);
    ObjectStore store(dir.path(), db, Durability::NONE);
    store.create_bucket("b");
    IncomingBody body(store);
    const std::string bytes = pattern(INLINE_LIMIT + 1, 2);
    body.write(bytes.data(), bytes.size());
    store.commit("b", "k", body, false, {});
  }
  Database db((dir / "nimbra.db").string(), false);
  auto blobs =
      std::make_unique<S3Blobs>(parse_s3_location("s3://bucket?endpoint=http://127.0.0.1:1"),
                                S3Credentials{"k", "s"}, quick_retries());
  try {
    ObjectStore store(dir.path(), db, Durability::NONE, std::move(blobs));
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("names blobs in files, not in s3://bucket/"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace nimbra_local
