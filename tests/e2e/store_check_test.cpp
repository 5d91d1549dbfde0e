// nimbra-local check: damage on the server's disk is found and named, a repair moves it aside so
// that clients see the objects missing rather than wrong, and a sound store (even one being
// written to) is reported clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/nimbra_local.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vireo/cask.hpp"
#include "vireo/errors.hpp"
#include "vireo/session.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;

// Contents and their XXH128 digests, computed with xxh128sum.
const std::string A40K(40000, 'a');
const std::string B50K(50000, 'b');
const std::string C60K(60000, 'c');
const std::string D100(100, 'd');
constexpr const char* A40K_HASH = "551651223096942ab6d0dfcf3892cfb2";
constexpr const char* B50K_HASH = "58fe3c49def2f6f47b8b662214145345";
constexpr const char* C60K_HASH = "1b292a2d2af788c3cc899f8dc062a96f";
constexpr const char* D100_HASH = "35cabf2680f09eebb08bcb175e9d99e0";
constexpr const char* EMPTY_HASH = "99aa06d3014798d86001c324468d497f";

std::string data_key(const char* hash) { return std::string("root/Data/") + hash + ".xxh128"; }

vireo::CaskClient local_client() {
  return vireo::CaskClient(
      std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"}));
}

ProcessResult check(const fs::path& data, bool repair = false) {
  std::vector<std::string> argv{NIMBRA_LOCAL_BIN, "check", "--data-dir", data.string()};
  if (repair) argv.push_back("--repair");
  return run_process(argv);
}

// The server's file holding exactly `bytes`.
fs::path file_holding(const fs::path& data, const std::string& bytes) {
  for (const auto& entry : fs::directory_iterator(data / "nimbra-local" / "objects"))
    if (entry.file_size() == bytes.size() && read_text(entry.path()) == bytes) return entry.path();
  ADD_FAILURE() << "no stored file holds the " << bytes.size() << " bytes";
  return {};
}

// Every path under `dir` with its size and modification time: what a read-only check must leave.
std::map<std::string, std::pair<std::uintmax_t, long long>> listing(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, long long>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    entries[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return entries;
}

// The line of `output` that mentions `needle` (empty when none does).
std::string line_with(const std::string& output, const std::string& needle) {
  std::size_t at = output.find(needle);
  if (at == std::string::npos) return "";
  std::size_t begin = output.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return output.substr(begin, output.find('\n', at) - begin);
}

std::string error_code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vireo::RequestError& error) {
    return error.code();
  }
  return "none";
}

TEST(store_check, finds_damage_names_it_and_a_repair_leaves_clients_seeing_it_missing) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "data";
  NimbraLocal server(data);
  const std::string bucket = server.admin()["bucket"];
  auto client = local_client();
  const std::string manifest(70000, 'm');
  client.put_object(bucket, data_key(A40K_HASH), {.data = A40K});
  client.put_object(bucket, data_key(B50K_HASH), {.data = B50K});
  client.put_object(bucket, data_key(C60K_HASH), {.data = C60K});
  client.put_object(bucket, data_key(D100_HASH), {.data = D100});  // kept in the index
  client.put_object(bucket, "root/Manifests/m", {.data = manifest});
  const std::string upload = client.create_multipart_upload(bucket, "root/multi");
  std::vector<vireo::CompletedPart> parts;
  for (int n = 1; n <= 2; ++n)
    parts.push_back({n, client.upload_part(bucket, "root/multi", upload, n,
                                           {.data = std::string(5 << 20, char('0' + n))})});
  client.complete_multipart_upload(bucket, "root/multi", upload, parts);

  // A sound store, read beside its running server.
  auto clean = check(data);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("checked 6 objects and 0 parts (10705860 bytes): 0 problems"),
            std::string::npos)
      << clean.out;
  // A repair does not run beside the server.
  auto refused = check(data, true);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("stop it"), std::string::npos) << refused.err;
  // Content under another content's key (its ETag agrees with the bytes). The server refuses to
  // store one, so the index is damaged to make one: a plain object renamed.
  EXPECT_EQ(error_code_of([&] { client.put_object(bucket, data_key(EMPTY_HASH), {.data = D100}); }),
            "BadDigest");
  client.put_object(bucket, "root/mistaken", {.data = D100});
  server.stop();
  {
    sqlite3* index = nullptr;
    ASSERT_EQ(sqlite3_open((data / "nimbra-local" / "nimbra.db").c_str(), &index), SQLITE_OK);
    const std::string rename =
        "UPDATE objects SET key='" + data_key(EMPTY_HASH) + "' WHERE key='root/mistaken'";
    EXPECT_EQ(sqlite3_exec(index, rename.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(index), 1);
    sqlite3_close(index);
  }

  // The damage: a byte flipped, a file cut short, a file gone, a file nobody named.
  const fs::path flipped = file_holding(data, B50K);
  {
    std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1234);
    file.put('B');
  }
  fs::resize_file(file_holding(data, C60K), 1000);
  fs::remove(file_holding(data, manifest));
  {
    // The server refuses a content-addressed object of the wrong size before sending a byte.
    server.start();
    vireo::CaskClient once(
        std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"}),
        {.max_attempts = 1});
    EXPECT_EQ(error_code_of([&] { once.get_object_bytes(bucket, data_key(C60K_HASH)); }),
              "InternalError");
    EXPECT_EQ(once.get_object_bytes(bucket, data_key(A40K_HASH)), A40K);
    server.stop();
  }
  write_text(data / "nimbra-local" / "objects" / "stray", "left behind");

  const auto before = listing(data);
  auto found = check(data);
  EXPECT_EQ(found.status, 1) << found.out << found.err;
  // Nothing changed, nothing created.
  EXPECT_EQ(listing(data), before);
  const auto flipped_line = line_with(found.out, data_key(B50K_HASH));
  EXPECT_NE(flipped_line.find("not to the hash in its key"), std::string::npos) << found.out;
  EXPECT_NE(flipped_line.find("does not match its ETag"), std::string::npos) << found.out;
  EXPECT_NE(
      line_with(found.out, data_key(C60K_HASH)).find("holds 1000 bytes, the index says 60000"),
      std::string::npos)
      << found.out;
  EXPECT_NE(line_with(found.out, "root/Manifests/m").find("is missing"), std::string::npos)
      << found.out;
  const auto mistaken = line_with(found.out, data_key(EMPTY_HASH));
  EXPECT_NE(mistaken.find(std::string("hashes to ") + D100_HASH + ", not to the hash in its key"),
            std::string::npos)
      << found.out;
  EXPECT_EQ(mistaken.find("ETag"), std::string::npos) << mistaken;
  EXPECT_NE(line_with(found.out, "objects/stray").find("no index row names it"), std::string::npos)
      << found.out;
  for (const auto& sound : {data_key(A40K_HASH), data_key(D100_HASH), std::string("root/multi")})
    EXPECT_EQ(line_with(found.out, sound), "") << found.out;
  EXPECT_NE(
      found.out.find("checked 7 objects and 0 parts (10575960 bytes): 5 problems, 0 repaired"),
      std::string::npos)
      << found.out;

  auto repaired = check(data, true);
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find(": 5 problems, 5 repaired"), std::string::npos) << repaired.out;
  // Moved aside, not deleted: the damaged bytes and the stray file are kept.
  const fs::path quarantine = data / "nimbra-local" / "quarantine";
  EXPECT_EQ(read_text(quarantine / "objects" / flipped.filename()).size(), B50K.size());
  EXPECT_EQ(read_text(quarantine / "objects" / "stray"), "left behind");
  EXPECT_FALSE(fs::exists(flipped));

  server.start();
  auto reader = local_client();
  for (const auto& gone : {data_key(B50K_HASH), data_key(C60K_HASH), data_key(EMPTY_HASH),
                           std::string("root/Manifests/m")}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(error_code_of([&] { reader.get_object_bytes(bucket, gone); }), "NoSuchKey");
  }
  EXPECT_EQ(reader.get_object_bytes(bucket, data_key(A40K_HASH)), A40K);
  EXPECT_EQ(reader.get_object_bytes(bucket, data_key(D100_HASH)), D100);
  EXPECT_EQ(reader.get_object_bytes(bucket, "root/multi"),
            std::string(5 << 20, '1') + std::string(5 << 20, '2'));
  // The server does not sweep the quarantine away when it starts.
  EXPECT_TRUE(fs::exists(quarantine / "objects" / "stray"));
  server.stop();

  // Repaired is clean, and a second repair finds nothing to do.
  for (bool repair : {false, true}) {
    auto again = check(data, repair);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("checked 3 objects and 0 parts"), std::string::npos) << again.out;
  }
}

// An empty object is kept in the index as zero bytes (not as no bytes, which would send readers
// and the check to a file that does not exist).
TEST(store_check, an_empty_object_is_zero_bytes_kept_in_the_index) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "data";
  NimbraLocal server(data);
  const std::string bucket = server.admin()["bucket"];
  auto client = local_client();
  client.put_object(bucket, data_key(EMPTY_HASH), {.data = ""});
  EXPECT_EQ(client.get_object_bytes(bucket, data_key(EMPTY_HASH)), "");
  auto clean = check(data);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

TEST(store_check, parts_of_unfinished_uploads_are_checked_too) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "data";
  NimbraLocal server(data);
  const std::string bucket = server.admin()["bucket"];
  auto client = local_client();
  const std::string upload = client.create_multipart_upload(bucket, "pending");
  const std::string part(6 << 20, 'p');
  const std::string etag = client.upload_part(bucket, "pending", upload, 1, {.data = part});
  server.stop();
  const fs::path upload_dir = data / "nimbra-local" / "parts" / upload;
  ASSERT_EQ(std::distance(fs::directory_iterator(upload_dir), fs::directory_iterator{}), 1);
  const fs::path file = fs::directory_iterator(upload_dir)->path();
  {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(5 << 20);
    stream.put('q');
  }
  auto found = check(data);
  EXPECT_EQ(found.status, 1) << found.out << found.err;
  EXPECT_NE(line_with(found.out, "part 1 of upload " + upload).find("does not match its ETag"),
            std::string::npos)
      << found.out;
  auto repaired = check(data, true);
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_TRUE(
      fs::exists(data / "nimbra-local" / "quarantine" / "parts" / upload / file.filename()));
  server.start();
  // The part is gone: completing with it is refused rather than assembling bad bytes.
  auto reader = local_client();
  EXPECT_EQ(error_code_of([&] {
              reader.complete_multipart_upload(bucket, "pending", upload, {{1, etag}});
            }),
            "InvalidPart");
}

// A quarantine that leads out of the data directory (a link, or a link inside it) or is no folder
// stops the repair before anything moves: nothing is written outside, the bad file stays where
// it was, and the status is not 0.
TEST(store_check, a_repair_refuses_a_quarantine_that_is_a_link_or_no_folder) {
  ScopedHome home;
  TempDir dir, outside;
  const fs::path data = dir / "data";
  { NimbraLocal server(data); }
  const fs::path state = data / "nimbra-local";
  const fs::path stray = state / "objects" / "stray";
  write_text(stray, "not named by the index");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(outside.path(), state / "quarantine"); },
       "nimbra-local/quarantine is a symbolic link"},
      {"a link inside it",
       [&] {
         fs::create_directory(state / "quarantine");
         fs::create_directory_symlink(outside.path(), state / "quarantine" / "objects");
       },
       "nimbra-local/quarantine/objects is a symbolic link"},
      {"a file", [&] { write_text(state / "quarantine", "x"); },
       "nimbra-local/quarantine is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto repaired = check(data, true);
    EXPECT_NE(repaired.status, 0);
    EXPECT_NE(repaired.err.find(c.expected), std::string::npos) << repaired.err;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::exists(stray));
    fs::remove_all(state / "quarantine");
  }
  // A quarantine of its own: the repair moves the file aside.
  auto repaired = check(data, true);
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(state / "quarantine" / "objects" / "stray"));
}

TEST(store_check, a_store_being_written_is_reported_clean) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "data";
  NimbraLocal server(data);
  const std::string bucket = server.admin()["bucket"];
  constexpr int KEYS = 16;
  auto body = [](int i) { return std::string(512 << 10, static_cast<char>('a' + i)); };
  {
    auto client = local_client();
    for (int i = 0; i < KEYS; ++i)
      client.put_object(bucket, "root/k" + std::to_string(i), {.data = body(i)});
  }
  // Objects replaced while the check reads them: the files it was told of go away under it, new
  // ones appear before their rows.
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    auto client = local_client();
    for (int i = 0; !done; ++i) {
      client.put_object(bucket, "root/k" + std::to_string(i % KEYS), {.data = body(i % KEYS)});
      client.put_object(bucket, data_key(D100_HASH), {.data = D100});
      ++writes;
    }
  });
  while (writes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int round = 0; round < 3; ++round) {
    auto result = check(data);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  done = true;
  writer.join();
}

TEST(store_check, a_repair_and_a_server_never_share_the_data_directory) {
  ScopedHome home;
  TempDir dir;
  const fs::path data = dir / "data";
  NimbraLocal server(data);
  server.stop();
  // What a repair holds while it works.
  const int marker = ::open((data / "nimbra-local" / ".nimbra-local").c_str(), O_RDWR);
  ASSERT_GE(marker, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(marker, F_OFD_SETLK, &lock), 0);
  auto serve = run_process({NIMBRA_LOCAL_BIN, "serve", "--data-dir", data.string()});
  EXPECT_EQ(serve.status, 1);
  EXPECT_NE(serve.err.find("a repair"), std::string::npos) << serve.err;
  auto reading = check(data);
  EXPECT_EQ(reading.status, 2);
  EXPECT_NE(reading.err.find("a repair is working"), std::string::npos) << reading.err;
  ::close(marker);
  EXPECT_EQ(check(data).status, 0);
}

TEST(store_check, refuses_what_is_not_a_data_directory) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"check"}, "--data-dir"},
      {{"check", "--data-dir", (dir / "empty").string()}, "holds no nimbra-local data"},
      {{"check", "--data-dir", (dir / "missing").string()}, "holds no nimbra-local data"},
      {{"check", "--data-dir", (dir / "empty").string(), "--repair", "--fix"}, "--fix"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv{NIMBRA_LOCAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

}  // namespace
}  // namespace veldra::testing
