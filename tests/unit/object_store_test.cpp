// The object store under the Cask service: atomic writes, checked writes, multipart objects
// kept as their parts, readers that outlive a replacement, and what survives a crash.
#include "nimbra_local/object_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace nimbra_local {
namespace {

using veldra::testing::TempDir;
namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

std::size_t file_count(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// A store in a fresh state directory; `reopen` simulates a restart on the same files.
struct StoreFixture {
  explicit StoreFixture(Durability durability = Durability::NONE) : durability(durability) {
    open();
  }
  void open() {
    store.reset();
    db = std::make_unique<Database>((dir / "nimbra.db").string(), durability != Durability::NONE);
    store = std::make_unique<ObjectStore>(dir.path(), *db, durability);
    store->create_bucket("b");
  }
  std::string put(const std::string& key, const std::string& bytes, bool if_none_match = false) {
    IncomingBody body(*store);
    // Pieces of odd sizes, as a socket delivers them.
    for (std::size_t at = 0; at < bytes.size(); at += 4093)
      if (!body.write(bytes.data() + at, std::min<std::size_t>(4093, bytes.size() - at))) break;
    return store->commit("b", key, body, if_none_match, {{"m", "v"}});
  }
  std::string part(const std::string& upload, const std::string& key, int number,
                   const std::string& bytes) {
    IncomingBody body(*store);
    body.write(bytes.data(), bytes.size());
    return store->put_part(upload, "b", key, number, body);
  }
  std::string read(const std::string& key, std::uint64_t first = 0,
                   std::uint64_t length = UINT64_MAX) {
    auto [object, reader] = store->open("b", key);
    length = std::min(length, object.size - first);
    std::string out(length, '\0');
    for (std::uint64_t done = 0; done < length;) {
      long long n = reader->read(out.data() + done, std::min<std::uint64_t>(length - done, 777777),
                                 first + done);
      if (n <= 0) throw std::runtime_error("short read");
      done += static_cast<std::uint64_t>(n);
    }
    return out;
  }
  Durability durability;
  TempDir dir;
  std::unique_ptr<Database> db;
  std::unique_ptr<ObjectStore> store;
};

int status_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CaskError& error) {
    return error.status;
  }
  return 200;
}

TEST(object_store, utf8_check_accepts_text_and_refuses_malformed_sequences) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain/key.bin", true},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;

  StoreFixture fixture;
  EXPECT_EQ(status_of([&] { fixture.put("bad\xC0\xAF", "x"); }), 400);
  EXPECT_EQ(status_of([&] { fixture.store->create_upload("b", "bad\xFF"); }), 400);
  fixture.put("good", "x");
  EXPECT_EQ(status_of([&] { fixture.store->copy("b", "good", "b", "bad\xED\xA0\x80"); }), 400);
  // Nothing of the refused writes is left, and listings stay readable.
  EXPECT_EQ(fixture.store->list("b", "", "", 1000).size(), 1u);
  EXPECT_TRUE(fs::is_empty(fixture.dir / "tmp"));
}

TEST(object_store, a_prefix_lists_exactly_its_keys_in_order_and_pages_after_a_key) {
  StoreFixture fixture;
  // Neighbours on both sides of each prefix's range: "a/" ends before "a0", and the multi-byte
  // key sorts by its bytes.
  for (const char* key : {"a", "a.", "a/", "a/x", "a/y/z", "a0", "b", "%", "_x", "caf\xC3\xA9/1"})
    fixture.put(key, "x");
  auto keys = [&](const std::string& prefix, const std::string& after = "", int max = 1000) {
    std::vector<std::string> found;
    for (const auto& object : fixture.store->list("b", prefix, after, max))
      found.push_back(object.key);
    return found;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys("a/"), (Keys{"a/", "a/x", "a/y/z"}));
  EXPECT_EQ(keys("a"), (Keys{"a", "a.", "a/", "a/x", "a/y/z", "a0"}));
  EXPECT_EQ(keys("a/", "a/x"), (Keys{"a/y/z"}));
  EXPECT_EQ(keys("a/", "", 2), (Keys{"a/", "a/x"}));
  EXPECT_EQ(keys("%"), (Keys{"%"}));
  EXPECT_EQ(keys("_"), (Keys{"_x"}));
  EXPECT_EQ(keys("caf\xC3"), (Keys{"caf\xC3\xA9/1"}));
  EXPECT_EQ(keys("a/x/"), Keys{});
  EXPECT_EQ(keys("").size(), 10u);
}

TEST(object_store, conditional_writes_and_replacement_keep_one_file_per_object) {
  StoreFixture fixture;
  const std::string first = fixture.put("k", pattern(3 << 20, 1));
  EXPECT_EQ(status_of([&] { fixture.put("k", "other", true); }), 412);
  EXPECT_EQ(fixture.read("k"), pattern(3 << 20, 1));
  EXPECT_EQ(first, fixture.store->head("b", "k")->etag);
  fixture.put("k", "second");
  EXPECT_EQ(fixture.read("k"), "second");
  // The replaced file is gone; the small object lives in the index.
  EXPECT_EQ(file_count(fixture.dir / "objects"), 0u);
  fixture.put("k", pattern(INLINE_LIMIT + 1, 1));
  EXPECT_EQ(file_count(fixture.dir / "objects"), 1u);
  EXPECT_TRUE(fs::is_empty(fixture.dir / "tmp"));
}

TEST(object_store, a_reader_keeps_reading_the_object_it_opened_after_a_replacement) {
  StoreFixture fixture;
  const std::string old_bytes = pattern(2 << 20, 2);
  fixture.put("k", old_bytes);
  auto [object, reader] = fixture.store->open("b", "k");
  fixture.put("k", "new");
  std::string out(old_bytes.size(), '\0');
  std::uint64_t done = 0;
  while (done < out.size()) {
    long long n = reader->read(out.data() + done, out.size() - done, done);
    ASSERT_GT(n, 0);
    done += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(out, old_bytes);
  EXPECT_EQ(file_count(fixture.dir / "objects"), 1u);
  reader.reset();
  EXPECT_EQ(file_count(fixture.dir / "objects"), 0u);
  EXPECT_EQ(fixture.read("k"), "new");
}

TEST(object_store, multipart_objects_keep_their_parts_and_read_across_them) {
  StoreFixture fixture;
  const std::string a = pattern(5 << 20, 3), b = pattern(1 << 20, 4), c = pattern(12345, 5);
  const std::string upload = fixture.store->create_upload("b", "mp");
  auto etag_a = fixture.part(upload, "mp", 1, a);
  auto etag_unused = fixture.part(upload, "mp", 2, "not listed");
  auto etag_b = fixture.part(upload, "mp", 3, b);
  auto etag_c = fixture.part(upload, "mp", 4, c);
  // A wrong ETag or order is refused and the upload stays whole.
  EXPECT_EQ(status_of([&] {
              fixture.store->complete_upload(upload, "b", "mp", {{1, etag_a}, {3, etag_c}}, false);
            }),
            400);
  EXPECT_EQ(status_of([&] {
              fixture.store->complete_upload(upload, "b", "mp", {{3, etag_b}, {1, etag_a}}, false);
            }),
            400);
  const std::string etag = fixture.store->complete_upload(
      upload, "b", "mp", {{1, etag_a}, {3, etag_b}, {4, etag_c}}, false);
  EXPECT_TRUE(etag.ends_with("-3\"")) << etag;
  const std::string whole = a + b + c;
  EXPECT_EQ(fixture.store->head("b", "mp")->size, whole.size());
  EXPECT_EQ(fixture.read("mp"), whole);
  // Ranges that start inside one part and end in another.
  EXPECT_EQ(fixture.read("mp", a.size() - 10, 20), whole.substr(a.size() - 10, 20));
  EXPECT_EQ(fixture.read("mp", a.size() + b.size() - 1, 2),
            whole.substr(a.size() + b.size() - 1, 2));
  EXPECT_EQ(fixture.read("mp", whole.size() - 1), whole.substr(whole.size() - 1));
  // The unlisted part is gone; a copy is a plain object with the same bytes.
  EXPECT_EQ(file_count(fixture.dir / "parts"), 3u);
  EXPECT_EQ(status_of([&] { fixture.store->abort_upload(upload, "b", "mp"); }), 404);
  fixture.store->copy("b", "mp", "b", "copied");
  EXPECT_EQ(fixture.read("copied"), whole);
  // Replacing the multipart object removes its parts and their directory.
  fixture.put("mp", "small");
  EXPECT_TRUE(fs::is_empty(fixture.dir / "parts"));
  fixture.open();
  EXPECT_EQ(fixture.read("copied"), whole);
  EXPECT_EQ(fixture.read("mp"), "small");
}

TEST(object_store, small_objects_live_in_the_index_and_behave_as_files_do) {
  StoreFixture fixture;
  struct Case {
    std::string key;
    std::size_t size;
    bool in_a_file;
  } cases[] = {{"empty", 0, false},
               {"small", 100, false},
               {"at-limit", INLINE_LIMIT, false},
               {"past-limit", INLINE_LIMIT + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::size_t files = file_count(fixture.dir / "objects");
    const std::string bytes = pattern(c.size, static_cast<unsigned>(c.size));
    const std::string etag = fixture.put(c.key, bytes);
    EXPECT_EQ(file_count(fixture.dir / "objects"), files + (c.in_a_file ? 1 : 0));
    EXPECT_EQ(fixture.read(c.key), bytes);
    if (c.size > 10) {
      EXPECT_EQ(fixture.read(c.key, 7, 3), bytes.substr(7, 3));
    }
    const auto head = fixture.store->head("b", c.key);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, c.size);
    EXPECT_EQ(head->etag, etag);
    EXPECT_EQ(head->metadata.at("m"), "v");
    // A copy keeps the bytes, the etag and the metadata.
    EXPECT_EQ(fixture.store->copy("b", c.key, "b", c.key + "-copy"), etag);
    EXPECT_EQ(fixture.read(c.key + "-copy"), bytes);
    EXPECT_EQ(fixture.store->head("b", c.key + "-copy")->metadata.at("m"), "v");
    EXPECT_EQ(status_of([&] { fixture.put(c.key, "other", true); }), 412);
  }
  EXPECT_EQ(fixture.store->list("b", "", "", 1000).size(), 8u);
  // Small parts and parts copied from a small object are files, and complete as usual.
  const std::string upload = fixture.store->create_upload("b", "mp");
  const auto etag_1 = fixture.part(upload, "mp", 1, "tiny");
  const auto etag_2 = fixture.store->copy_part(upload, "b", "mp", 2, "b", "small", 10, 19);
  fixture.store->complete_upload(upload, "b", "mp", {{1, etag_1}, {2, etag_2}}, false);
  EXPECT_EQ(fixture.read("mp"), "tiny" + pattern(100, 100).substr(10, 10));
  // Everything survives a restart, and nothing is left in the temporary directory.
  fixture.open();
  for (const auto& c : cases)
    EXPECT_EQ(fixture.read(c.key), pattern(c.size, static_cast<unsigned>(c.size))) << c.key;
  EXPECT_TRUE(fs::is_empty(fixture.dir / "tmp"));
}

// Bodies reach the store in whatever pieces the connection delivers: single bytes, pieces of a
// page, pieces as large as the buffer and larger. The bytes and the etag depend on the content
// alone, on both sides of the inline limit and of the body buffer (64 KiB).
TEST(object_store, a_body_is_stored_the_same_whatever_pieces_it_arrives_in) {
  StoreFixture fixture(Durability::GROUP);
  const std::size_t sizes[] = {INLINE_LIMIT, INLINE_LIMIT + 1, 64 << 10, (64 << 10) + 1,
                               (1 << 20) + 3};
  const std::size_t pieces[] = {1, 4096, 64 << 10, 100'000, SIZE_MAX};
  for (std::size_t size : sizes) {
    const std::string bytes = pattern(size, static_cast<unsigned>(size));
    std::string first_etag;
    for (std::size_t piece : pieces) {
      if (piece == 1 && size > (64 << 10) + 1) continue;
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
      const std::string key = std::to_string(size) + "/" + std::to_string(piece);
      IncomingBody body(*fixture.store);
      for (std::size_t at = 0; at < size; at += std::min(piece, size - at))
        ASSERT_TRUE(body.write(bytes.data() + at, std::min(piece, size - at)));
      const std::string etag = fixture.store->commit("b", key, body, false, {});
      if (first_etag.empty()) first_etag = etag;
      EXPECT_EQ(etag, first_etag);
      EXPECT_EQ(fixture.read(key), bytes);
    }
  }
  fixture.open();
  EXPECT_EQ(fixture.read("65537/4096"), pattern(65537, 65537));
  EXPECT_TRUE(fs::is_empty(fixture.dir / "tmp"));
}

// Writers from many threads share group commits, bodies dropped unfinished among them; every
// answered write is there after a restart.
TEST(object_store, concurrent_writers_share_commits_and_all_answered_writes_stay) {
  StoreFixture fixture(Durability::GROUP);
  constexpr int THREADS = 8, EACH = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        if (i % 10 == 3) {
          IncomingBody dropped(*fixture.store);
          dropped.write("never committed", 15);
        }
        fixture.put(key, pattern(i % 2 ? 4096 : 100'000, static_cast<unsigned>(t * EACH + i)));
      }
    });
  for (auto& thread : threads) thread.join();
  fixture.open();
  EXPECT_EQ(fixture.store->list("b", "", "", 1000).size(), std::size_t{THREADS * EACH});
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < EACH; i += 7)
      EXPECT_EQ(fixture.read(std::to_string(t) + "/" + std::to_string(i)),
                pattern(i % 2 ? 4096 : 100'000, static_cast<unsigned>(t * EACH + i)));
}

// A synced index gathers its log writes in memory until a commit syncs them: a commit larger
// than the gathering, a rolled-back one, and one whose process is killed the moment it returns
// all read back exactly from another connection and after reopening.
TEST(database, a_synced_index_loses_nothing_a_commit_returned) {
  TempDir dir;
  const std::string path = (dir / "index.db").string();
  auto blob = [](int row) { return pattern(4000 + static_cast<std::size_t>(row % 97), row); };
  auto insert = [&](Database& db, int from, int to) {
    db.transaction([&] {
      for (int row = from; row < to; ++row) {
        const std::string bytes = blob(row);
        db.query("INSERT INTO t(k, v) VALUES(?, ?)", {static_cast<long long>(row), SqlBlob{bytes}});
      }
    });
  };
  auto check = [&](Database& db, int rows) {
    auto found = db.query("SELECT k, v FROM t ORDER BY k");
    ASSERT_EQ(found.size(), static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      EXPECT_EQ(Database::integer(found[static_cast<std::size_t>(row)][0]), row);
      EXPECT_EQ(Database::text(found[static_cast<std::size_t>(row)][1]), blob(row)) << row;
    }
  };
  {
    Database writer(path, true), reader(path, true);
    writer.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    insert(writer, 0, 700);  // ~2.8 MiB of log in one commit
    check(reader, 700);
    EXPECT_THROW(writer.transaction([&] {
      insert(writer, 700, 710);
      throw std::runtime_error("undone");
    }),
                 std::runtime_error);
    insert(writer, 700, 705);
    check(reader, 705);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    Database writer(path, true);
    insert(writer, 705, 740);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  Database reopened(path, true);
  check(reopened, 740);
}

// A file-size limit makes the system refuse writes past it, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(object_store, a_refused_write_fails_the_request_and_stores_nothing) {
  StoreFixture fixture;
  const std::string big = pattern(3 << 20, 6);
  fixture.put("source", big);
  const std::string upload = fixture.store->create_upload("b", "mp");
  const std::string etag_1 = fixture.part(upload, "mp", 1, big);
  {
    FileSizeLimit limit(2 << 20);
    EXPECT_EQ(status_of([&] { fixture.put("put", big); }), 507);
    EXPECT_EQ(status_of([&] { fixture.store->copy("b", "source", "b", "copy"); }), 507);
    EXPECT_EQ(status_of([&] {
                fixture.store->copy_part(upload, "b", "mp", 2, "b", "source", 0, big.size() - 1);
              }),
              507);
    EXPECT_EQ(status_of([&] { fixture.part(upload, "mp", 3, big); }), 507);
  }
  for (const char* key : {"put", "copy"}) EXPECT_FALSE(fixture.store->head("b", key)) << key;
  EXPECT_TRUE(fs::is_empty(fixture.dir / "tmp"));
  // The unfinished upload kept its good part and completes with it.
  fixture.store->complete_upload(upload, "b", "mp", {{1, etag_1}}, false);
  EXPECT_EQ(fixture.read("mp"), big);
}

// Runs `work` on a store of its own in a child process, which `work` kills (SIGKILL).
void run_killed(StoreFixture& fixture, const std::function<void(ObjectStore&)>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    Database db((fixture.dir / "nimbra.db").string(), fixture.durability != Durability::NONE);
    ObjectStore store(fixture.dir.path(), db, fixture.durability);
    work(store);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  fixture.open();
}

void kill_self() { ::kill(::getpid(), SIGKILL); }

TEST(object_store, a_kill_during_completion_leaves_the_object_whole_or_absent) {
  for (Durability durability : {Durability::FULL, Durability::GROUP}) {
    SCOPED_TRACE(std::string(durability_name(durability)));
    StoreFixture fixture(durability);
    const std::string a = pattern(3 << 20, 7), b = pattern(777, 8);
    const std::string upload = fixture.store->create_upload("b", "mp");
    const auto etag_a = fixture.part(upload, "mp", 1, a);
    const auto etag_b = fixture.part(upload, "mp", 2, b);
    fixture.put("answered", "acknowledged");

    // Killed after the change was queued and before its index transaction: not visible.
    run_killed(fixture, [&](ObjectStore& store) {
      store.set_before_index_hook(kill_self);
      store.complete_upload(upload, "b", "mp", {{1, etag_a}, {2, etag_b}}, false);
    });
    EXPECT_FALSE(fixture.store->head("b", "mp"));
    EXPECT_EQ(fixture.read("answered"), "acknowledged");

    // Killed right after the answer: whole.
    run_killed(fixture, [&](ObjectStore& store) {
      store.complete_upload(upload, "b", "mp", {{1, etag_a}, {2, etag_b}}, false);
      kill_self();
    });
    EXPECT_EQ(fixture.read("mp"), a + b);

    // A put killed between its data sync and its index change leaves no file behind.
    const std::size_t files = file_count(fixture.dir.path());
    run_killed(fixture, [&](ObjectStore& store) {
      store.set_before_index_hook(kill_self);
      IncomingBody body(store);
      const std::string bytes = pattern(1 << 20, 9);
      body.write(bytes.data(), bytes.size());
      store.commit("b", "lost", body, false, {});
    });
    EXPECT_FALSE(fixture.store->head("b", "lost"));
    EXPECT_EQ(file_count(fixture.dir.path()), files);
  }
}

}  // namespace
}  // namespace nimbra_local

namespace nimbra_local {
namespace {

TEST(object_store, a_first_layout_data_directory_moves_into_its_own_directory) {
  veldra::testing::TempDir dir;
  {
    // The first layout: the index and the object files directly in the data directory.
    Database db((dir / "nimbra.db").string(), false);
    ObjectStore store(dir.path(), db, Durability::NONE);
    store.create_bucket("b");
    IncomingBody body(store);
    const std::string bytes = pattern(INLINE_LIMIT + 1, 10);
    body.write(bytes.data(), bytes.size());
    store.commit("b", "k", body, false, {});
  }
  veldra::testing::write_text(dir / "objects" / "users-own-file", "not the server's");
  const auto state = open_state_directory(dir.path());
  Database db((state / "nimbra.db").string(), false);
  ObjectStore store(state, db, Durability::NONE);
  auto [object, reader] = store.open("b", "k");
  char bytes[4];
  ASSERT_EQ(reader->read(bytes, 4, INLINE_LIMIT - 3), 4);
  EXPECT_EQ(std::string(bytes, 4), pattern(INLINE_LIMIT + 1, 10).substr(INLINE_LIMIT - 3));
  EXPECT_FALSE(std::filesystem::exists(dir / "nimbra.db"));
  EXPECT_EQ(veldra::testing::read_text(dir / "objects" / "users-own-file"), "not the server's");
}

}  // namespace
}  // namespace nimbra_local
