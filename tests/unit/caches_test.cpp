/*
 * Exercises the job-attachment SQLite caches through ScopedCache wrappers opened over a temporary
 * directory. A small sqlite3 helper reads and edits the same files directly, outside the cache
 * classes, so schemas, row counts and stored values can be checked. The tests cover new tables
 * created beside older versioned ones, one row per key, and age limits judged by an injectable
 * clock. They also cover read-ahead through preload with batched puts, warnings on bad timestamps,
 * construction and open failures, a corrupt file that turns the cache off, and concurrent writers.
 * Each test makes its own TempDir, and several close a ScopedCache in an inner block before the
 * same file is opened again.
 */
#include "job_attachments/caches/caches.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/logging.hpp"
#include "job_attachments/exceptions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

using veldra::testing::LogCapture;
using veldra::testing::TempDir;

// Runs SQL straight against a cache file, outside the cache objects.
std::vector<std::string> query(const std::filesystem::path& file, const std::string& sql) {
  // sqlite3_open creates the file when it is absent, which is how the first test plants an
  // older-version database before any cache has opened that directory.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::vector<std::string> rows;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        // Each result row becomes its columns joined by '|', with SQL NULL written as the text
        // NULL; for example the row ('/old', 'aa', '1') becomes "/old|aa|1", the form the
        // assertions compare against.
        std::string row;
        for (int i = 0; i < columns; ++i)
          row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        // The void* is the rows vector passed as exec's fourth argument; returning 0 lets
        // sqlite3_exec go on to the next row.
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// A hashesV1 table holding a row must survive the hash cache opening the file: the cache adds
// hashesV2 beside it, does not answer lookups from the old row, and leaves that row intact.
TEST(caches, tables_are_created_exactly_and_beside_older_versions) {
  TempDir dir;
  // A file written by an older version of the hash cache.
  query(dir / "hash_cache.db",
        "CREATE TABLE hashesV1(file_path text primary key, file_hash text, last_modified_time "
        "timestamp);"
        "INSERT INTO hashesV1 VALUES('/old', 'aa', '1');");
  {
    // The inner block ends this ScopedCache before the other caches open in the same directory and
    // before the schema queries read the file.
    ScopedCache<HashCache> hashes(dir.path());
    EXPECT_EQ(hashes->get_entry("/old", HashAlgorithm::XXH128), std::nullopt);
  }
  // Each cache type has its own file name in the shared directory, as the expected table below
  // lists, so all four can be open together.
  ScopedCache<CaskCheckCache> check(dir.path());
  ScopedCache<CaskHashCache> etags(dir.path());
  ScopedCache<CaskObjectCache> objects(dir.path());
  ScopedCache<CaskPresignedURLCache> urls(dir.path());
  // The sqlite_master text is compared verbatim, so any change to a column name, type word or
  // constraint in a CREATE statement fails here; ordering by name puts hashesV1 before hashesV2.
  struct Expected {
    const char* file;
    std::vector<std::string> tables;
  } expected[] = {
      {"hash_cache.db",
       {"CREATE TABLE hashesV1(file_path text primary key, file_hash text, last_modified_time "
        "timestamp)",
        "CREATE TABLE hashesV2(file_path text primary key, hash_algorithm text secondary key, "
        "file_hash text, last_modified_time timestamp)"}},
      {"cask_check_cache.db",
       {"CREATE TABLE caskcheckV1(cask_key text primary key, last_seen_time timestamp)"}},
      {"cask_hash_cache.db",
       {"CREATE TABLE cask_hashesV1(bucket text, key text, etag text, file_hash text, size "
        "integer, PRIMARY KEY (bucket, key))"}},
      {"cask_object_cache.db",
       {"CREATE TABLE caskobjectV1(cask_key text primary key, object text)"}},
      {"cask_presigned_url_cache.db",
       {"CREATE TABLE caskpresignedURLV1(cask_key text primary key, url text, generated_time "
        "text)"}},
  };
  for (const auto& e : expected)
    EXPECT_EQ(query(dir / e.file, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name"),
              e.tables)
        << e.file;
  // The old row is checked last, after every cache has opened, to show that creating the V2 table
  // neither dropped nor rewrote the V1 table.
  EXPECT_EQ(query(dir / "hash_cache.db", "SELECT * FROM hashesV1"),
            std::vector<std::string>{"/old|aa|1"});
}

// A hit returns the whole stored entry and another path misses; the lookup also matches on
// algorithm, so editing the stored algorithm to md5 behind the cache makes the XXH128 lookup miss.
TEST(caches, hash_cache_keeps_one_row_per_path) {
  TempDir dir;
  ScopedCache<HashCache> cache(dir.path());
  HashCacheEntry entry{"/data/a.bin", HashAlgorithm::XXH128, "0123", "2024-01-01 00:00:00"};
  cache->put_entry(entry);
  EXPECT_EQ(cache->get_entry("/data/a.bin", HashAlgorithm::XXH128), entry);
  EXPECT_EQ(cache->get_entry("/data/b.bin", HashAlgorithm::XXH128), std::nullopt);

  // A row written under another algorithm misses, and the next put replaces it.
  query(cache->cache_path(), "UPDATE hashesV2 SET hash_algorithm='md5'");
  EXPECT_EQ(cache->get_entry("/data/a.bin", HashAlgorithm::XXH128), std::nullopt);
  entry.file_hash = "4567";
  cache->put_entry(entry);
  EXPECT_EQ(cache->get_entry("/data/a.bin", HashAlgorithm::XXH128), entry);
  // A count of 1 after puts under two algorithms shows the row is keyed on file_path alone, as in
  // the hashesV2 schema of the first test.
  EXPECT_EQ(query(cache->cache_path(), "SELECT count(*) FROM hashesV2"),
            std::vector<std::string>{"1"});
  // Values are bound, never spliced into the SQL.
  HashCacheEntry quoted{"/it's'; DROP TABLE hashesV2; --", HashAlgorithm::XXH128, "h", "t"};
  // The path holds quotes, a semicolon and a comment marker; spliced into SQL it would break the
  // statement, so an exact round-trip shows the values are passed as parameters.
  cache->put_entry(quoted);
  EXPECT_EQ(cache->get_entry(quoted.file_path, HashAlgorithm::XXH128), quoted);
}

// Age is the clock minus the stored seconds-since-epoch text, and a row hits only while its age is
// under 30 days (2 592 000 s). So 29 days 23 hours and 30 days less a millisecond hit, exactly 30
// days misses, and a time 5 s ahead, a negative age, still hits.
TEST(caches, check_cache_counts_whole_days) {
  TempDir dir;
  ScopedCache<CaskCheckCache> cache(dir.path());
  // A fixed clock lets each case store now minus its age, so the boundary is exact instead of
  // racing the wall clock.
  double now = 1'700'000'000.0;
  cache->set_clock([&] { return now; });
  const double day = 86400;
  struct Case {
    double age;
    bool hit;
  } cases[] = {{0, true},         {29 * day + 23 * 3600, true}, {30 * day - 0.001, true},
               {30 * day, false}, {400 * day, false},           {-5, true}};
  for (const auto& c : cases) {
    // Six decimals keep the millisecond case distinct; each put to the same key replaces the
    // previous case's row, so a lookup sees only its own case.
    cache->put_entry({"bucket/key", fmt::format("{:.6f}", now - c.age)});
    EXPECT_EQ(cache->get_entry("bucket/key").has_value(), c.hit) << c.age;
  }
}

// Read-ahead and held-back puts answer exactly as row-by-row lookups and writes would.
TEST(caches, preloaded_and_batched_lookups_match_the_file) {
  TempDir dir;
  double now = 1'700'000'000.0;
  const double day = 86400;
  {
    // The seed cache uses no custom clock and ends before the checked cache opens, so the three
    // rows are in the file when preload reads it.
    ScopedCache<CaskCheckCache> seed(dir.path());
    seed->put_entry({"b/fresh", fmt::format("{:.6f}", now - day)});
    seed->put_entry({"b/old", fmt::format("{:.6f}", now - 31 * day)});
    seed->put_entry({"b/outside", fmt::format("{:.6f}", now)});
  }
  ScopedCache<CaskCheckCache> check(dir.path());
  check->set_clock([&] { return now; });
  // With a batch of two rows, the b/absent put is held back and the b/old put fills the batch and
  // writes both. The count of 4 is the three seeded keys plus b/absent, with b/old replaced rather
  // than duplicated.
  check->set_batch_rows(2);
  // b/absent is not in the file, so it is read ahead as missing; b/outside is left out of the list
  // to show that keys not read ahead still go to the file.
  check->preload({"b/fresh", "b/old", "b/absent"});
  EXPECT_TRUE(check->get_entry("b/fresh"));
  EXPECT_FALSE(check->get_entry("b/old"));     // expired rows read ahead still miss
  EXPECT_FALSE(check->get_entry("b/absent"));  // read ahead as missing
  EXPECT_TRUE(check->get_entry("b/outside"));  // not read ahead: asked of the file
  // Puts of keys read ahead are seen whether they are still held back or already written.
  check->put_entry({"b/absent", fmt::format("{:.6f}", now)});
  EXPECT_TRUE(check->get_entry("b/absent"));
  check->put_entry({"b/old", fmt::format("{:.6f}", now)});  // fills the batch: written
  EXPECT_TRUE(check->get_entry("b/old"));
  EXPECT_EQ(query(dir / "cask_check_cache.db", "SELECT count(*) FROM caskcheckV1"),
            std::vector<std::string>{"4"});
  // b/fresh was seeded one day back, so moving the clock on 30 days makes it 31 days old and the
  // lookup misses although it was read ahead as fresh.
  now += 30 * day;  // expiry is judged at the lookup, not at the read-ahead
  EXPECT_FALSE(check->get_entry("b/fresh"));

  // The hash cache's preload takes a path prefix instead of a key list, and with a batch of one
  // row each put is written at once, which the direct file query confirms.
  ScopedCache<HashCache> hashes(dir.path());
  hashes->put_entry({"/r/a", HashAlgorithm::XXH128, "aa", "t1"});
  hashes->set_batch_rows(1);
  hashes->preload("/r/");
  // The put made before set_batch_rows and preload reaches the file and is then found through the
  // "/r/" prefix read-ahead.
  EXPECT_EQ(hashes->get_entry("/r/a", HashAlgorithm::XXH128)->file_hash, "aa");
  hashes->put_entry({"/r/a", HashAlgorithm::XXH128, "bb", "t2"});  // written at once
  EXPECT_EQ(hashes->get_entry("/r/a", HashAlgorithm::XXH128)->file_hash, "bb");
  EXPECT_EQ(query(dir / "hash_cache.db", "SELECT file_hash FROM hashesV2"),
            std::vector<std::string>{"bb"});
}

// URLs hit while younger than 180 seconds and miss at exactly 180, with 179.999 just under the
// limit; the time is written with fmt's default float formatting rather than fixed decimals.
TEST(caches, presigned_urls_live_strictly_under_three_minutes) {
  TempDir dir;
  ScopedCache<CaskPresignedURLCache> cache(dir.path());
  double now = 1'700'000'000.0;
  cache->set_clock([&] { return now; });
  for (auto [age, hit] :
       {std::pair{179.0, true}, std::pair{179.999, true}, std::pair{180.0, false}}) {
    cache->put_entry({"b/k", "https://example.invalid/u", fmt::format("{}", now - age)});
    EXPECT_EQ(cache->get_entry("b/k").has_value(), hit) << age;
  }
}

// Timestamps such as "yesterday" and "nan" make the lookup miss and log a warning naming the key.
// The row itself stays in the file (count 1), and a later put with a valid time makes the same key
// hit again.
TEST(caches, invalid_timestamps_warn_and_miss_until_replaced) {
  TempDir dir;
  LogCapture log;
  ScopedCache<CaskCheckCache> check(dir.path());
  ScopedCache<CaskPresignedURLCache> urls(dir.path());
  check->put_entry({"b/k", "yesterday"});
  urls->put_entry({"b/u", "https://x.invalid", "nan"});
  EXPECT_EQ(check->get_entry("b/k"), std::nullopt);
  EXPECT_EQ(urls->get_entry("b/u"), std::nullopt);
  EXPECT_NE(log.text().find("Timestamp for Cask key b/k is not valid. Ignoring."),
            std::string::npos);
  EXPECT_NE(log.text().find("Timestamp for Cask key b/u is not valid. Ignoring."),
            std::string::npos);
  EXPECT_EQ(query(check->cache_path(), "SELECT count(*) FROM caskcheckV1"),
            std::vector<std::string>{"1"});
  // This cache was given no set_clock, so the age is judged against system_wall_clock() and a put
  // at the current wall time is within the limit.
  check->put_entry({"b/k", fmt::format("{}", system_wall_clock())});
  EXPECT_TRUE(check->get_entry("b/k"));
}

// The Cask hash cache keys rows on bucket and key, and the etag must also match for a hit. A put
// with a new etag replaces the row (count stays 1), after which the old etag misses. The 5 000 000
// 000 size is past the 32-bit range, checking that the integer column round-trips.
TEST(caches, entity_tags_and_objects) {
  TempDir dir;
  ScopedCache<CaskHashCache> etags(dir.path());
  CaskHashCacheEntry entry{"bucket", "key", "etag-1", "hash-1", 5'000'000'000};
  etags->put_entry(entry);
  EXPECT_EQ(etags->get_entry("bucket", "key", "etag-1"), entry);
  EXPECT_EQ(etags->get_entry("bucket", "key", "etag-2"), std::nullopt);
  etags->put_entry({"bucket", "key", "etag-2", "hash-2", 7});
  EXPECT_EQ(etags->get_entry("bucket", "key", "etag-1"), std::nullopt);
  EXPECT_EQ(query(etags->cache_path(), "SELECT count(*) FROM cask_hashesV1"),
            std::vector<std::string>{"1"});

  ScopedCache<CaskObjectCache> objects(dir.path());
  objects->set_clock([] { return 4e9; });  // far in the future: objects never expire
  objects->put_entry({"root/Manifests/x_input", R"({"a":1})"});
  // The stored object text comes back unchanged, quotes and braces included, even with the clock
  // at 4e9 seconds.
  EXPECT_EQ(objects->get_entry("root/Manifests/x_input")->object, R"({"a":1})");
}

// Each failure is a JobAttachmentsError with an exact message: an empty constructor string, no
// HOME to derive a default directory, and a cache path that is a directory.
TEST(caches, construction_and_open_failures) {
  TempDir dir;
  EXPECT_THROW(
      {
        try {
          CacheDB("", "t", "CREATE TABLE t(x)", dir.path());
        } catch (const JobAttachmentsError& e) {
          EXPECT_STREQ(e.what(), "Constructor strings for CacheDB cannot be empty.");
          throw;
        }
      },
      JobAttachmentsError);
  {
    // ScopedEnv with nullopt unsets HOME for the block, so the parameterless HashCache has nowhere
    // to put its default file and throws from the constructor.
    veldra::testing::ScopedEnv no_home("HOME", std::nullopt);
    try {
      HashCache cache;
      ADD_FAILURE();
    } catch (const JobAttachmentsError& e) {
      EXPECT_STREQ(e.what(),
                   "No default cache path found. Please provide a directory for hash_cache.");
    }
  }
  {
    veldra::testing::ScopedEnv home("HOME", dir.path().string());
    HashCache cache;
    // With HOME set, the default file lies at HOME/.veldra-mgmt/job_attachments/hash_cache.db.
    EXPECT_EQ(cache.cache_path(), dir / ".veldra-mgmt" / "job_attachments" / "hash_cache.db");
  }
  // A directory with the cache file's name blocks the open: constructing the cache still succeeds,
  // and the error surfaces at enter() with a message beginning with the file path.
  std::filesystem::create_directories(dir / "hash_cache.db");
  HashCache blocked(dir.path());
  try {
    blocked.enter();
    ADD_FAILURE();
  } catch (const JobAttachmentsError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not access cache file in " +
                                                  (dir / "hash_cache.db").string()))
        << e.what();
  }
}

TEST(caches, a_corrupt_file_is_reported_once_and_skipped) {
  TempDir dir;
  // 4096 'x' bytes do not form a SQLite database, so the cache reports enabled() false, the put
  // leaves nothing to find, and the get misses.
  veldra::testing::write_text(dir / "hash_cache.db", std::string(4096, 'x'));
  LogCapture log;
  ScopedCache<HashCache> cache(dir.path());
  EXPECT_FALSE(cache->enabled());
  cache->put_entry({"/a", HashAlgorithm::XXH128, "h", "t"});
  EXPECT_EQ(cache->get_entry("/a", HashAlgorithm::XXH128), std::nullopt);
  auto text = log.text();
  auto first = text.find("cannot be used");
  ASSERT_NE(first, std::string::npos) << text;
  // A search starting just past the first match finds no second report, although both a put and a
  // get ran on the disabled cache.
  EXPECT_EQ(text.find("cannot be used", first + 1), std::string::npos);
  // The corrupt file is left byte-for-byte as it was, not replaced by a fresh database.
  EXPECT_EQ(veldra::testing::read_text(dir / "hash_cache.db"), std::string(4096, 'x'));
}

// Two forked processes each write and read back 300 entries while four threads share one cache
// object in the parent. Every writer uses distinct paths, so the final count must be 6 × 300 =
// 1800, and any write lost to file locking shows as a shortfall.
TEST(caches, threads_and_processes_share_a_file_without_losing_writes) {
  TempDir dir;
  constexpr int PER_WRITER = 300;
  auto entry = [](const std::string& who, int i) {
    return HashCacheEntry{fmt::format("/{}/{}", who, i), HashAlgorithm::XXH128,
                          fmt::format("{:032x}", i), "t"};
  };
  std::vector<pid_t> children;
  for (const char* who : {"p1", "p2"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's exit code is 2 if a just-written entry cannot be read back, 1 if the cache
    // turned itself off, and 0 otherwise; _exit skips atexit handlers and the test framework's
    // teardown in the child.
    if (pid == 0) {
      ScopedCache<HashCache> cache(dir.path());
      for (int i = 0; i < PER_WRITER; ++i) {
        cache->put_entry(entry(who, i));
        if (!cache->get_entry(entry(who, i).file_path, HashAlgorithm::XXH128)) _exit(2);
      }
      _exit(cache->enabled() ? 0 : 1);
    }
    children.push_back(pid);
  }
  {
    ScopedCache<HashCache> shared(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < PER_WRITER; ++i) shared->put_entry(entry("t" + std::to_string(t), i));
      });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(shared->enabled());
  }
  // Children are reaped only after the threads have joined, and each must have exited normally
  // with status 0.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(query(dir / "hash_cache.db", "SELECT count(*) FROM hashesV2"),
            std::vector<std::string>{std::to_string(6 * PER_WRITER)});
}

}  // namespace
}  // namespace veldra::job_attachments
