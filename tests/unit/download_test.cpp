/*
 * Tests the download engine against an in-memory object store. The cases cover how manifest
 * entries are split into worker partitions, how copy names and path containment are decided, how
 * free space is checked, and how download_files, SingleManifestDownloader and
 * download_files_from_manifests place files under each conflict policy. The Bucket helper stores
 * content under "root/Data/<hash>.xxh128", so each manifest entry is fetched by its hash. A wrong
 * or missing object fails only its own file, and the run then ends with DownloadIncompleteError.
 * Other cases cover cancellation through the progress callback and the command's token, the
 * manifest cache, merging manifests, moving roots, and POSIX group and mode changes.
 */
#include "job_attachments/download.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "job_attachments/asset_manifests/hash.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

namespace fs = std::filesystem;
using veldra::testing::read_text;
using veldra::testing::ScopedEnv;
using veldra::testing::ScopedHome;
using veldra::testing::TempDir;
using veldra::testing::write_text;

// An in-memory bucket that counts reads; every object is reached through the base class's
// piecewise streamed read.
class MemoryStore : public ObjectStore {
 public:
  // Object bodies by key; every override below takes the mutex before touching this map, since
  // partitions read from worker threads.
  std::map<std::string, std::string> objects;
  // Counts every get call, including those for absent keys; it is atomic, so tests can read it
  // without the mutex.
  std::atomic<int> reads{0};
  std::mutex mutex;

  std::string put(const std::string& key, std::string_view data, const PutOptions&) override {
    std::lock_guard lock(mutex);
    objects[key] = std::string(data);
    return "";
  }
  // The upload calls throw logic_error, so a test that reaches them fails loudly.
  std::string put_file(const std::string&, const FileSlice&, const PutOptions&) override {
    throw std::logic_error("unused");
  }
  std::string create_multipart(const std::string&) override { throw std::logic_error("unused"); }
  std::string upload_part(const std::string&, const std::string&, int, const FileSlice&,
                          const TransferOptions&) override {
    throw std::logic_error("unused");
  }
  std::string complete_multipart(const std::string&, const std::string&,
                                 const std::vector<CompletedPart>&, bool) override {
    throw std::logic_error("unused");
  }
  void abort_multipart(const std::string&, const std::string&) override {}
  // Listing always yields an empty page.
  ListPage list(const std::string&, int, const std::optional<std::string>&) override { return {}; }
  // head reports only the key and size, and an absent key gives the same 404 NOT_FOUND error as
  // get.
  ObjectInfo head(const std::string& key) override {
    std::lock_guard lock(mutex);
    auto it = objects.find(key);
    if (it == objects.end())
      throw ObjectStoreError(ObjectStoreErrorKind::NOT_FOUND, "NoSuchKey", "NoSuchKey", 404);
    return {.key = key, .size = it->second.size()};
  }
  std::string get(const std::string& key, const std::optional<ByteRange>& range) override {
    // The count rises before the lookup, so a miss counts too.
    ++reads;
    std::lock_guard lock(mutex);
    auto it = objects.find(key);
    if (it == objects.end())
      throw ObjectStoreError(ObjectStoreErrorKind::NOT_FOUND, "NoSuchKey", "NoSuchKey", 404);
    // Without a range the whole body comes back.
    if (!range) return it->second;
    // A range that starts at or past the end yields an empty string.
    if (range->first >= it->second.size()) return "";
    // The range is inclusive at both ends: first 2 and last 4 on "abcdef" give "cde", and substr
    // clips a last that lies past the end.
    return it->second.substr(range->first, range->last - range->first + 1);
  }
  std::string presign_get(const std::string&, std::chrono::seconds) override { return ""; }
};

// Partitioning looks only at path and size, so the hash and time are left empty and zero.
ManifestPath entry(std::string path, std::int64_t size) {
  return {.path = std::move(path), .hash = "", .size = size, .mtime = 0};
}

// Reduces partitions to their path names, for comparing the whole structure at once.
std::vector<std::vector<std::string>> names(const std::vector<std::vector<ManifestPath>>& parts) {
  std::vector<std::vector<std::string>> out;
  for (const auto& part : parts) {
    out.emplace_back();
    for (const auto& e : part) out.back().push_back(e.path);
  }
  return out;
}

// Three partitions for 25 files; with equal sizes the lightest-first choice rotates f0, f1, f2, f3
// and so on, giving 9, 8 and 8.
TEST(balanced_partition, twenty_five_equal_files_spread_nine_eight_eight) {
  std::vector<ManifestPath> files;
  for (int i = 0; i < 25; ++i) files.push_back(entry("f" + std::to_string(i), 10));
  auto parts = balanced_partition(files);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 9u);
  EXPECT_EQ(parts[1].size(), 8u);
  EXPECT_EQ(parts[2].size(), 8u);
  // Round robin over equal totals: f0, f3, f6 ... in the first partition.
  EXPECT_EQ(parts[0][1].path, "f3");
}

// The 100-byte file goes first into one partition. The 1-byte files then fill the other, which
// stays lighter, until it holds ten. A full partition leaves the heap, so an eleventh small file
// (s10) must join the big one.
TEST(balanced_partition, the_large_file_shares_with_the_fewest) {
  struct Case {
    int small_files;
    std::vector<std::vector<std::string>> expected;
  };
  // Builds the names s<from> through s<to>, both ends included.
  auto ones = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("s" + std::to_string(i));
    return out;
  };
  std::vector<std::string> big_and_one = {"big", "s10"};
  std::vector<Case> cases = {
      // Twelve files: the 100-byte file and one 1-byte file; ten 1-byte files.
      {11, {{"big", "s10"}, ones(0, 9)}},
      // Eleven files: the 100-byte file alone, the ten 1-byte files together.
      {10, {{"big"}, ones(0, 9)}},
  };
  for (const auto& c : cases) {
    std::vector<ManifestPath> files;
    for (int i = 0; i < c.small_files; ++i) files.push_back(entry("s" + std::to_string(i), 1));
    files.push_back(entry("big", 100));
    auto parts = balanced_partition(files);
    EXPECT_EQ(names(parts), c.expected) << c.small_files << " small files";
    // balanced_partition sorts the caller's vector in place, largest first.
    EXPECT_EQ(files.front().path, "big");  // the caller's sequence is sorted, largest first
  }
}

TEST(balanced_partition, limits_and_empty_input) {
  std::vector<ManifestPath> none;
  // An empty input gives no partitions at all.
  EXPECT_TRUE(balanced_partition(none).empty());
  std::vector<ManifestPath> files;
  // The sizes 1 + (i*37 % 11) range from 1 to 11, so the weights differ.
  for (int i = 0; i < 25; ++i) files.push_back(entry("f" + std::to_string(i), 1 + i * 37 % 11));
  auto parts = balanced_partition(files);
  ASSERT_EQ(parts.size(), 3u);
  std::size_t total = 0;
  for (const auto& part : parts) {
    // Whatever the weights, no partition exceeds ten entries, and the sizes add up to all 25.
    EXPECT_LE(part.size(), 10u);
    total += part.size();
  }
  EXPECT_EQ(total, 25u);
  // A full partition leaves the heap; the next lightest with room takes the entry.
  std::vector<ManifestPath> four = {entry("a", 1), entry("b", 1), entry("big", 10), entry("c", 1)};
  // With a limit of two, big takes one partition; a and b fill the other, so it leaves the heap
  // and c must join big despite its weight of 10.
  EXPECT_EQ(names(balanced_partition(four, 2)),
            (std::vector<std::vector<std::string>>{{"big", "c"}, {"a", "b"}}));
}

// For a taken name, " (1)" goes before the last extension; a leading dot does not start an
// extension, so ".hidden" and "..x" get the suffix at the end.
TEST(download_file, copy_names_keep_the_last_extension) {
  TempDir dir;
  struct Case {
    std::vector<std::string> present;
    std::string target, expected;
  };
  // When "a (1).txt" is also taken, the next candidate is built from it, giving "a (1) (1).txt"; a
  // free name comes back unchanged.
  std::vector<Case> cases = {
      {{"a.txt"}, "a.txt", "a (1).txt"},
      {{"a.txt", "a (1).txt"}, "a.txt", "a (1) (1).txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".hidden"}, ".hidden", ".hidden (1)"},
      {{"..x"}, "..x", "..x (1)"},
      {{"..x.txt"}, "..x.txt", "..x (1).txt"},
      {{}, "fresh.txt", "fresh.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path sub = dir / std::to_string(n++);
    fs::create_directories(sub);
    for (const auto& name : c.present) write_text(sub / name, "x");
    EXPECT_EQ(_next_free_copy_name(sub / c.target), sub / c.expected) << c.target;
  }
  // A directory of that name is not a conflict.
  fs::create_directories(dir / "d" / "sub.txt");
  // A directory at the name counts as free, so the name comes back unchanged.
  EXPECT_EQ(_next_free_copy_name(dir / "d" / "sub.txt"), dir / "d" / "sub.txt");
}

TEST(containment, refuses_paths_that_leave_the_root) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir / "root";
  fs::create_directories(root / "inner");
  // A link inside the root that points outside it, to show that links are followed.
  fs::create_symlink(outside.path(), root / "out");
  // A link that stays inside the root, which is allowed.
  fs::create_symlink(root / "inner", root / "in");
  struct Case {
    std::string path;
    bool allowed;
  };
  // A ".." is refused even when the result stays inside; absolute and empty paths are refused; and
  // paths through "out" leave the root via the link.
  std::vector<Case> cases = {
      {"a.txt", true},
      {"inner/b/c.txt", true},
      {"in/through_a_link_inside.txt", true},
      {"../x", false},
      {"inner/../../x", false},
      {"inner/../a.txt", false},  // a ".." never appears in a sound manifest
      {"/etc/passwd", false},
      {"out/escaped.txt", false},
      {"out", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(_ensure_paths_within_directory(root.string(), {c.path})) << c.path;
    } else {
      try {
        // The bad path sits between a good one and another bad one, so the message must name this
        // one, the first to fail.
        _ensure_paths_within_directory(root.string(), {"fine.txt", c.path, "../later"});
        ADD_FAILURE() << c.path << " was allowed";
      } catch (const PathOutsideDirectoryError& error) {
        // The first offending path in the given order.
        EXPECT_EQ(std::string(error.what()),
                  "The provided path is not under the root directory: " + c.path);
      }
    }
  }
  try {
    // The root must be absolute; a relative one is refused with invalid_argument.
    _ensure_paths_within_directory("relative/dir", {"a.txt"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "The provided root path is not an absolute path: relative/dir");
  }
}

TEST(storage_check, names_the_shortfall_in_gib) {
  EngineContext context;
  // Every root reports 1536 MiB, that is 1.5 GiB, of free space.
  context.free_space = [](const std::string&) -> std::uint64_t { return 1536ull << 20; };
  // Needing exactly the free amount passes.
  EXPECT_NO_THROW(_check_available_storage({{"/r", 1536ll << 20}}, context));
  try {
    // Sizes for one root add up: two 1 GiB entries need 2 GiB on /r, more than its 1.5. The
    // message prints GiB values with the label GB and ends with a space.
    _check_available_storage({{"/ok", 1}, {"/r", 1ll << 30}, {"/r", 1ll << 30}}, context);
    ADD_FAILURE();
  } catch (const AssetSyncInsufficientStorage& error) {
    EXPECT_EQ(std::string(error.what()),
              "Insufficient storage space for download. 2.00 GB required, but 1.50 GB "
              "available. ");
  }
  // With no free-space function the engine asks the file system itself, and a path that does not
  // exist gives the OS error text.
  context.free_space = nullptr;
  try {
    _check_available_storage({{"/no/such/root/anywhere", 1}}, context);
    ADD_FAILURE();
  } catch (const AssetSyncError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unable to check disk space for /no/such/root/anywhere: No such file or directory");
  }
}

// A bucket with files under "root/Data" and the manifest entries that describe them.
struct Bucket {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Files are stored under "<rootPrefix>/Data", which is where run looks for them.
  ProjectSettings settings{.caskBucketName = "b", .rootPrefix = "root", .projectId = "p"};
  EngineContext context;
  std::vector<ManifestPath> entries;

  // Stores the content under its hash and appends the matching entry. The returned reference
  // points into entries and stays valid only until the next add, whose push_back may reallocate.
  // The default mtime is in microseconds: the OVERWRITE check reads it back as 1'700'000'000
  // seconds and 123'456'000 nanoseconds.
  ManifestPath& add(const std::string& path, const std::string& content,
                    std::int64_t mtime = 1'700'000'000'123'456) {
    const std::string hash = hash_data(content);
    store->objects["root/Data/" + hash + ".xxh128"] = content;
    entries.push_back({.path = path,
                       .hash = hash,
                       .size = static_cast<std::int64_t>(content.size()),
                       .mtime = mtime});
    return entries.back();
  }
  // Downloads every entry into dest and returns the paths actually written.
  std::vector<std::string> run(const fs::path& dest, FileConflictResolution resolution,
                               ProgressTracker* tracker = nullptr) {
    return download_files(context, entries, HashAlgorithm::XXH128, dest.string(), settings, store,
                          tracker, resolution);
  }
};

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Lists regular files only, sorted; directories and dangling links are left out, since
  // is_regular_file follows links.
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) out.push_back(fs::relative(item.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class engine : public ::testing::Test {
 protected:
  ScopedHome home_;
  // Every engine test runs with this variable set to "true", in its own home and destination.
  ScopedEnv opt_out_{"VELDRA_MGMT_OPT_OUT", "true"};
  TempDir dest_;
};

TEST_F(engine, conflict_policies) {
  Bucket bucket;
  bucket.add("a.txt", "new a");
  bucket.add("sub/b.txt", "new b");
  write_text(dest_ / "a.txt", "old a");

  // SKIP: the existing file stays as it is, the other arrives; the store is read once.
  ProgressTracker skip(ProgressStatus::DOWNLOAD_IN_PROGRESS, 2, 10);
  // The tracker collects the skipped and processed counts for the run.
  auto written = bucket.run(dest_.path(), FileConflictResolution::SKIP, &skip);
  EXPECT_EQ(read_text(dest_ / "a.txt"), "old a");
  EXPECT_EQ(read_text(dest_ / "sub/b.txt"), "new b");
  // Written paths are canonical absolute paths, and a skipped file is not among them.
  EXPECT_EQ(written, std::vector<std::string>{fs::canonical(dest_ / "sub/b.txt").string()});
  EXPECT_EQ(skip.skipped_files, 1);
  // skipped_bytes is the entry's size, 5 for "new a".
  EXPECT_EQ(skip.skipped_bytes, 5);
  EXPECT_EQ(skip.processed_files, 1);

  // CREATE_COPY twice: "a (1).txt", then "a (1) (1).txt".
  bucket.run(dest_.path(), FileConflictResolution::CREATE_COPY);
  bucket.run(dest_.path(), FileConflictResolution::CREATE_COPY);
  // Both files conflict on these passes, since sub/b.txt arrived earlier, so each gains one copy
  // per run.
  EXPECT_EQ(tree(dest_.path()),
            (std::vector<std::string>{"a (1) (1).txt", "a (1).txt", "a.txt", "sub/b (1) (1).txt",
                                      "sub/b (1).txt", "sub/b.txt"}));
  EXPECT_EQ(read_text(dest_ / "a (1) (1).txt"), "new a");

  // OVERWRITE replaces the file and gives it the manifest's time.
  bucket.run(dest_.path(), FileConflictResolution::OVERWRITE);
  struct stat info {};
  ASSERT_EQ(::stat((dest_ / "a.txt").c_str(), &info), 0);
  // The entry's 1'700'000'000'123'456 microseconds become 1'700'000'000 seconds and 123'456'000
  // nanoseconds.
  EXPECT_EQ(info.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123'456'000);
  // The access time is set to the same value.
  EXPECT_EQ(info.st_atim.tv_sec, 1'700'000'000);
  EXPECT_EQ(read_text(dest_ / "a.txt"), "new a");

  // No choice made: a file that conflicts cannot be placed.
  EXPECT_THROW(bucket.run(dest_.path(), FileConflictResolution::NOT_SELECTED),
               std::invalid_argument);
}

TEST_F(engine, wrong_bytes_never_reach_the_target_and_the_run_names_them) {
  Bucket bucket;
  bucket.add("good.txt", "good");
  auto& bad = bucket.add("dir/bad.txt", "expected content");
  // Replacing the stored body keeps the key, so the download fetches bytes that do not match the
  // hash.
  bucket.store->objects["root/Data/" + bad.hash + ".xxh128"] = "tampered content";
  auto& missing = bucket.add("gone.txt", "gone");
  // With the object removed, that read fails with the store's 404.
  bucket.store->objects.erase("root/Data/" + missing.hash + ".xxh128");
  try {
    bucket.run(dest_.path(), FileConflictResolution::CREATE_COPY);
    ADD_FAILURE() << "the run succeeded";
  } catch (const DownloadIncompleteError& error) {
    std::vector<std::string> failed;
    for (const auto& f : error.failed_files) failed.push_back(f.path);
    // The failures are sorted because partitions finish in no fixed order.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"dir/bad.txt", "gone.txt"}));
    EXPECT_NE(std::string(error.what()).find("dir/bad.txt: The object root/Data/"),
              std::string::npos)
        << error.what();
    // The missing object's error carries the store's 404 status.
    EXPECT_NE(std::string(error.what()).find("HTTP Status Code: 404"), std::string::npos);
  }
  // The good file arrived; nothing else, not even a temporary file, is left.
  EXPECT_EQ(tree(dest_.path()), std::vector<std::string>{"good.txt"});
}

// A worker reads the small files of its partition CASK_DOWNLOAD_MAX_CONCURRENCY at a time in
// one batch: 12 files make two partitions of 6, each read as 5 and 1.
TEST_F(engine, partitions_read_their_files_in_batches) {
  // Records the size of each batch handed to get_to_sinks; the lock guards the vector because
  // workers call this concurrently.
  struct BatchCountingStore : MemoryStore {
    std::vector<std::size_t> batches;
    std::vector<BatchResult> get_to_sinks(const std::vector<GetItem>& items) override {
      {
        std::lock_guard lock(mutex);
        batches.push_back(items.size());
      }
      // Passes the batch on to the base class, so the files are still read and written.
      return ObjectStore::get_to_sinks(items);
    }
  };
  auto store = std::make_shared<BatchCountingStore>();
  Bucket bucket;
  bucket.store = store;
  for (int i = 0; i < 12; ++i) bucket.add("f" + std::to_string(i), "content " + std::to_string(i));
  EXPECT_EQ(bucket.run(dest_.path(), FileConflictResolution::CREATE_COPY).size(), 12u);
  // Sorted because the two partitions' batches interleave in no fixed order.
  std::sort(store->batches.begin(), store->batches.end());
  EXPECT_EQ(store->batches, (std::vector<std::size_t>{1, 1, 5, 5}));
  EXPECT_EQ(read_text(dest_ / "f11"), "content 11");
}

// What stands at a file's name and is not a regular file is no conflict to resolve: the file
// fails (OVERWRITE replaces a link, not a directory) and the others arrive.
TEST_F(engine, a_directory_or_a_dangling_link_in_the_way_fails_that_file) {
  struct Case {
    FileConflictResolution policy;
    std::vector<std::string> failed;
    std::vector<std::string> arrived;
  };
  for (const auto& c :
       std::vector<Case>{{FileConflictResolution::SKIP, {"a.txt", "c.txt"}, {"b.txt"}},
                         {FileConflictResolution::CREATE_COPY, {"a.txt", "c.txt"}, {"b.txt"}},
                         {FileConflictResolution::OVERWRITE, {"a.txt"}, {"b.txt", "c.txt"}}}) {
    SCOPED_TRACE(to_string(c.policy));
    TempDir dest;
    // A directory with contents sits at a.txt, so a simple replace cannot remove it.
    fs::create_directories(dest / "a.txt" / "inside");
    // A dangling link at c.txt: the name exists, though no file stands behind it.
    fs::create_symlink("nowhere", dest / "c.txt");
    Bucket bucket;
    bucket.add("a.txt", "a");
    bucket.add("b.txt", "b");
    bucket.add("c.txt", "c");
    try {
      bucket.run(dest.path(), c.policy);
      ADD_FAILURE() << "the run succeeded";
    } catch (const DownloadIncompleteError& error) {
      std::map<std::string, std::string> failed;
      // Keyed by path, so the names come out sorted and each reason can be looked up.
      for (const auto& f : error.failed_files) failed[f.path] = f.reason;
      std::vector<std::string> names;
      for (const auto& [path, reason] : failed) names.push_back(path);
      EXPECT_EQ(names, c.failed);
      // The directory fails under every policy, with the OS error "Is a directory".
      EXPECT_NE(failed["a.txt"].find("Is a directory"), std::string::npos) << failed["a.txt"];
      if (failed.count("c.txt")) {
        // Only SKIP and CREATE_COPY fail on the link, with "File exists".
        EXPECT_NE(failed["c.txt"].find("File exists"), std::string::npos) << failed["c.txt"];
      }
    }
    EXPECT_EQ(tree(dest.path()), c.arrived);
    // Each file that arrived holds the first letter of its name: "b.txt" holds "b".
    for (const auto& name : c.arrived) EXPECT_EQ(read_text(dest / name), name.substr(0, 1));
    // The directory and its contents are left as they were.
    EXPECT_TRUE(fs::is_directory(dest / "a.txt" / "inside"));
  }
}

TEST_F(engine, cancellation_reports_the_files_done) {
  // Two partitions, the 100-byte file alone and ten 1-byte files, one after the other.
  Bucket bucket;
  // One 100-byte entry and ten 1-byte entries holding 'a' through 'j'.
  bucket.add("big", std::string(100, 'b'));
  for (int i = 0; i < 10; ++i) bucket.add("s" + std::to_string(i), std::string(1, 'a' + i));
  // With a single worker the partitions run one after another, so a cancel after the first stops
  // the second before it starts.
  bucket.context.download_max_workers = [] { return 1; };
  // The 110-byte manifest is stored so that SingleManifestDownloader can fetch it by key.
  bucket.store->objects["m/manifest"] =
      AssetManifest(HashAlgorithm::XXH128, bucket.entries, 110).encode();
  SingleManifestDownloader downloader(bucket.context, bucket.settings, "m/manifest",
                                      dest_.path().string(), bucket.store);
  int reports = 0;
  try {
    // The first report comes when the first partition is counted: stop there.
    downloader.download(FileConflictResolution::CREATE_COPY, [&](const ProgressReportMetadata&) {
      ++reports;
      // Returning false from the progress callback asks for cancellation.
      return false;
    });
    ADD_FAILURE();
  } catch (const AssetSyncCancelledError& error) {
    // Only the big file arrived before the stop.
    EXPECT_EQ(std::string(error.what()),
              "Download cancelled. (Downloaded 1 file before cancellation.)");
  }
  // No further report follows the one that cancelled.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(tree(dest_.path()), std::vector<std::string>{"big"});
}

// The command's token stops a run between reads: what arrived whole takes its name, the rest is
// never started, and the run ends with the caller's cancellation error.
TEST_F(engine, the_commands_token_stops_the_run) {
  struct CancellingStore : MemoryStore {
    CancelToken* token = nullptr;
    std::string get(const std::string& key, const std::optional<ByteRange>& range) override {
      // Read 0 is the manifest: the cancel comes while the second file arrives.
      if (reads.load() == 2) token->cancel("stopped by the user");
      // The cancel is raised before this read goes on, so the read itself still returns its bytes.
      return MemoryStore::get(key, range);
    }
  };
  Bucket bucket;
  auto store = std::make_shared<CancellingStore>();
  CancelToken command;
  store->token = &command;
  bucket.store = store;
  bucket.add("first", "aaa");  // partitions put the largest first
  bucket.add("second", "bb");
  bucket.add("third", "c");
  // The manifest totals 3 + 2 + 1 = 6 bytes.
  store->objects["m/manifest"] = AssetManifest(HashAlgorithm::XXH128, bucket.entries, 6).encode();
  // The engine watches the same token that the store cancels.
  bucket.context.cancel = &command;
  SingleManifestDownloader downloader(bucket.context, bucket.settings, "m/manifest",
                                      dest_.path().string(), bucket.store);
  try {
    downloader.download();
    ADD_FAILURE();
  } catch (const AssetSyncCancelledError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Download cancelled. (Downloaded 0 files before cancellation.)");
  }
  // Only "first", finished before the cancel, remains, and "second" leaves no partial file.
  EXPECT_EQ(tree(dest_.path()), std::vector<std::string>{"first"});
}

// A retry (SKIP) needs room only for the files it will bring; files arrive with the modes the
// umask leaves.
TEST_F(engine, a_retry_asks_room_only_for_what_is_missing_and_files_follow_the_umask) {
  Bucket bucket;
  // The local present.bin has the same bytes, so SKIP leaves it and needs room only for the
  // 1000-byte missing.bin.
  bucket.add("present.bin", std::string(4000, 'p'));
  bucket.add("missing.bin", std::string(1000, 'm'));
  bucket.store->objects["m/manifest"] =
      AssetManifest(HashAlgorithm::XXH128, bucket.entries, 5000).encode();
  write_text(dest_ / "present.bin", std::string(4000, 'p'));
  // Reports 2000 bytes free, enough for 1000 but not for 5000.
  bucket.context.free_space = [](const std::string&) -> std::uint64_t { return 2000; };
  // Under umask 002 the new file ends up with mode 0664, which the check below expects.
  const mode_t previous = ::umask(002);
  {
    SingleManifestDownloader downloader(bucket.context, bucket.settings, "m/manifest",
                                        dest_.path().string(), bucket.store);
    EXPECT_NO_THROW(downloader.download(FileConflictResolution::SKIP));
  }
  struct stat info {};
  ASSERT_EQ(::stat((dest_ / "missing.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  // Overwriting everything needs room for everything.
  SingleManifestDownloader again(bucket.context, bucket.settings, "m/manifest",
                                 dest_.path().string(), bucket.store);
  // OVERWRITE counts both files, 5000 bytes, against the 2000 free.
  EXPECT_THROW(again.download(FileConflictResolution::OVERWRITE), AssetSyncInsufficientStorage);
  ::umask(previous);
}

TEST_F(engine, manifests_come_from_the_cache_the_second_time) {
  MemoryStore store;
  AssetManifest manifest(HashAlgorithm::XXH128,
                         {{.path = "x", .hash = hash_data("x"), .size = 1, .mtime = 5}}, 1);
  store.objects["m/k"] = manifest.encode();
  TempDir cache;
  EngineContext context;
  // The cache lives in its own temporary directory, where the second call finds the first call's
  // copy.
  context.cache_dir = cache.path();
  std::vector<std::string> timed;
  // Records each timed step's name and still runs the step.
  context.record_latency = [&](std::string_view name, const std::function<void()>& step) {
    timed.emplace_back(name);
    step();
  };
  EXPECT_EQ(get_manifest_from_cask("m/k", "b", store, context), manifest);
  // The first call reads the manifest from the store once.
  EXPECT_EQ(store.reads.load(), 1);
  EXPECT_EQ(get_manifest_from_cask("m/k", "b", store, context), manifest);
  // The second call is served from the cache, so the store's count stays at one.
  EXPECT_EQ(store.reads.load(), 1);
  // Both calls are timed, whether cached or not.
  EXPECT_EQ(timed, (std::vector<std::string>{"get_manifest_from_cask", "get_manifest_from_cask"}));
  try {
    // An absent key surfaces as the client error naming the bucket, the key and the 404.
    get_manifest_from_cask("m/absent", "bkt", store, context);
    ADD_FAILURE();
  } catch (const JobAttachmentsCaskClientError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Error downloading binary file in bucket 'bkt', Target key or prefix: 'm/absent', "
              "HTTP Status Code: 404, Not found. Please check your bucket name and object key, "
              "and ensure that they exist in the Nimbra account. NoSuchKey");
  }
}

TEST_F(engine, several_manifests_into_their_roots_with_copies_and_permissions) {
  Bucket bucket;
  bucket.add("a.txt", "one");
  bucket.add("d/b.txt", "two");
  const fs::path first = dest_ / "first", second = dest_ / "second";
  fs::create_directories(first);
  write_text(first / "a.txt", "local");
  // The local file starts at mode 0600, so the check below can show it was not touched.
  fs::permissions(first / "a.txt", fs::perms(0600));
  // The test's effective group, which the process can give to its own files.
  const group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  AssetManifest manifest(HashAlgorithm::XXH128, bucket.entries, 6);
  int reports = 0;
  // The same manifest goes into two roots. dir_mode and file_mode name bits to add, along with the
  // group. The callback always returns true, so the run never cancels.
  auto summary = download_files_from_manifests(
      bucket.context, "b", {{first.string(), manifest}, {second.string(), manifest}}, "root/Data",
      PosixFileSystemPermissionSettings{
          .os_group = mine->gr_name, .dir_mode = 0070, .file_mode = 0060},
      bucket.store, [&](const ProgressReportMetadata&) { return ++reports > 0; });
  // Two files in each of the two roots.
  EXPECT_EQ(summary.total_files, 4);
  EXPECT_EQ(summary.processed_files, 4);
  // Counts per root are keyed by the root path string.
  EXPECT_EQ(summary.file_counts_by_root_directory[first.string()], 2);
  EXPECT_EQ(read_text(first / "a.txt"), "local");  // never replaced: a copy beside it
  EXPECT_EQ(read_text(first / "a (1).txt"), "one");
  EXPECT_EQ(read_text(second / "d/b.txt"), "two");
  struct stat info {};
  ::stat((second / "d/b.txt").c_str(), &info);
  // The downloaded file and its directory gain the group bits that were asked for.
  EXPECT_EQ(info.st_mode & 0060, 0060u);
  ::stat((second / "d").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0070, 0070u);
  ::stat((first / "a.txt").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0600u);  // only what was downloaded is changed
  EXPECT_GT(reports, 0);
}

TEST(merge_asset_manifests, later_entries_replace_earlier_in_place) {
  // No manifests give no result.
  EXPECT_FALSE(merge_asset_manifests({}).has_value());
  AssetManifest first(HashAlgorithm::XXH128, {{"a", "h1", 1, 1}, {"b", "h2", 2, 1}}, 3);
  AssetManifest second(HashAlgorithm::XXH128, {{"c", "h3", 4, 1}, {"a", "h4", 10, 2}}, 14);
  EXPECT_EQ(*merge_asset_manifests({first}), first);
  // The second manifest's "a" replaces the first's entry at its original place, and "c" is
  // appended.
  auto merged = *merge_asset_manifests({first, second});
  EXPECT_EQ(merged.paths,
            (std::vector<ManifestPath>{{"a", "h4", 10, 2}, {"b", "h2", 2, 1}, {"c", "h3", 4, 1}}));
  // The total is recomputed from the merged entries: 10 + 2 + 4 = 16.
  EXPECT_EQ(merged.totalSize, 16);
}

TEST_F(engine, set_root_path_renames_or_merges_with_prefixed_collisions) {
  auto store = std::make_shared<MemoryStore>();
  store->objects["m/one"] =
      AssetManifest(HashAlgorithm::XXH128, {{"a.txt", "h", 1, 1}, {"b.txt", "h", 1, 1}}, 2)
          .encode();
  // A default context; the manifest at m/one is read from the store into root "/old".
  SingleManifestDownloader d({}, {.caskBucketName = "b", .rootPrefix = "r"}, "m/one", "/old",
                             store);
  ManifestPathGroup two;
  // A second root whose a.txt collides with the first root's a.txt.
  two.add_manifest_to_group(AssetManifest(HashAlgorithm::XXH128, {{"a.txt", "g", 1, 1}}, 1));
  d.objects_by_root.emplace_back("/keep", two);
  // A root that is not present is refused.
  EXPECT_THROW(d.set_root_path("/none", "/x"), std::invalid_argument);
  // The new path is normalized: "/moved/../new/" becomes "/new".
  d.set_root_path("/old", "/moved/../new/");
  EXPECT_EQ(d.objects_by_root[0].first, "/new");  // renamed in place, order kept
  // Moving onto an existing root merges the two into one entry.
  d.set_root_path("/new", "/keep");
  ASSERT_EQ(d.objects_by_root.size(), 1u);
  // The colliding a.txt from the moved root takes the prefix "_new_" here, while b.txt keeps its
  // name.
  EXPECT_EQ(d.get_object_paths_by_root()["/keep"],
            (std::vector<std::string>{"_new_a.txt", "a.txt", "b.txt"}));
}

TEST(file_permissions, adds_bits_and_group_to_files_and_their_directories) {
  TempDir dir;
  const std::string root = (dir / "root").string();
  fs::create_directories(dir / "root/a");
  for (auto name : {"root/a/1.txt", "root/a/2.txt", "root/x.txt"}) write_text(dir / name, "x");
  // All files and both directories start private, so every added bit shows.
  for (auto name : {"root/a/1.txt", "root/a/2.txt", "root/x.txt"})
    fs::permissions(dir / name, fs::perms(0600));
  fs::permissions(dir / "root/a", fs::perms(0700));
  fs::permissions(dir / "root", fs::perms(0700));
  const group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  PosixFileSystemPermissionSettings settings{
      .os_user = "", .os_group = mine->gr_name, .dir_mode = 0050, .file_mode = 0040};
  auto mode = [&](const char* name) {
    struct stat info {};
    ::stat((dir / name).c_str(), &info);
    return info.st_mode & 07777;
  };
  // An empty list changes nothing.
  _set_fs_group({}, root, settings);  // nothing, not even the root
  EXPECT_EQ(mode("root"), 0700u);
  // Listed files gain 0040 (0600 to 0640), and each directory from their parents up to the root
  // gains 0050 (0700 to 0750); the unlisted 2.txt keeps 0600.
  _set_fs_group({(dir / "root/a/1.txt").string(), (dir / "root/x.txt").string()}, root, settings);
  EXPECT_EQ(mode("root/a/1.txt"), 0640u);
  EXPECT_EQ(mode("root/x.txt"), 0640u);
  EXPECT_EQ(mode("root/a/2.txt"), 0600u);
  EXPECT_EQ(mode("root/a"), 0750u);
  EXPECT_EQ(mode("root"), 0750u);
  try {
    // A relative file path is refused as outside the root, and the message names both the path and
    // the root.
    _set_fs_group({"root/x.txt"}, root, settings);
    ADD_FAILURE();
  } catch (const PathOutsideDirectoryError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The provided path 'root/x.txt' is not under the root directory: " + root);
  }
  // Windows settings passed to the POSIX group call are refused.
  EXPECT_THROW(_set_fs_group({}, root, WindowsFileSystemPermissionSettings{}),
               std::invalid_argument);
  // The Windows permission call fails with system_error on this platform.
  EXPECT_THROW(_change_permission_for_windows(root, "u", WindowsPermissionEnum::READ),
               std::system_error);
}

}  // namespace
}  // namespace veldra::job_attachments
