// The upload engine against nimbra-local: parallel conditional writes, multipart uploads with
// pause, cancel and resume, credential renewal, the safe opening, and a client killed mid-run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "e2e/platform_fixture.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace veldra::testing {
namespace {

namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed * 40503u) >> 11);
  return bytes;
}

// Passes every call to the real store, with hooks where a test needs to step in.
class HookStore : public ja::ObjectStore {
 public:
  explicit HookStore(std::shared_ptr<ja::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string put(const std::string& k, std::string_view d, const ja::PutOptions& o) override {
    ++puts;
    return inner_->put(k, d, o);
  }
  std::string put_file(const std::string& k, const ja::FileSlice& s,
                       const ja::PutOptions& o) override {
    ++puts;
    return inner_->put_file(k, s, o);
  }
  std::string create_multipart(const std::string& k) override {
    return inner_->create_multipart(k);
  }
  std::string upload_part(const std::string& k, const std::string& id, int n,
                          const ja::FileSlice& s, const ja::TransferOptions& o) override {
    auto etag = inner_->upload_part(k, id, n, s, o);
    {
      std::lock_guard lock(mutex);
      parts.insert(n);
    }
    if (after_part) after_part(n);
    return etag;
  }
  std::string complete_multipart(const std::string& k, const std::string& id,
                                 const std::vector<ja::CompletedPart>& p, bool inm) override {
    return inner_->complete_multipart(k, id, p, inm);
  }
  void abort_multipart(const std::string& k, const std::string& id) override {
    ++aborts;
    inner_->abort_multipart(k, id);
  }
  ja::ListPage list(const std::string& p, int m, const std::optional<std::string>& t) override {
    if (before_list && before_list(p)) return {};
    return inner_->list(p, m, t);
  }
  ja::ObjectInfo head(const std::string& k) override { return inner_->head(k); }
  std::string get(const std::string& k, const std::optional<ja::ByteRange>& r) override {
    return inner_->get(k, r);
  }
  std::string presign_get(const std::string& k, std::chrono::seconds e) override {
    return inner_->presign_get(k, e);
  }

  // Answers true to make the listing come back empty.
  std::function<bool(const std::string& prefix)> before_list;
  std::function<void(int part)> after_part;
  std::atomic<int> puts{0}, aborts{0};
  std::mutex mutex;
  std::set<int> parts;

 private:
  std::shared_ptr<ja::ObjectStore> inner_;
};

class upload_engine : public PlatformTest {
 protected:
  std::shared_ptr<ja::ObjectStore> admin_store() {
    return std::make_shared<ja::CaskObjectStore>(
        std::make_shared<vireo::CaskClient>(session_, config_), bucket_);
  }
  // An uploader whose every store goes through `hooks` (made afresh per session).
  std::shared_ptr<ja::CaskAssetUploader> uploader(std::uint64_t threshold = 0,
                                                  std::uint64_t part_size = 0) {
    ja::StoreSession session{
        .make_store = [this](const std::string&) -> std::shared_ptr<ja::ObjectStore> {
          ++sessions_;
          hooks_ = std::make_shared<HookStore>(admin_store());
          if (configure_hooks_) configure_hooks_(*hooks_);
          return hooks_;
        },
        .account_id = {}};
    ja::EngineContext context;
    context.store_session = session;
    auto made = std::make_shared<ja::CaskAssetUploader>(std::move(context));
    if (threshold) made->set_small_file_threshold(threshold);
    if (part_size) made->set_part_size(part_size);
    return made;
  }
  std::string write(const std::string& relative, const std::string& bytes) {
    fs::path path = files_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  ja::AssetManifest hash(ja::CaskAssetManager& manager, const std::vector<std::string>& files) {
    auto group = manager.prepare_paths_for_upload(files, {}, {}, std::nullopt, false,
                                                  files_.path().string());
    auto [summary, roots] = manager.hash_assets_and_create_manifest(
        group.asset_groups, group.total_input_files, group.total_input_bytes, cache_.path());
    return *roots.at(0).asset_manifest;
  }
  // Every object under `prefix` holds bytes whose hash its key names.
  // Every object under `prefix` holds the bytes its key names; with `expected`, there are that
  // many.
  void expect_objects_match_their_keys(const std::string& prefix,
                                       std::optional<std::size_t> expected) {
    auto store = admin_store();
    auto page = store->list(prefix + "/", 1000);
    if (expected) {
      EXPECT_EQ(page.objects.size(), *expected);
    }
    for (const auto& object : page.objects) {
      std::string name = fs::path(object.key).filename().string();
      std::string hash = name.substr(0, name.find('.'));
      EXPECT_EQ(ja::hash_data(store->get(object.key)), hash) << object.key;
    }
  }

  TempDir files_, cache_;
  std::atomic<int> sessions_{0};
  std::shared_ptr<HookStore> hooks_;
  std::function<void(HookStore&)> configure_hooks_;
};

TEST_F(upload_engine, small_files_go_up_in_parallel_and_a_racing_writer_counts_as_processed) {
  std::vector<std::string> files;
  std::int64_t total = 0;
  for (unsigned i = 0; i < 24; ++i) {
    std::string bytes = pattern(1000 + i * 37, i);
    total += static_cast<std::int64_t>(bytes.size());
    files.push_back(write("dir" + std::to_string(i % 3) + "/f" + std::to_string(i), bytes));
  }
  const std::string raced = pattern(4321, 99);
  files.push_back(write("raced.bin", raced));
  total += 4321;
  const std::string raced_key = "root/Data/" + ja::hash_data(raced) + ".xxh128";
  // Someone else writes this object between the existence check and the write.
  configure_hooks_ = [&](HookStore& hooks) {
    hooks.before_list = [&](const std::string& prefix) {
      if (prefix != raced_key) return false;
      admin_store()->put(raced_key, raced);
      return true;
    };
  };
  ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader());
  auto manifest = hash(manager, files);

  TempDir writes;
  auto [summary, attachments] = manager.upload_assets(
      {ja::AssetRootManifest{std::nullopt, files_.path().string(), manifest, {}}},
      {.cask_check_cache_dir = cache_.path(), .manifest_write_dir = writes.path()});
  EXPECT_EQ(summary.processed_files, 25);
  EXPECT_EQ(summary.processed_bytes, total);
  EXPECT_EQ(summary.skipped_files, 0);
  expect_objects_match_their_keys("root/Data", 25);

  // The manifest went up under the project's manifest folder, and a local copy with its line.
  ASSERT_EQ(attachments.manifests.size(), 1u);
  std::string partial = *attachments.manifests[0].inputManifestPath;
  std::string name = fs::path(partial).filename().string();
  std::string full_key = "root/Manifests/" + partial;
  std::string stored = admin_store()->get(full_key);
  EXPECT_EQ(ja::decode_manifest(stored).paths.size(), 25u);
  EXPECT_EQ(*attachments.manifests[0].inputManifestHash, ja::hash_data(stored));
  EXPECT_EQ(read_text(writes / "manifests" / name), stored);
  EXPECT_EQ(read_text(writes / "manifests" / "manifest_cask_mapping"),
            "{'local_file': '" + name + "', 'cask_key': '" + full_key + "'}\n");

  // A second run finds every object in the check cache: nothing is listed or written.
  configure_hooks_ = nullptr;
  int puts_before = hooks_->puts;
  auto [again, unused] = manager.upload_assets(
      {ja::AssetRootManifest{std::nullopt, files_.path().string(), manifest, {}}},
      {.cask_check_cache_dir = cache_.path()});
  EXPECT_EQ(again.skipped_files, 25);
  EXPECT_EQ(again.processed_files, 0);
  EXPECT_EQ(hooks_->puts, puts_before + 1);  // the new manifest only
}

TEST_F(upload_engine, an_expired_token_mid_run_is_renewed_once) {
  std::vector<std::string> files;
  for (unsigned i = 0; i < 6; ++i) files.push_back(write("e" + std::to_string(i), pattern(999, i)));
  auto up = uploader();
  ja::CaskAssetManager manager({bucket_, "root", "project"}, up);
  auto manifest = hash(manager, files);
  inject_fault({{"service", "cask"},
                {"method", "PUT"},
                {"status", 400},
                {"code", "ExpiredToken"},
                {"count", 1}});
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 6, 6 * 999);
  up->upload_input_files(manifest, bucket_, files_.path(), "root/Data", &tracker, cache_.path());
  EXPECT_EQ(up->credential_renewals(), 1);
  EXPECT_EQ(sessions_, 2);
  EXPECT_EQ(tracker.processed_files, 6);
  expect_objects_match_their_keys("root/Data", 6);
}

TEST_F(upload_engine, files_that_changed_since_hashing_are_skipped_and_not_recorded) {
  std::string kept = write("kept.bin", pattern(700, 1));
  std::string linked = write("linked.bin", pattern(800, 2));
  std::string vanished = write("vanished.bin", pattern(900, 3));
  ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader());
  auto manifest = hash(manager, {kept, linked, vanished});
  // After hashing: one file becomes a link to another file of the root, one disappears.
  fs::remove(linked);
  fs::create_symlink(kept, linked);
  fs::remove(vanished);

  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 3, 2400);
  manager.uploader().upload_input_files(manifest, bucket_, files_.path(), "root/Data", &tracker,
                                        cache_.path());
  EXPECT_EQ(tracker.processed_files, 1);
  EXPECT_EQ(tracker.skipped_files, 0);
  expect_objects_match_their_keys("root/Data", 1);
  ja::ScopedCache<ja::CaskCheckCache> check(cache_.path());
  for (const auto& entry : manifest.paths) {
    bool recorded = check->get_entry(bucket_ + "/root/Data/" + entry.hash + ".xxh128").has_value();
    EXPECT_EQ(recorded, entry.path == "kept.bin") << entry.path;
  }
}

// A folder swapped for a link after hashing is followed to where the link leads: a file that then
// lies outside the root is skipped, one that stays inside goes up from its final path. A file
// read from another folder than the one hashed would break the key's promise, so both count.
TEST_F(upload_engine, a_folder_swapped_for_a_link_is_followed_and_checked_against_the_root) {
  std::string out_bytes = pattern(600, 4), in_bytes = pattern(500, 5);
  std::string escaping = write("away/f.bin", out_bytes);
  std::string staying = write("kept/g.bin", in_bytes);
  ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader());
  auto manifest = hash(manager, {escaping, staying});
  TempDir outside;
  fs::rename(files_ / "away", outside / "away");  // same bytes, now outside the root
  fs::create_symlink(outside / "away", files_ / "away");
  fs::rename(files_ / "kept", files_ / "other");  // same bytes, still inside
  fs::create_symlink(files_ / "other", files_ / "kept");

  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 2, 1100);
  manager.uploader().upload_input_files(manifest, bucket_, files_.path(), "root/Data", &tracker,
                                        cache_.path());
  EXPECT_EQ(tracker.processed_files, 1);
  auto store = admin_store();
  EXPECT_EQ(store->get("root/Data/" + ja::hash_data(in_bytes) + ".xxh128"), in_bytes);
  expect_objects_match_their_keys("root/Data", 1);
}

// The service names a resume's files by local path and key, and any member who may register a
// version decides both: a file goes up only from below the root the caller gives, and only when
// its bytes, hashed as opened, are the content its key names. Anything else refuses the run and
// nothing is stored.
TEST_F(upload_engine, a_resume_uploads_no_file_outside_its_root_or_unlike_its_key) {
  const std::string secret = pattern(700, 8), kept = pattern(900, 9);
  TempDir elsewhere;
  const fs::path private_file = elsewhere / "private" / "id_key";
  fs::create_directories(private_file.parent_path());
  std::ofstream(private_file, std::ios::binary) << secret;
  fs::create_symlink(elsewhere / "private", files_ / "linked");
  const std::string inside = write("inside.bin", kept);
  const std::string secret_hash = ja::hash_data(secret), kept_hash = ja::hash_data(kept);
  struct Case {
    const char* name;
    std::string location, key, message;
    std::uint64_t threshold;  // 0: small files; else the multipart threshold
  };
  const std::vector<Case> cases = {
      {"outside the root", private_file.string(), "root/Data/" + secret_hash + ".xxh128",
       "lies outside the asset's folder", 0},
      {"through a link out of the root", (files_ / "linked" / "id_key").string(),
       "root/Data/" + secret_hash + ".xxh128", "lies outside the asset's folder", 0},
      {"bytes unlike the key", inside, "root/Data/" + secret_hash + ".xxh128",
       "is not the content its object key", 0},
      {"a large file unlike its key", inside, "root/Data/" + secret_hash + ".xxh128",
       "is not the content its object key", 100},
      {"an algorithm the engine cannot hash", inside, "root/Data/" + kept_hash + ".zzz",
       "Unsupported hashing algorithm: zzz", 0},
      {"a key naming no hash", inside, "root/Data/.xxh128", "does not name a content hash", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader(c.threshold, c.threshold));
    try {
      manager.resume_upload_asset(files_.path(), {{c.location, c.key}}, {}, bucket_, std::nullopt,
                                  cache_.path());
      ADD_FAILURE() << "the resume went through";
    } catch (const std::exception& refused) {
      EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos) << refused.what();
    }
    for (const std::string& hash : {secret_hash, kept_hash})
      EXPECT_TRUE(cask_client()
                      .list_objects_v2(bucket_, "root/Data/" + hash, 1)
                      .value("Contents", nlohmann::json::array())
                      .empty())
          << hash;
  }
  // The same file, below the root and unchanged, goes up.
  ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader());
  manager.resume_upload_asset(files_.path(), {{inside, "root/Data/" + kept_hash + ".xxh128"}}, {},
                              bucket_, std::nullopt, cache_.path());
  EXPECT_EQ(admin_store()->get("root/Data/" + kept_hash + ".xxh128"), kept);
}

class multipart : public upload_engine {
 protected:
  static constexpr std::uint64_t PART = 1048576;
  // 5.5 parts: two batches, the last part short.
  multipart() : bytes_(pattern(5 * PART + PART / 2, 7)) {
    path_ = write("big.bin", bytes_);
    key_ = "root/Data/" + ja::hash_data(bytes_) + ".xxh128";
  }
  ja::AssetManifest manifest() {
    ja::CaskAssetManager manager({bucket_, "root", "project"}, uploader(PART, PART));
    return hash(manager, {path_});
  }
  // A monitor reading `state_`, and a worker recording what it pushes.
  std::unique_ptr<ja::UploadStateMonitor> monitor() {
    return std::make_unique<ja::UploadStateMonitor>(nullptr, "p", "a", 0.05, [this] {
      std::lock_guard lock(mutex_);
      return nlohmann::ordered_json{{"uploadState", state_}};
    });
  }
  std::unique_ptr<ja::UpdateMultipartUploadDataWorker> worker() {
    return std::make_unique<ja::UpdateMultipartUploadDataWorker>(
        nullptr, "p", "a", 0.05, [this](const ja::MultipartUploadData& data) {
          std::lock_guard lock(mutex_);
          pushed_.push_back(data);
        });
  }
  void set_state(const std::string& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  // The service reads `state` once the first batch's last part (4) is stored.
  void set_state_after_first_batch(const std::string& state, ja::UploadStateMonitor& monitor) {
    configure_hooks_ = [this, state, &monitor](HookStore& hooks) {
      hooks.after_part = [this, state, &monitor](int part) {
        if (part != 4) return;
        set_state(state);
        monitor.check_once();
      };
    };
  }

  std::string bytes_, path_, key_;
  std::mutex mutex_;
  std::string state_ = "UPLOADING";
  std::vector<ja::MultipartUploadData> pushed_;
};

TEST_F(multipart, progress_adds_up_to_exactly_the_file_size) {
  auto up = uploader(PART, PART);
  ja::CaskAssetManager manager({bucket_, "root", "project"}, up);
  auto m = hash(manager, {path_});
  auto w = worker();
  std::vector<std::int64_t> seen;
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 1,
                              static_cast<std::int64_t>(bytes_.size()));
  up->upload_input_files(m, bucket_, files_.path(), "root/Data", &tracker, cache_.path(),
                         std::nullopt, nullptr, w.get());
  EXPECT_EQ(tracker.processed_bytes, static_cast<std::int64_t>(bytes_.size()));
  EXPECT_EQ(tracker.processed_files, 1);
  EXPECT_EQ(hooks_->parts, (std::set<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(admin_store()->get(key_), bytes_);
  // The record after the first batch, then the empty record that clears the service's copy.
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(pushed_.empty());
  EXPECT_TRUE(pushed_.back().empty());
  EXPECT_EQ(w->payload(), ja::MultipartUploadData::object());
}

TEST_F(multipart, a_pause_keeps_the_upload_open_and_resume_continues_after_the_last_part) {
  auto m = manifest();
  auto mon = monitor();
  auto w = worker();
  set_state_after_first_batch("PAUSED", *mon);
  auto up = uploader(PART, PART);
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 1,
                              static_cast<std::int64_t>(bytes_.size()));
  try {
    up->upload_input_files(m, bucket_, files_.path(), "root/Data", &tracker, cache_.path(),
                           std::nullopt, mon.get(), w.get());
    FAIL() << "the pause was not noticed";
  } catch (const ja::AssetSyncPausedOrCancelledError& error) {
    ASSERT_TRUE(error.summary_statistics);
  }
  EXPECT_EQ(hooks_->aborts, 0);
  EXPECT_EQ(hooks_->parts, (std::set<int>{1, 2, 3, 4}));
  auto record = w->payload();
  ASSERT_EQ(record["lastCompletedPartNumber"], 4);
  ASSERT_EQ(record["completedParts"].size(), 4u);
  std::set<int> recorded;  // in the order the parts finished
  for (const auto& part : record["completedParts"]) recorded.insert(part["PartNumber"].get<int>());
  EXPECT_EQ(recorded, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(record["caskUploadKey"], key_);
  EXPECT_EQ(record["partsSize"], PART);
  EXPECT_EQ(record["totalParts"], 6);

  // Resume in a new run: only parts 5 and 6 travel, and the object is whole.
  configure_hooks_ = nullptr;
  set_state("UPLOADING");
  auto resumed_monitor = monitor();
  auto resumed_worker = worker();
  auto resumer = uploader(PART, PART);
  ja::CaskAssetManager manager({bucket_, "root", "project"}, resumer);
  auto summary = manager.resume_upload_asset(fs::path(path_).parent_path(), {{path_, key_}}, {},
                                             bucket_, record, cache_.path(), {},
                                             resumed_monitor.get(), resumed_worker.get());
  EXPECT_EQ(hooks_->parts, (std::set<int>{5, 6}));
  EXPECT_EQ(summary.processed_bytes, static_cast<std::int64_t>(bytes_.size()));
  EXPECT_EQ(summary.processed_files, 1);
  EXPECT_EQ(admin_store()->get(key_), bytes_);
}

TEST_F(multipart, a_cancel_aborts_the_open_upload) {
  auto m = manifest();
  auto mon = monitor();
  auto w = worker();
  set_state_after_first_batch("CANCELED", *mon);
  auto up = uploader(PART, PART);
  EXPECT_THROW(up->upload_input_files(m, bucket_, files_.path(), "root/Data", nullptr,
                                      cache_.path(), std::nullopt, mon.get(), w.get()),
               ja::AssetSyncPausedOrCancelledError);
  EXPECT_EQ(hooks_->aborts, 1);
  // The aborted upload takes no more parts.
  auto record = w->payload();
  try {
    admin_store()->complete_multipart(key_, record["multipartUploadId"], {}, true);
    ADD_FAILURE() << "the upload is still open";
  } catch (const ja::ObjectStoreError& error) {
    EXPECT_EQ(error.kind(), ja::ObjectStoreErrorKind::NOT_FOUND);
  }
  EXPECT_TRUE(admin_store()->list(key_, 1).objects.empty());
}

// Credentials that are out of date as soon as they are renewed: a part's retry fails again, so
// the file starts over with a new multipart upload, and the one it abandoned is aborted rather
// than left open. The server's clock moves past the credentials' lifetime: no waiting.
TEST_F(multipart, an_upload_abandoned_after_a_second_expiry_is_aborted) {
  auto m = manifest();
  // Records the uploads created and aborted through every store of every session.
  struct UploadsStore : HookStore {
    using HookStore::HookStore;
    std::string create_multipart(const std::string& k) override {
      auto id = HookStore::create_multipart(k);
      std::lock_guard lock(*shared_mutex);
      created->push_back(id);
      return id;
    }
    void abort_multipart(const std::string& k, const std::string& id) override {
      HookStore::abort_multipart(k, id);
      std::lock_guard lock(*shared_mutex);
      aborted->push_back(id);
    }
    std::mutex* shared_mutex = nullptr;
    std::vector<std::string>* created = nullptr;
    std::vector<std::string>* aborted = nullptr;
  };
  std::mutex uploads_mutex;
  std::vector<std::string> created, aborted;
  std::atomic<int> issued{0};
  std::atomic<bool> first_expiry{false};
  auto make_session = [&]() -> ja::StoreSession {
    auto credentials = scoped_session(nullptr, 60);
    // The first renewal's credentials expire at once: the retry meets a second expiry.
    if (++issued == 2) advance_clock(61);
    return {.make_store = [&, credentials](const std::string&) -> std::shared_ptr<ja::ObjectStore> {
              auto store = std::make_shared<UploadsStore>(std::make_shared<ja::CaskObjectStore>(
                  std::make_shared<vireo::CaskClient>(credentials, config_), bucket_));
              store->shared_mutex = &uploads_mutex;
              store->created = &created;
              store->aborted = &aborted;
              // The first credentials expire once a part is stored with them.
              store->after_part = [&](int) {
                if (!first_expiry.exchange(true)) advance_clock(61);
              };
              return store;
            },
            .account_id = {}};
  };
  ja::EngineContext context;
  context.store_session = make_session();
  context.session_refresh = make_session;
  ja::CaskAssetUploader up(std::move(context));
  up.set_small_file_threshold(PART);
  up.set_part_size(PART);
  up.upload_input_files(m, bucket_, files_.path(), "root/Data", nullptr, cache_.path());

  EXPECT_EQ(admin_store()->get(key_), bytes_);
  std::lock_guard lock(uploads_mutex);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(aborted, std::vector<std::string>{created[0]});
  try {
    admin_store()->complete_multipart(key_, created[0], {}, true);
    ADD_FAILURE() << "the abandoned upload is still open";
  } catch (const ja::ObjectStoreError& error) {
    EXPECT_EQ(error.kind(), ja::ObjectStoreErrorKind::NOT_FOUND);
  }
}

// One part refused for good while the batch's other parts are still on the wire: the batch ends
// with the refusal, and the parts still sending report their bytes into a batch that has given
// up on them, which must still be there to take them.
TEST_F(multipart, a_part_refused_while_others_still_send_ends_the_file_cleanly) {
  auto m = manifest();
  inject_fault({{"service", "cask"}, {"method", "PUT"}, {"status", 400}, {"count", 1}});
  struct LateStore : HookStore {
    using HookStore::HookStore;
    std::string upload_part(const std::string& k, const std::string& id, int n,
                            const ja::FileSlice& s, const ja::TransferOptions& o) override {
      // Part 1 alone reaches the store (and meets the refusal); the others wait until the batch
      // has given up, then report bytes as a transfer in flight would.
      if (n != 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!o.cancel->cancelled() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (o.progress) o.progress(s.length / 2);
      }
      return HookStore::upload_part(k, id, n, s, o);
    }
  };
  ja::StoreSession session{
      .make_store = [this](const std::string&) -> std::shared_ptr<ja::ObjectStore> {
        return std::make_shared<LateStore>(admin_store());
      },
      .account_id = {}};
  ja::EngineContext context;
  context.store_session = session;
  ja::CaskAssetUploader up(std::move(context));
  up.set_small_file_threshold(PART);
  up.set_part_size(PART);
  ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 1,
                              static_cast<std::int64_t>(bytes_.size()));
  try {
    up.upload_input_files(m, bucket_, files_.path(), "root/Data", &tracker, cache_.path());
    FAIL() << "the refused part went unnoticed";
  } catch (const ja::JobAttachmentsCaskClientError& error) {
    EXPECT_NE(std::string(error.what()).find("400"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(admin_store()->list(key_, 1).objects.empty());
  EXPECT_LE(tracker.processed_bytes, static_cast<std::int64_t>(bytes_.size()));
}

// A saved record read back from the service that is not this file's upload: it is set aside
// with a warning, nothing of it is used (its upload id names no upload: using it would fail),
// and the file goes up whole from its start, whether the resume comes through the manager or
// straight to the uploader.
TEST_F(multipart, a_hostile_saved_record_is_set_aside_and_the_file_uploaded_afresh) {
  using Record = ja::MultipartUploadData;
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
  };
  const Case cases[] = {
      {"part size 0", [](Record& r) { r["partsSize"] = 0; }},
      {"last part 2147483647", [](Record& r) { r["lastCompletedPartNumber"] = 2147483647; }},
      {"another file's path", [this](Record& r) { r["filePath"] = fs::canonical(path_).string(); }},
      {"a negative part size", [](Record& r) { r["partsSize"] = -1048576; }},
      {"a negative last part", [](Record& r) { r["lastCompletedPartNumber"] = -5; }},
      {"part number 0 among the completed",
       [](Record& r) {
         r["completedParts"] = {{{"PartNumber", 0}, {"ETag", "\"e\""}}};
         r["lastCompletedPartNumber"] = 1;
       }},
      {"part number 10001 among the completed",
       [](Record& r) {
         r["completedParts"] = {{{"PartNumber", 10001}, {"ETag", "\"e\""}}};
         r["lastCompletedPartNumber"] = 1;
       }},
      {"a part size that does not fit the file",
       [](Record& r) {
         r["partsSize"] = 4 * PART;
         r["lastCompletedPartNumber"] = 1;
       }},
      {"another key", [](Record& r) { r["caskUploadKey"] = "root/Data/0.xxh128"; }},
      {"a total that does not match", [](Record& r) { r["totalParts"] = 3; }},
      {"not an object",
       [](Record& r) {
         r = Record::array({1, 2});
       }},
  };
  unsigned seed = 100;
  for (const bool through_manager : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (through_manager ? " (manager)" : " (uploader)"));
      const std::string bytes = pattern(5 * PART + PART / 2, ++seed);
      const std::string path = write("resumed-" + std::to_string(seed) + ".bin", bytes);
      const std::string key = "root/Data/" + ja::hash_data(bytes) + ".xxh128";
      Record record = {{"multipartUploadId", "no-such-upload"},
                       {"caskUploadKey", key},
                       {"filePath", fs::canonical(path).string()},
                       {"fileSize", bytes.size()},
                       {"completedParts", Record::array()},
                       {"partsSize", PART},
                       {"totalParts", 6},
                       {"lastCompletedPartNumber", 0}};
      c.change(record);
      LogCapture log;
      auto up = uploader(PART, PART);
      ja::ProgressTracker tracker(ja::ProgressStatus::UPLOAD_IN_PROGRESS, 1,
                                  static_cast<std::int64_t>(bytes.size()));
      if (through_manager) {
        ja::CaskAssetManager manager({bucket_, "root", "project"}, up);
        auto summary = manager.resume_upload_asset(files_.path(), {{path, key}}, {}, bucket_,
                                                   record, cache_.path(), {});
        EXPECT_EQ(summary.processed_bytes, static_cast<std::int64_t>(bytes.size()));
      } else {
        up->resume_upload_files(files_.path(), {{path, key}}, bucket_, record,
                                ja::ManifestVersion::v2023_03_03, cache_.path(), &tracker);
        EXPECT_EQ(tracker.processed_bytes, static_cast<std::int64_t>(bytes.size()));
      }
      EXPECT_EQ(hooks_->parts, (std::set<int>{1, 2, 3, 4, 5, 6}));
      EXPECT_EQ(admin_store()->get(key), bytes);
      EXPECT_NE(log.text().find("is not continued"), std::string::npos) << log.text();
    }
  }
}

// A client killed at any point leaves no object whose bytes differ from its key's hash, and a
// second run completes the upload.
TEST_F(upload_engine, a_client_killed_mid_upload_is_completed_by_the_next_run) {
  for (unsigned i = 0; i < 150; ++i) write("k/f" + std::to_string(i), pattern(20000 + i, i));
  write("k/large.bin", pattern(6 * 1048576 + 5, 77));
  std::vector<std::string> argv = {UPLOAD_ENGINE_DRIVER,
                                   "upload",
                                   "--root",
                                   files_.path().string(),
                                   "--cache",
                                   cache_.path().string(),
                                   "--bucket",
                                   bucket_,
                                   "--prefix",
                                   "killed",
                                   "--threshold",
                                   "1048576",
                                   "--part-size",
                                   "1048576"};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  // Kill it once some objects are in the store.
  auto store = admin_store();
  for (int i = 0; i < 3000 && store->list("killed/Data/", 20).objects.size() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the upload ended before it was killed";
  // Writes the server had received may still land after the kill: what is there is whole.
  expect_objects_match_their_keys("killed/Data", std::nullopt);

  auto rerun = run_process(argv);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  expect_objects_match_their_keys("killed/Data", 151);
}

}  // namespace
}  // namespace veldra::testing
