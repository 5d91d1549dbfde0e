// The upload engine without a server: part sizes, settings, the small/large split, grouping,
// hashing and the state monitor's and data worker's loops.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/ini.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"
#include "job_attachments/utils.hpp"
#include "support/temp_dir.hpp"

namespace veldra::testing {
namespace {

namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

// XXH3-128 of no bytes, from the algorithm's reference vectors.
constexpr const char* EMPTY_HASH = "99aa06d3014798d86001c324468d497f";

// The answer of a store that took the bytes a key names: for a content-addressed key, the hash
// in it (as Cask's ETag, the XXH128 of what it stored), else any tag.
std::string etag_for(const std::string& key) {
  // cas_key_hash gives the hash inside a content-addressed key, or an empty view for any other
  // key. That hash comes back quoted, like a real ETag, so the uploader's check of the answer
  // against the key passes. Keys without a hash get the plain tag "etag".
  const auto hash = ja::cas_key_hash(key);
  return hash.empty() ? "etag" : "\"" + std::string(hash) + "\"";
}

// Records what the uploader asks of the store; never reads file bodies.
class RecordingStore : public ja::ObjectStore {
 public:
  // Workers call the store from several threads at once, so every recorder takes the mutex before
  // appending. The answer is etag_for(key), so each write looks as if the store took exactly the
  // bytes the key names.
  std::string put(const std::string& key, std::string_view data, const ja::PutOptions&) override {
    std::lock_guard lock(mutex);
    puts.emplace_back(key, data.size());
    return etag_for(key);
  }
  std::string put_file(const std::string& key, const ja::FileSlice& source,
                       const ja::PutOptions& options) override {
    std::lock_guard lock(mutex);
    // Every single-object file write must be conditional. The batching test depends on this,
    // because a key that already exists answers with 412 rather than being overwritten.
    EXPECT_TRUE(options.if_none_match);
    puts.emplace_back(key, source.length);
    return etag_for(key);
  }
  // One fixed upload id is enough because these tests never run two multipart uploads into a
  // single recorder that tells them apart by id.
  std::string create_multipart(const std::string&) override { return "upload-1"; }
  std::string upload_part(const std::string&, const std::string&, int number,
                          const ja::FileSlice& source, const ja::TransferOptions&) override {
    std::lock_guard lock(mutex);
    // Parts are recorded as (number, length). The split test adds up the lengths to check that the
    // parts cover the whole file.
    parts.emplace_back(number, source.length);
    return "etag-" + std::to_string(number);
  }
  std::string complete_multipart(const std::string& key, const std::string&,
                                 const std::vector<ja::CompletedPart>& completed,
                                 bool if_none_match) override {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(if_none_match);
    // The completed list must arrive sorted and numbered 1, 2, 3 and so on. Parts that finish out
    // of order have to be put back in order before completing.
    for (std::size_t i = 0; i < completed.size(); ++i)
      EXPECT_EQ(completed[i].part_number, static_cast<int>(i + 1));
    completes.push_back(key);
    return etag_for(key);
  }
  void abort_multipart(const std::string&, const std::string&) override {}
  // An empty page means the uploader's listings find no key in the bucket, so every file in the
  // manifest is written.
  ja::ListPage list(const std::string&, int, const std::optional<std::string>&) override {
    return {};
  }
  ja::ObjectInfo head(const std::string&) override { return {}; }
  std::string get(const std::string&, const std::optional<ja::ByteRange>&) override { return ""; }
  std::string presign_get(const std::string&, std::chrono::seconds) override { return ""; }

  // The mutex guards puts, parts and completes. Tests read these only after upload_input_files has
  // returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> puts;
  std::vector<std::pair<int, std::uint64_t>> parts;
  std::vector<std::string> completes;
};

// make_store ignores its argument and hands back the same recorder each time. Every store the
// uploader opens therefore records into one object that the test can inspect.
ja::StoreSession session_of(std::shared_ptr<RecordingStore> store) {
  return {.make_store = [store](const std::string&) -> std::shared_ptr<ja::ObjectStore> {
            return store;
          },
          .account_id = {}};
}

// An uploader's context on `store` with the settings as the configuration would hold them.
ja::EngineContext context_of(std::shared_ptr<RecordingStore> store,
                             const std::string& multiplier = "20", const std::string& pool = "50") {
  // The settings stay as text, the way the configuration file holds them. Parsing and checking
  // happen in the CaskAssetUploader constructor, which is why bad values fail at construction.
  ja::EngineContext context;
  context.store_session = session_of(std::move(store));
  context.upload_settings = {.small_file_threshold_multiplier = multiplier,
                             .cask_max_pool_connections = pool};
  return context;
}

TEST(calculate_part_size, follows_the_ten_thousand_part_rule) {
  // The part size is at least 268435456 bytes (256 MiB); otherwise it is the file size over 10000,
  // rounded up to a whole MiB. 2684354560000 is exactly 10000 parts of 256 MiB, the largest size
  // that stays at the floor. One byte more needs 268435456.0001 bytes per part, which becomes 257
  // × 1048576 = 269484032.
  struct Case {
    std::uint64_t file_size, part_size;
  } cases[] = {
      {0, 268435456},
      {1, 268435456},
      {2684354560000, 268435456},
      // 268435456.0001 per part: 257 MiB.
      {2684354560001, 269484032},
      // 5e12 / 1e4 = 5e8 bytes, rounded up to 477 MiB.
      {5000000000000, 500170752},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ja::calculate_part_size(c.file_size), c.part_size) << c.file_size;
}

// A saved record is continued only when it describes an upload of this file to this key that the
// store can have made; 6 GiB in 256 MiB parts is 24 parts.
TEST(check_multipart_record, refuses_every_record_that_is_not_this_files_upload) {
  // 6442450944 / 268435456 = 24 exactly, which is the totalParts that the good record must carry.
  static constexpr std::uint64_t SIZE = 6442450944, PART = 268435456;
  const ja::MultipartRecordTarget target{
      .key = "root/Data/abc.xxh128", .file_path = "/data/big.bin", .file_size = SIZE};
  // A lambda builds a fresh valid record for every case, so each change edits its own copy. The
  // completed parts are listed as 2 then 1 on purpose, to show that order in the list is not
  // checked.
  auto good = [] {
    return ja::MultipartUploadData{
        {"multipartUploadId", "u-1"},
        {"caskUploadKey", "root/Data/abc.xxh128"},
        {"filePath", "/data/big.bin"},
        {"fileSize", SIZE},
        {"completedParts",
         {{{"PartNumber", 2}, {"ETag", "\"b\""}}, {{"PartNumber", 1}, {"ETag", "\"a\""}}}},
        {"partsSize", PART},
        {"totalParts", 24},
        {"lastCompletedPartNumber", 2}};
  };
  // On acceptance the result holds the parsed upload; on refusal it holds no upload and a problem
  // text instead.
  auto accepted = ja::check_multipart_record(good(), target);
  ASSERT_TRUE(accepted.upload) << accepted.problem;
  EXPECT_EQ(accepted.upload->upload_id, "u-1");
  EXPECT_EQ(accepted.upload->part_size, PART);
  EXPECT_EQ(accepted.upload->total_parts, 24);
  EXPECT_EQ(accepted.upload->last_completed, 2);
  ASSERT_EQ(accepted.upload->completed.size(), 2u);
  // The parts stay in the order they were stored, so the first entry is part 2, not part 1.
  EXPECT_EQ(accepted.upload->completed[0].part_number, 2);
  EXPECT_EQ(accepted.upload->completed[1].etag, "\"a\"");

  // Also fine: nothing stored yet; the store's largest parts (5 GiB: 2 parts) and its smallest
  // (5 MiB: 1229 parts).
  struct Fine {
    const char* name;
    std::function<void(ja::MultipartUploadData&)> change;
  } fine[] = {
      {"no part yet",
       [](auto& r) {
         // An empty list with last part 0 describes an upload that was created but has no part
         // yet.
         r["completedParts"] = nlohmann::ordered_json::array();
         r["lastCompletedPartNumber"] = 0;
       }},
      {"the store's largest parts",
       [](auto& r) {
         // 5368709120 bytes is 5 GiB. 6 GiB over 5 GiB is 1.2, which rounds up to 2 parts.
         r["partsSize"] = 5368709120u;
         r["totalParts"] = 2;
       }},
      {"5 MiB parts",
       [](auto& r) {
         // 6442450944 / 5242880 = 1228.8, which rounds up to 1229 parts of 5 MiB.
         r["partsSize"] = 5242880;
         r["totalParts"] = 1229;
       }},
  };
  for (const auto& c : fine) {
    auto record = good();
    c.change(record);
    auto check = ja::check_multipart_record(record, target);
    EXPECT_TRUE(check.upload) << c.name << ": " << check.problem;
  }

  // Each case breaks exactly one rule of the good record. Examples: a wrong type or sign, a part
  // count other than the one the size implies, or a part number outside 1..10000. Others are a
  // part above the last completed one (3 > 2), part 1 listed twice, or part 2 missing while the
  // last completed is 2.
  struct Bad {
    const char* name;
    std::function<void(ja::MultipartUploadData&)> change;
  } bad[] = {
      {"not an object", [](auto& r) { r = "junk"; }},
      {"no upload id", [](auto& r) { r.erase("multipartUploadId"); }},
      {"an empty upload id", [](auto& r) { r["multipartUploadId"] = ""; }},
      {"another key", [](auto& r) { r["caskUploadKey"] = "root/Data/other.xxh128"; }},
      {"another file", [](auto& r) { r["filePath"] = "/data/other.bin"; }},
      {"a file path that is a number", [](auto& r) { r["filePath"] = 7; }},
      {"another size", [](auto& r) { r["fileSize"] = SIZE - 1; }},
      {"part size 0", [](auto& r) { r["partsSize"] = 0; }},
      {"a negative part size", [](auto& r) { r["partsSize"] = -268435456; }},
      {"a fractional part size", [](auto& r) { r["partsSize"] = 268435456.5; }},
      {"a part size as text", [](auto& r) { r["partsSize"] = "268435456"; }},
      {"parts below the store's minimum",
       [](auto& r) {
         // One byte under 5 MiB: 5242879 × 1229 still covers the file, so only the minimum part
         // size refuses it.
         r["partsSize"] = 5242879;
         r["totalParts"] = 1229;
       }},
      {"parts above the store's maximum",
       [](auto& r) {
         // One byte over 5 GiB still makes 2 parts, so only the maximum part size refuses it.
         r["partsSize"] = 5368709121u;
         r["totalParts"] = 2;
       }},
      {"a part count that does not match", [](auto& r) { r["totalParts"] = 23; }},
      {"last part 2147483647", [](auto& r) { r["lastCompletedPartNumber"] = 2147483647; }},
      {"last part past the total", [](auto& r) { r["lastCompletedPartNumber"] = 25; }},
      {"a negative last part", [](auto& r) { r["lastCompletedPartNumber"] = -1; }},
      {"no last part", [](auto& r) { r.erase("lastCompletedPartNumber"); }},
      {"part number 0", [](auto& r) { r["completedParts"][0]["PartNumber"] = 0; }},
      {"part number 10001", [](auto& r) { r["completedParts"][0]["PartNumber"] = 10001; }},
      {"a part past the last completed", [](auto& r) { r["completedParts"][0]["PartNumber"] = 3; }},
      {"a part listed twice", [](auto& r) { r["completedParts"][0]["PartNumber"] = 1; }},
      {"a missing part", [](auto& r) { r["completedParts"].erase(0); }},
      {"a part without an ETag", [](auto& r) { r["completedParts"][1].erase("ETag"); }},
      {"a part that is not an object", [](auto& r) { r["completedParts"][1] = 1; }},
      {"completed parts that are not a list", [](auto& r) { r["completedParts"] = "1,2"; }},
  };
  // A refusal must always explain itself, so an empty problem text fails the case just as an
  // accepted record does.
  for (const auto& c : bad) {
    auto record = good();
    c.change(record);
    auto check = ja::check_multipart_record(record, target);
    EXPECT_FALSE(check.upload) << c.name;
    EXPECT_FALSE(check.problem.empty()) << c.name;
  }

  // With smaller parts allowed (an uploader set to them), 10000 parts is the most: 644246-byte
  // parts make 10000 of them, 644245-byte parts 10001.
  auto small = target;
  // A minimum of 1 removes the 5 MiB floor, leaving the 10000-part ceiling as the limit. 644246 ×
  // 10000 = 6442460000 covers the 6442450944 bytes, but 644245 × 10000 = 6442450000 falls 944
  // bytes short.
  small.min_part_size = 1;
  auto record = good();
  record["partsSize"] = 644246;
  record["totalParts"] = 10000;
  EXPECT_TRUE(ja::check_multipart_record(record, small).upload);
  record["partsSize"] = 644245;
  record["totalParts"] = 10001;
  EXPECT_FALSE(ja::check_multipart_record(record, small).upload);
}

TEST(uploader_settings, give_the_threshold_and_the_worker_count) {
  // In these cases the threshold is the multiplier times 262144000 bytes, for example 20 ×
  // 262144000 = 5242880000. Workers times writes per worker never exceed the pool: 5 × 10 and 16 ×
  // 3 within 50, 50 × 1 within 50, and 1 × 7 within 7.
  struct Case {
    std::string multiplier, pool;
    std::uint64_t threshold;
    int workers, writes_per_worker;
  } cases[] = {
      {"20", "50", 5242880000, 5, 10},
      {"3", "50", 786432000, 16, 3},
      {"1", "50", 262144000, 50, 1},
      {"12", "7", 3145728000, 1, 7},  // 7 / 10 rounds to 0: at least one
  };
  for (const auto& c : cases) {
    ja::CaskAssetUploader uploader(
        context_of(std::make_shared<RecordingStore>(), c.multiplier, c.pool));
    EXPECT_EQ(uploader.small_file_threshold(), c.threshold) << c.multiplier;
    EXPECT_EQ(uploader.small_file_workers(), c.workers) << c.multiplier << "/" << c.pool;
    EXPECT_EQ(uploader.small_file_writes_per_worker(), c.writes_per_worker)
        << c.multiplier << "/" << c.pool;
  }
}

TEST(uploader_settings, that_are_not_positive_integers_are_refused) {
  // Text that does not parse as an integer, including "5.5" and an empty string, gives this one
  // message naming both settings. Zero gives a message naming the setting and its value.
  const std::string parse =
      "Failed to parse configuration settings. Please ensure that the following settings in the "
      "config file are integers: 'cask_max_pool_connections', 'small_file_threshold_multiplier'";
  struct Case {
    std::string multiplier, pool, message;
  } cases[] = {
      {"abc", "50", parse},
      {"20", "5.5", parse},
      {"", "50", parse},
      {"0", "50",
       "Nonvalid value for configuration setting: 'small_file_threshold_multiplier' (0) must be "
       "positive integer."},
      {"-3", "0",
       "Nonvalid value for configuration setting: 'cask_max_pool_connections' (0) must be "
       "positive integer."},
  };
  // Only construction is tried; reaching ADD_FAILURE means the bad settings were accepted. In the
  // "-3"/"0" case the expected message names only the pool setting.
  for (const auto& c : cases) {
    try {
      ja::CaskAssetUploader uploader(
          context_of(std::make_shared<RecordingStore>(), c.multiplier, c.pool));
      ADD_FAILURE() << "accepted " << c.multiplier << "/" << c.pool;
    } catch (const ja::AssetSyncError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// Sparse files of the sizes around the default threshold: the store never reads them.
TEST(uploader_split, a_file_of_exactly_the_threshold_is_small) {
  TempDir dir;
  // resize_file makes each file sparse at the wanted size without writing its bytes. The hash is
  // 32 copies of the name's first letter, so each key can be predicted.
  auto make = [&](const std::string& name, std::uint64_t size) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);
    return ja::ManifestPath{name, std::string(32, name[0]), static_cast<std::int64_t>(size), 0};
  };
  // File a is exactly the default threshold of 20 × 262144000 bytes; file b is one byte over it.
  std::vector<ja::ManifestPath> entries = {make("a", 5242880000), make("b", 5242880001)};
  auto store = std::make_shared<RecordingStore>();
  ja::CaskAssetUploader uploader(context_of(store));
  // 10485760001 is the sum of both sizes, so the tracker's totals can be compared directly.
  ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, entries, 10485760001);
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 2, 10485760001);
  uploader.upload_input_files(manifest, "bucket", dir.path(), "root/Data", &tracker, dir / "cache");

  // Only a goes through a single put; b must take the multipart path.
  ASSERT_EQ(store->puts.size(), 1u);
  EXPECT_EQ(store->puts[0], std::make_pair("root/Data/" + std::string(32, 'a') + ".xxh128",
                                           std::uint64_t{5242880000}));
  // 5242880001 bytes in 256 MiB parts: 19 full parts and one of 142606337 bytes.
  ASSERT_EQ(store->parts.size(), 20u);
  // 19 × 268435456 = 5100273664, and adding the last part of 142606337 gives 5242880001, the size
  // of b.
  std::uint64_t total = 0;
  for (const auto& [number, length] : store->parts) total += length;
  EXPECT_EQ(total, 5242880001u);
  EXPECT_EQ(store->completes,
            std::vector<std::string>{"root/Data/" + std::string(32, 'b') + ".xxh128"});
  // Progress counts the multipart file's bytes as well as the small file's.
  EXPECT_EQ(tracker.processed_files, 2);
  EXPECT_EQ(tracker.processed_bytes, 10485760001);
}

// The command's token reaches every transfer: once it is cancelled, writes in flight and the
// files not yet started stop, and the run ends with the caller's cancellation error.
TEST(uploader_cancel, the_commands_token_stops_the_run) {
  struct StoppingStore : RecordingStore {
    CancelToken* command = nullptr;
    std::mutex order;  // one write at a time, so that the first one is the only one
    std::string put_file(const std::string& key, const ja::FileSlice& source,
                         const ja::PutOptions& options) override {
      // Holding this lock makes the writes run one after another. The first write therefore
      // cancels the token before any other write reads it.
      std::lock_guard lock(order);
      // As a transfer does: the token is read before every piece.
      if (options.transfer.cancel && options.transfer.cancel->cancelled())
        throw Cancelled("The transfer was cancelled");
      // The write is recorded first and only then is the command cancelled. Every later call sees
      // the token set and throws before recording.
      auto etag = RecordingStore::put_file(key, source, options);
      command->cancel("interrupted");
      return etag;
    }
  };
  TempDir dir;
  std::vector<ja::ManifestPath> entries;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i);
    std::ofstream(dir / name) << name;
    // The hash is the file's index as 32 hex digits. The size is the name's length, which is the
    // number of bytes written.
    entries.push_back({name, fmt::format("{:032x}", i), static_cast<std::int64_t>(name.size()), 0});
  }
  auto store = std::make_shared<StoppingStore>();
  CancelToken command;
  store->command = &command;
  auto context = context_of(store);
  // The uploader is expected to hand this token to each transfer as options.transfer.cancel, which
  // StoppingStore reads.
  context.cancel = &command;
  ja::CaskAssetUploader uploader(std::move(context));
  ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, entries, 0);
  try {
    // A null progress tracker is allowed here.
    uploader.upload_input_files(manifest, "bucket", dir.path(), "root/Data", nullptr,
                                dir / "cache");
    ADD_FAILURE() << "the run went on";
  } catch (const ja::AssetSyncCancelledError& error) {
    EXPECT_EQ(std::string(error.what()), "File upload cancelled.");
  }
  // Only the write that cancelled the token reached the recorder.
  EXPECT_EQ(store->puts.size(), 1u);
}

// Workers hand the store their small files in batches of pool / workers; a file whose key
// appeared meanwhile (412) counts as processed, and the rest of its batch as written.
TEST(uploader_batches, carry_the_pool_shared_out_and_end_each_file_on_its_own) {
  struct BatchingStore : RecordingStore {
    std::vector<std::size_t> batches;
    std::string taken;
    // The base put_files is called first; as the 25 recorded puts show, it reaches put_file for
    // each item. Only the result for the taken key is then swapped for a 412 error.
    std::vector<ja::BatchResult> put_files(const std::vector<ja::PutFileItem>& items) override {
      {
        std::lock_guard lock(mutex);
        // Batch sizes are recorded under the lock because both workers may call at the same time.
        batches.push_back(items.size());
      }
      auto results = ja::ObjectStore::put_files(items);
      for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].key == taken)
          results[i] = {"", std::make_exception_ptr(ja::ObjectStoreError(
                                ja::ObjectStoreErrorKind::PRECONDITION_FAILED, "PreconditionFailed",
                                "PreconditionFailed", 412))};
      return results;
    }
  };
  TempDir dir;
  std::vector<ja::ManifestPath> entries;
  std::int64_t total = 0;
  for (int i = 0; i < 25; ++i) {
    std::string name = "f" + std::to_string(i);
    std::ofstream(dir / name) << name;
    entries.push_back({name, fmt::format("{:032x}", i), static_cast<std::int64_t>(name.size()), 0});
    total += static_cast<std::int64_t>(name.size());
  }
  auto store = std::make_shared<BatchingStore>();
  // The taken key belongs to file 7, whose write answers 412 as if another writer had stored it
  // first.
  store->taken = fmt::format("root/Data/{:032x}.xxh128", 7);
  // 20 connections, multiplier 20: 2 workers of 10 writes each.
  ja::CaskAssetUploader uploader(context_of(store, "20", "20"));
  ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, entries, total);
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 25, total);
  uploader.upload_input_files(manifest, "bucket", dir.path(), "root/Data", &tracker, dir / "cache");
  // Workers take batches in no fixed order, so the sizes are sorted before comparing. 25 files
  // give batches of 10, 10 and 5.
  std::sort(store->batches.begin(), store->batches.end());
  EXPECT_EQ(store->batches, (std::vector<std::size_t>{5, 10, 10}));
  EXPECT_EQ(store->puts.size(), 25u);
  EXPECT_EQ(tracker.processed_files, 25);
  EXPECT_EQ(tracker.processed_bytes, total);
  // The 412 file counts as processed rather than skipped, and its batch-mates as written.
  EXPECT_EQ(tracker.skipped_files, 0);
}

// A store without a check of its own answers that it took other bytes than a key names (the file
// changed after it was hashed): that file fails, named, and no check-cache row ever vouches for
// its key, while the files answered rightly are recorded. Small files and multipart alike.
TEST(uploader_digests, an_answer_naming_other_content_fails_the_file_and_records_nothing) {
  struct ChangedStore : RecordingStore {
    std::string changed;
    std::string answer(const std::string& key, std::string etag) {
      // For the changed key the answer is 32 zeros in quotes, a hash no file in this test has.
      // Every other key gets the tag the base store gives.
      return key == changed ? "\"" + std::string(32, '0') + "\"" : etag;
    }
    std::string put_file(const std::string& key, const ja::FileSlice& source,
                         const ja::PutOptions& options) override {
      return answer(key, RecordingStore::put_file(key, source, options));
    }
    std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                   const std::vector<ja::CompletedPart>& completed,
                                   bool if_none_match) override {
      return answer(key,
                    RecordingStore::complete_multipart(key, upload_id, completed, if_none_match));
    }
  };
  // The same check runs twice: once through single writes and once through multipart completion.
  for (bool small : {true, false}) {
    SCOPED_TRACE(small ? "small files" : "multipart");
    TempDir dir;
    std::vector<ja::ManifestPath> entries;
    for (int i = 1; i <= 3; ++i) {
      std::string name = "f" + std::to_string(i);
      std::ofstream(dir / name) << name;
      // Each name such as "f1" is 2 bytes long, so 3 files total 6 bytes.
      entries.push_back({name, fmt::format("{:032x}", i), 2, 0});
    }
    auto key = [](int i) { return fmt::format("root/Data/{:032x}.xxh128", i); };
    auto store = std::make_shared<ChangedStore>();
    store->changed = key(2);
    // A pool of 1 leaves one worker writing one file at a time.
    ja::CaskAssetUploader uploader(context_of(store, "20", "1"));
    // A threshold of 1 byte makes every 2-byte file large, so each one goes through create, part
    // and complete.
    if (!small) uploader.set_small_file_threshold(1);
    ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, entries, 6);
    try {
      uploader.upload_input_files(manifest, "bucket", dir.path(), "root/Data", nullptr,
                                  dir / "cache");
      ADD_FAILURE() << "the run succeeded";
    } catch (const ja::AssetSyncError& error) {
      const std::string text = error.what();
      // The error names the full path of the file that changed and tells the user to run the
      // command again.
      EXPECT_NE(text.find((dir / "f2").string() + " changed after it was hashed"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("Run the command again"), std::string::npos) << text;
    }
    // Check-cache rows are keyed by bucket, then "/", then the object key. f1 was answered with
    // its own hash and is recorded; f2 must not be.
    ja::ScopedCache<ja::CaskCheckCache> cache(dir / "cache");
    EXPECT_TRUE(cache->get_entry("bucket/" + key(1)).has_value());
    EXPECT_FALSE(cache->get_entry("bucket/" + key(2)).has_value());
  }
}

// A bucket of known keys, listed in key order a page at a time; it may refuse listings of a
// whole prefix (credentials scoped to single keys).
class ListingStore : public RecordingStore {
 public:
  ja::ListPage list(const std::string& prefix, int max_keys,
                    const std::optional<std::string>& token) override {
    std::lock_guard lock(list_mutex);
    // A prefix ending in ".xxh128" names a single key, so it is counted as a per-key listing
    // rather than a prefix listing.
    bool one_key = prefix.ends_with(".xxh128");
    (one_key ? key_listings : prefix_listings)++;
    // Refusal applies only to whole-prefix listings; single-key listings still answer.
    if (!one_key && refuse_prefix_listings)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::ACCESS_DENIED, "Access Denied", "", 403);
    ja::ListPage page;
    // std::set keeps keys sorted. A token resumes just after the last key returned; without one,
    // the listing starts at the first key not below the prefix. The loop ends at the first key
    // outside the prefix.
    for (auto it = token ? keys.upper_bound(*token) : keys.lower_bound(prefix);
         it != keys.end() && it->starts_with(prefix); ++it) {
      // A full page records its last key as the token and stops, so a page never holds more than
      // max_keys keys. A token is set only when another matching key exists.
      if (static_cast<int>(page.objects.size()) == max_keys) {
        page.next_token = page.objects.back().key;
        break;
      }
      page.objects.push_back({.key = *it});
    }
    return page;
  }
  // This mutex guards the counters and the key set while workers list at the same time.
  std::mutex list_mutex;
  std::set<std::string> keys;
  bool refuse_prefix_listings = false;
  int prefix_listings = 0, key_listings = 0;
};

// Whatever answers the existence checks (one listing of the prefix, part of one, or a listing
// per key), exactly the files the store lacks are written and the others are skipped.
TEST(uploader_existence, a_prefix_listing_answers_as_one_key_listings_would) {
  struct Case {
    const char* name;
    int files;
    int others;  // objects of other content in the bucket
    bool refuse;
    int prefix_listings;  // -1: at least one
  } cases[] = {
      {"few files: one listing per key", 20, 0, false, 0},
      {"many files: one listing of the prefix", 120, 500, false, 1},
      {"a bucket too large to list whole: the rest per key", 100, 20000, false, -1},
      {"prefix listing refused: per key", 100, 0, true, 1},
  };
  // The fixed seed makes the random hashes, and so every case, the same on each run.
  std::mt19937_64 random(7);
  // Two 64-bit draws, each printed as 16 hex digits, make one 32-digit hash.
  auto hex_hash = [&] { return fmt::format("{:016x}{:016x}", random(), random()); };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = std::make_shared<ListingStore>();
    store->refuse_prefix_listings = c.refuse;
    for (int i = 0; i < c.others; ++i) store->keys.insert("root/Data/" + hex_hash() + ".xxh128");
    // This key lies outside root/Data, so a listing of that prefix must stop before it.
    store->keys.insert("root/Manifests/x");
    std::vector<ja::ManifestPath> entries;
    std::set<std::string> present, absent;
    for (int i = 0; i < c.files; ++i) {
      std::string name = "f" + std::to_string(i);
      std::ofstream(dir / name) << name;
      entries.push_back({name, hex_hash(), static_cast<std::int64_t>(name.size()), 0});
      std::string key = "root/Data/" + entries.back().hash + ".xxh128";
      // Every third file (i = 0, 3, 6, ...) is already in the store and must be skipped, not
      // written.
      if (i % 3 == 0) {
        store->keys.insert(key);
        present.insert(key);
      } else {
        absent.insert(key);
      }
    }
    ja::CaskAssetUploader uploader(context_of(store));
    ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, entries, 0);
    ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, c.files, 0);
    uploader.upload_input_files(manifest, "bucket", dir.path(), "root/Data", &tracker,
                                dir / "cache");

    std::set<std::string> written;
    for (const auto& [key, size] : store->puts) written.insert(key);
    // The keys written must be exactly the absent ones: none of the present ones and none missed.
    EXPECT_EQ(written, absent) << c.name;
    EXPECT_EQ(tracker.skipped_files, static_cast<std::int64_t>(present.size())) << c.name;
    EXPECT_EQ(tracker.processed_files, static_cast<std::int64_t>(absent.size())) << c.name;
    // For the huge bucket the exact number of prefix listings is not fixed. The test only requires
    // that a listing answered some keys and per-key listings answered the rest.
    if (c.prefix_listings >= 0) {
      EXPECT_EQ(store->prefix_listings, c.prefix_listings) << c.name;
    } else {
      EXPECT_GE(store->prefix_listings, 1) << c.name;
      EXPECT_LT(store->key_listings, c.files) << c.name;  // part answered by the listing
      EXPECT_GT(store->key_listings, 0) << c.name;        // the rest asked key by key
    }
    // When a single prefix listing succeeds, it must answer every file.
    if (c.prefix_listings == 1 && !c.refuse) {
      EXPECT_EQ(store->key_listings, 0) << c.name;
    }
    // With no prefix listing, or a refused one, each file is asked about by its own key.
    if (c.prefix_listings == 0 || c.refuse) {
      EXPECT_EQ(store->key_listings, c.files) << c.name;
    }
  }
}

class asset_manager : public ::testing::Test {
 protected:
  // Each call builds a manager on a new uploader and recorder, with bucket, root prefix and
  // project, and an optional earlier manifest.
  ja::CaskAssetManager manager(std::optional<ja::AssetManifest> existing = std::nullopt) {
    return ja::CaskAssetManager(
        {"bucket", "root", "project"},
        std::make_shared<ja::CaskAssetUploader>(context_of(std::make_shared<RecordingStore>())),
        std::move(existing));
  }
  // Parent folders are created as needed. The returned path is absolute under the temporary
  // folder.
  std::string file(const std::string& relative, const std::string& text = "") {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  TempDir dir_;
};

TEST_F(asset_manager, refuses_settings_without_a_bucket_or_root_prefix) {
  // An empty bucket and an empty root prefix each throw their own error type at construction.
  EXPECT_THROW(ja::CaskAssetManager({"", "root", "p"}), ja::MissingCaskBucketError);
  EXPECT_THROW(ja::CaskAssetManager({"b", "", "p"}), ja::MissingCaskRootPrefixError);
}

TEST_F(asset_manager, lists_every_misconfigured_input_in_one_error) {
  std::string folder = (dir_ / "folder").string();
  fs::create_directories(folder);
  std::string b = (dir_ / "b.txt").string(), a = (dir_ / "a.txt").string();
  try {
    // With the last argument true, missing files are errors too. The message lists them sorted, a
    // before b, although b was given first.
    manager().prepare_paths_for_upload({b, folder, a}, {}, {}, std::nullopt, true);
    FAIL();
  } catch (const ja::MisconfiguredInputsError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Job submission contains missing input files or directories specified as files. "
              "All inputs must exist and be classified properly.\nMissing input files:\n\t" +
                  a + "\n\t" + b + "\nDirectories classified as files:\n\t" + folder);
  }
  // A directory fails even when missing files are allowed.
  EXPECT_THROW(manager().prepare_paths_for_upload({folder}, {}, {}), ja::MisconfiguredInputsError);
}

TEST_F(asset_manager, groups_inputs_under_their_roots) {
  // The sizes 5 and 3 add up to the expected total of 8 input bytes.
  std::string one = file("proj/sub/one.txt", "12345");
  std::string two = file("proj/sub/deeper/two.txt", "123");
  std::string shared = file("shared/three.txt", "1");
  std::string missing = (dir_ / "proj/gone.txt").string();

  // Without locations every path lands in one group rooted at their common folder; a missing
  // input becomes a reference and is neither hashed nor counted.
  auto plain = manager().prepare_paths_for_upload({one, two, missing}, {}, {});
  ASSERT_EQ(plain.asset_groups.size(), 1u);
  // The common folder of proj/sub/one.txt and proj/sub/deeper/two.txt is proj/sub. The expected
  // root is proj, which is also the folder of the missing reference proj/gone.txt.
  EXPECT_EQ(plain.asset_groups[0].root_path, (dir_ / "proj").string());
  EXPECT_EQ(plain.asset_groups[0].inputs, (std::set<std::string>{one, two}));
  EXPECT_EQ(plain.asset_groups[0].references, std::set<std::string>{missing});
  EXPECT_EQ(plain.total_input_files, 2);
  EXPECT_EQ(plain.total_input_bytes, 8);

  // A group of one file is rooted at its folder.
  auto single = manager().prepare_paths_for_upload({one}, {}, {});
  // For one file, its own folder serves as the common root.
  EXPECT_EQ(single.asset_groups[0].root_path, (dir_ / "proj/sub").string());

  // Nested local locations: the deepest wins; shared locations drop their inputs.
  ja::StorageProfile profile;
  profile.fileSystemLocations = {
      {"outer", (dir_ / "proj").string(), ja::FileSystemLocationType::LOCAL},
      {"inner", (dir_ / "proj/sub/deeper").string(), ja::FileSystemLocationType::LOCAL},
      {"share", (dir_ / "shared").string(), ja::FileSystemLocationType::SHARED}};
  // The input under the shared location appears in no group and is not counted, so 2 of 3 inputs
  // remain.
  auto located = manager().prepare_paths_for_upload({one, two, shared}, {}, {}, profile);
  // Groups come in the order they were made: inputs are taken in sorted order, and
  // ".../deeper/two.txt" sorts before ".../one.txt".
  ASSERT_EQ(located.asset_groups.size(), 2u);
  EXPECT_EQ(located.asset_groups[0].file_system_location_name, "inner");
  EXPECT_EQ(located.asset_groups[0].inputs, std::set<std::string>{two});
  EXPECT_EQ(located.asset_groups[0].root_path, (dir_ / "proj/sub/deeper").string());
  EXPECT_EQ(located.asset_groups[1].file_system_location_name, "outer");
  EXPECT_EQ(located.asset_groups[1].inputs, std::set<std::string>{one});
  EXPECT_EQ(located.total_input_files, 2);
}

TEST_F(asset_manager, hashes_into_a_manifest_in_descending_path_order) {
  std::vector<std::string> files;
  for (const char* name : {"b.txt", "a/z.txt", "c.txt", "a.txt"}) files.push_back(file(name));
  // The last argument gives the temporary folder as the root, so manifest paths are relative to
  // it, such as "a/z.txt".
  auto group =
      manager().prepare_paths_for_upload(files, {}, {}, std::nullopt, false, dir_.path().string());
  auto [summary, roots] = manager().hash_assets_and_create_manifest(
      group.asset_groups, group.total_input_files, group.total_input_bytes, dir_ / "cache");
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_TRUE(roots[0].asset_manifest);
  std::vector<std::string> paths;
  for (const auto& entry : roots[0].asset_manifest->paths) {
    paths.push_back(entry.path);
    // Every file is empty, so every hash equals the hash of no bytes.
    EXPECT_EQ(entry.hash, EMPTY_HASH);
  }
  // '.' sorts before '/', so "a.txt" < "a/z.txt". Taken descending, the order is c.txt, b.txt,
  // a/z.txt, a.txt.
  EXPECT_EQ(paths, (std::vector<std::string>{"c.txt", "b.txt", "a/z.txt", "a.txt"}));
  EXPECT_EQ(summary.processed_files, 4);
}

TEST_F(asset_manager, reuses_cached_hashes_while_the_modification_time_is_unchanged) {
  std::string path = file("data.bin", "");
  std::string link = (dir_ / "link.bin").string();
  fs::create_symlink(path, link);
  auto hash_of = [&](const std::vector<std::string>& inputs) {
    auto group = manager().prepare_paths_for_upload(inputs, {}, {}, std::nullopt, false,
                                                    dir_.path().string());
    return manager().hash_assets_and_create_manifest(group.asset_groups, 1, 0, dir_ / "cache");
  };
  // The first run has no cache row, so the empty file is hashed and counted as processed.
  auto [first, roots] = hash_of({path});
  EXPECT_EQ(first.processed_files, 1);
  EXPECT_EQ(roots[0].asset_manifest->paths[0].hash, EMPTY_HASH);

  // New content with the old modification time: the cached hash stands.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ofstream(path, std::ios::binary) << "changed";
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The link resolves to the same file: the same cache row.
  auto [second, again] = hash_of({link});
  EXPECT_EQ(second.skipped_files, 1);
  EXPECT_EQ(again[0].asset_manifest->paths[0].hash, EMPTY_HASH);

  // A new modification time hashes again.
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto [third, fresh] = hash_of({path});
  EXPECT_EQ(third.processed_files, 1);
  EXPECT_NE(fresh[0].asset_manifest->paths[0].hash, EMPTY_HASH);
  // The cache is opened directly and read with the path realpath gives. The row must now hold the
  // new hash of "changed".
  ja::HashCache cache(dir_ / "cache");
  cache.enter();
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(path.c_str(), resolved));
  auto row = cache.get_entry(resolved, ja::HashAlgorithm::XXH128);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_hash, fresh[0].asset_manifest->paths[0].hash);
}

TEST_F(asset_manager, carries_over_existing_entries_it_does_not_rehash) {
  std::string kept = file("new.txt");
  // The earlier manifest holds old.txt (3 bytes) and new.txt (9 bytes). Only new.txt exists on
  // disk.
  ja::AssetManifest existing(
      ja::HashAlgorithm::XXH128,
      {{"old.txt", std::string(32, '1'), 3, 1}, {"new.txt", std::string(32, '2'), 9, 1}}, 12);
  auto m = manager(existing);
  auto group =
      m.prepare_paths_for_upload({kept}, {}, {}, std::nullopt, false, dir_.path().string());
  auto [summary, roots] =
      m.hash_assets_and_create_manifest(group.asset_groups, 1, 0, dir_ / "cache");
  // old.txt is carried over unchanged. new.txt is replaced by its fresh hash of no bytes and its
  // real size.
  const auto& paths = roots[0].asset_manifest->paths;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "old.txt");
  EXPECT_EQ(paths[1].path, "new.txt");
  EXPECT_EQ(paths[1].hash, EMPTY_HASH);
  // The total is rebuilt from the entries: 3 for old.txt plus 0 for the empty new.txt. The 9
  // recorded earlier is gone.
  EXPECT_EQ(roots[0].asset_manifest->totalSize, 3);
}

TEST_F(asset_manager, stops_hashing_when_the_callback_says_so) {
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back(file("f" + std::to_string(i)));
  auto group = manager().prepare_paths_for_upload(files, {}, {});
  int reports = 0;
  try {
    // The first report comes after a chunk of 50 files, by which time every file may already be
    // hashing: the stop must still end the run there.
    manager().hash_assets_and_create_manifest(group.asset_groups, 200, 0, dir_ / "cache",
                                              [&](const ja::ProgressReportMetadata&) {
                                                // Returning false asks hashing to stop; the count
                                                // shows how often progress was reported.
                                                ++reports;
                                                return false;
                                              });
    FAIL();
  } catch (const ja::AssetSyncCancelledError& error) {
    EXPECT_STREQ(error.what(), "File hashing cancelled.");
    ASSERT_TRUE(error.summary_statistics);
    // The cancellation error carries the statistics so far, which must show the run ended early.
    EXPECT_LT(error.summary_statistics->processed_files, 200);
  }
  // Exactly one report means no further progress was reported once the stop was asked for.
  EXPECT_EQ(reports, 1);
}

TEST(upload_state_monitor, reads_pause_and_cancel_from_the_asset) {
  std::mutex mutex;
  nlohmann::ordered_json answer;
  bool fail = false;
  // The fetch runs under the mutex and throws when fail is set, standing in for a service that
  // cannot be reached.
  ja::UploadStateMonitor monitor(nullptr, "p", "a", 5, [&] {
    std::lock_guard lock(mutex);
    if (fail) throw std::runtime_error("unreachable");
    return answer;
  });
  struct Case {
    nlohmann::ordered_json asset;
    bool paused, cancelled;
    std::optional<std::string> state;
  } cases[] = {
      {{{"uploadState", "PAUSED"}}, true, false, "PAUSED"},
      {{{"uploadState", "CANCELING"}}, false, true, "CANCELING"},
      {{{"uploadState", "UPLOADING"}}, false, false, "UPLOADING"},
      {{{"uploadState", "CANCELED"}}, false, true, "CANCELED"},
      {{{"assetId", "a"}}, false, false, std::nullopt},
      // The asset is gone.
      {nlohmann::ordered_json::object(), false, true, "CANCELED"},
  };
  for (const auto& c : cases) {
    answer = c.asset;
    // check_once polls a single time on the calling thread, so the flags can be read right after
    // it.
    monitor.check_once();
    EXPECT_EQ(monitor.is_paused(), c.paused) << c.asset.dump();
    EXPECT_EQ(monitor.is_cancelled(), c.cancelled) << c.asset.dump();
    EXPECT_EQ(monitor.is_paused_or_cancelled(), c.paused || c.cancelled);
    EXPECT_EQ(monitor.get_last_state(), c.state);
  }
  // A failing poll keeps what was known.
  fail = true;
  // The failed poll throws inside the monitor. The state from the previous poll, CANCELED, is
  // kept.
  monitor.check_once();
  EXPECT_TRUE(monitor.is_cancelled());
  EXPECT_EQ(monitor.get_last_state(), "CANCELED");
}

TEST(upload_state_monitor, polls_at_once_and_never_again_after_stop) {
  std::atomic<int> polls{0};
  // With an hour between polls, only the poll made at start can happen during this test.
  ja::UploadStateMonitor monitor(nullptr, "p", "a", 3600, [&] {
    ++polls;
    return nlohmann::ordered_json{{"uploadState", "PAUSED"}};
  });
  monitor.start();
  // This waits up to 5 seconds for the first poll to arrive.
  for (int i = 0; i < 500 && polls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  monitor.stop();  // wakes the hour-long wait
  EXPECT_EQ(polls, 1);
  EXPECT_TRUE(monitor.is_paused());
  // A start after stop must not poll again, so the count stays at one.
  monitor.start();
  monitor.stop();
  EXPECT_EQ(polls, 1);
}

TEST(multipart_upload_data_worker, survives_failing_pushes_and_sends_the_current_payload) {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> sent;
  std::atomic<int> calls{0};
  // The interval is 0.01 seconds. The first push throws, and the worker must keep pushing after
  // that failure.
  ja::UpdateMultipartUploadDataWorker worker(nullptr, "p", "a", 0.01, [&](const auto& data) {
    if (calls++ == 0) throw std::runtime_error("service down");
    std::lock_guard lock(mutex);
    sent.push_back(data);
  });
  // The payload is set before start, so even the first successful push carries it.
  worker.update_payload({{"lastCompletedPartNumber", 4}});
  worker.start();
  // This waits up to 5 seconds for at least three pushes, one failed and two sent.
  for (int i = 0; i < 500 && calls < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.stop();
  // The count is taken after stop to show that no push happens once the worker has stopped.
  int after_stop = calls;
  ASSERT_GE(after_stop, 3);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent.front()["lastCompletedPartNumber"], 4);
  }
  // The one-off push clears the record from the calling thread, even after stop.
  worker.update_multipart_upload_data_immediately(nlohmann::ordered_json::object());
  // The immediate push runs on the calling thread, adding exactly one call even though the worker
  // is stopped.
  EXPECT_EQ(calls, after_stop + 1);
  EXPECT_TRUE(sent.back().empty());
  worker.start();
  worker.stop();
  // A start followed at once by stop adds no push beyond the immediate one.
  EXPECT_EQ(calls, after_stop + 1);
}

}  // namespace
}  // namespace veldra::testing
