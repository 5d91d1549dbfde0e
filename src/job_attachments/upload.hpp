#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/fd.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/engine_context.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/object_store.hpp"
#include "job_attachments/progress_tracker.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"

namespace veldra {
class ThreadPool;
}

// The upload engine; its implementation lives in job_attachments/upload/.
namespace veldra::job_attachments {

inline constexpr std::uint64_t CASK_MULTIPART_UPLOAD_CHUNK_SIZE = 262144000;  // 250 MiB
inline constexpr int CASK_UPLOAD_MAX_CONCURRENCY = 10;
// Parts of one large file in flight at a time.
inline constexpr int MULTIPART_BATCH_SIZE = 4;

using ManifestWriteHook = std::function<void(AssetManifest&)>;
// Called with the full manifest key right after the manifest is stored.
using EnsureConsistency = std::function<void(const std::string& full_manifest_key)>;
// Byte counts of a transfer; the answer is ignored by the uploader.
using BytesProgressHandler = std::function<void(std::int64_t bytes)>;

// A file still to be uploaded when an interrupted upload resumes.
struct FileToUpload {
  std::string userLocation;  // local path
  std::string caskLocation;  // full object key
};
// From the service's "filesToUpload" (or "uploadedFiles") list; missing members read as empty.
std::vector<FileToUpload> files_to_upload_from_json(const nlohmann::ordered_json& list);

// The content a data-object key names by its last component, "<hash>.<algorithm>". Raises
// MisconfiguredInputsError naming the key when it names no alphanumeric hash, and naming the
// algorithm when the engine cannot hash with it: a file to be stored under such a key cannot be
// checked against it.
struct KeyedContent {
  std::string hash;
  HashAlgorithm algorithm = HashAlgorithm::XXH128;
};
KeyedContent content_of_key(const std::string& key);
// The hash of an open file's bytes from its start to its end, read by offset.
std::string hash_open_file(int fd, HashAlgorithm algorithm);

// Everything of an upload after the manifests (CaskAssetManager::upload_assets) or the source
// root (CaskAssetUploader::upload_assets); all optional. The monitor, worker and tracker are the
// caller's and must outlive the call.
struct UploadAssetsOptions {
  // The manager's progress reports: it makes the run's tracker with them.
  ProgressCallback on_uploading_assets;
  // Set by the manager for each root it hands the uploader: the root's location name, the
  // run's tracker and the manager's write hooks.
  std::optional<std::string> file_system_location_name;
  ProgressTracker* progress_tracker = nullptr;
  std::optional<std::filesystem::path> cask_check_cache_dir;
  std::optional<std::filesystem::path> manifest_write_dir;
  std::optional<std::vector<std::string>> only_upload_paths;
  std::optional<std::string> override_manifest_prefix;
  std::optional<std::string> override_data_prefix;
  ManifestWriteHook pre_manifest_write_hook;
  ManifestWriteHook post_manifest_write_hook;
  UploadStateMonitor* state_monitor = nullptr;
  UpdateMultipartUploadDataWorker* multipart_upload_data_worker = nullptr;
  EnsureConsistency ensure_consistency;
  std::optional<std::filesystem::path> metadata_file_path;
  std::optional<std::string> partial_manifest_key;
  std::optional<std::string> manifest_hash;
  std::optional<std::string> manifest_name;
};

// Moves an asset root's bytes into the object store: the metadata file, the manifest, then
// every listed file not already stored, under its content-addressed key. Files up to the
// small-file threshold go up in one create-only write each, several at a time; larger ones one
// after another by multipart upload, four parts at a time, their progress pushed to the service
// so a paused upload can resume. No file is ever held in memory: bodies stream from the opened
// file. Expired credentials are renewed once per call (and once more per file).
class CaskAssetUploader {
 public:
  // Takes the context's upload settings (AssetSyncError when either is not a positive integer),
  // its session (std::invalid_argument without one) and refresh, and the command's token: a
  // cancelled token stops every transfer of the uploader.
  explicit CaskAssetUploader(EngineContext context);
  ~CaskAssetUploader();
  CaskAssetUploader(const CaskAssetUploader&) = delete;
  CaskAssetUploader& operator=(const CaskAssetUploader&) = delete;

  // Stores the metadata file (when given), the manifest, and the manifest's files. Returns the
  // partial manifest key and the manifest hash.
  std::pair<std::string, std::string> upload_assets(
      const ProjectSettings& project_settings, AssetManifest manifest,
      const std::optional<std::string>& partial_manifest_prefix,
      const std::filesystem::path& source_root, const UploadAssetsOptions& options = {});

  void upload_input_files(
      const AssetManifest& manifest, const std::string& cask_bucket,
      const std::filesystem::path& source_root, const std::string& cask_cas_prefix,
      ProgressTracker* progress_tracker = nullptr,
      const std::optional<std::filesystem::path>& cask_check_cache_dir = std::nullopt,
      const std::optional<std::vector<std::string>>& only_upload_paths = std::nullopt,
      UploadStateMonitor* state_monitor = nullptr,
      UpdateMultipartUploadDataWorker* multipart_upload_data_worker = nullptr,
      bool is_resume_upload = false,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data = std::nullopt);

  // Continues an interrupted upload: the file of the multipart data first, from the part after
  // its "lastCompletedPartNumber". The service names the files, so each goes up only when it
  // lies below `asset_root` (links resolved) and its bytes, hashed as opened, are the content
  // its key names; any other file fails the run with MisconfiguredInputsError naming it.
  void resume_upload_files(
      const std::filesystem::path& asset_root, const std::vector<FileToUpload>& files_to_upload,
      const std::string& cask_bucket,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data,
      ManifestVersion manifest_version = ManifestVersion::v2023_03_03,
      const std::optional<std::filesystem::path>& cask_check_cache_dir = std::nullopt,
      ProgressTracker* progress_tracker = nullptr, UploadStateMonitor* state_monitor = nullptr,
      UpdateMultipartUploadDataWorker* multipart_upload_data_worker = nullptr);

  // One manifest entry: (whether it was handed to the upload, its size).
  std::pair<bool, std::int64_t> upload_object_to_cas(
      const ManifestPath& file, HashAlgorithm hash_algorithm, const std::string& cask_bucket,
      const std::filesystem::path& source_root, const std::string& cask_cas_prefix,
      CaskCheckCache* cask_check_cache, ProgressTracker* progress_tracker,
      UploadStateMonitor* state_monitor,
      UpdateMultipartUploadDataWorker* multipart_upload_data_worker, bool is_small_file,
      bool is_resume_upload = false,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data = std::nullopt);

  // One local file to `key`. False when the file was skipped (a directory, missing, outside
  // `base_dir`, or refused by the safe opening): nothing was written and nothing is recorded.
  bool upload_file_to_cask(
      const std::filesystem::path& local_path, const std::string& cask_bucket,
      const std::string& key, ProgressTracker* progress_tracker = nullptr,
      const std::optional<std::filesystem::path>& base_dir = std::nullopt,
      UploadStateMonitor* state_monitor = nullptr,
      UpdateMultipartUploadDataWorker* multipart_upload_data_worker = nullptr,
      bool is_small_file = true,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data = std::nullopt);

  // Bytes already in memory (a manifest) with a create-only write.
  void upload_bytes_to_cask(std::string_view bytes, const std::string& cask_bucket,
                            const std::string& key,
                            const BytesProgressHandler& progress_handler = {},
                            const std::map<std::string, std::string>& metadata = {});

  // Whether an object exists at `key`, by a one-key listing (the credentials may only write).
  bool file_already_uploaded(const std::string& cask_bucket, const std::string& key);

  std::uint64_t small_file_threshold() const { return small_file_threshold_; }
  int small_file_workers() const { return num_upload_workers_; }
  // Small-file writes each worker keeps in flight at once: the pool's connections shared out
  // between the workers (pool / workers, at least 1), so that the whole pool is busy.
  int small_file_writes_per_worker() const { return small_file_in_flight_; }
  // How many times the credentials were renewed during this uploader's life.
  int credential_renewals() const;

  // Test knobs, so multipart paths run on small files: the threshold above which a file goes
  // up in parts, and the part size (0: calculate_part_size).
  void set_small_file_threshold(std::uint64_t bytes) { small_file_threshold_ = bytes; }
  void set_part_size(std::uint64_t bytes) { part_size_override_ = bytes; }
  // The smallest part a saved multipart upload may have used: the store's minimum, or the part
  // size set above when that is smaller.
  std::uint64_t min_part_size() const {
    return part_size_override_ ? std::min(part_size_override_, STORE_MIN_PART_SIZE)
                               : STORE_MIN_PART_SIZE;
  }

 private:
  struct BucketStore;
  struct ListedKeys;
  class OpenFolders;
  // What a run of upload_input_files shares between its files: the objects its listing found
  // (null: ask per file) and the resolved source root (null: resolve it per file).
  struct RunShared {
    HashAlgorithm hash_algorithm = HashAlgorithm::XXH128;
    std::string bucket;
    std::filesystem::path source_root;
    std::string cas_prefix;
    CaskCheckCache* cache = nullptr;
    ProgressTracker* tracker = nullptr;
    UploadStateMonitor* monitor = nullptr;
    UpdateMultipartUploadDataWorker* worker = nullptr;
    bool is_resume = false;
    const ListedKeys* listed = nullptr;
    const std::string* resolved_root = nullptr;
    // The entry's object key: its hash alone when resuming, else under the CAS prefix.
    std::string key_of(const ManifestPath& entry) const;
  };
  // One local file to one key.
  struct FileUpload {
    std::filesystem::path local_path;
    std::string bucket;
    std::string key;
    ProgressTracker* tracker = nullptr;
    std::optional<std::filesystem::path> base_dir;  // the file must lie below it
    const std::string* resolved_base = nullptr;     // base_dir resolved, when already known
    UploadStateMonitor* monitor = nullptr;
    UpdateMultipartUploadDataWorker* worker = nullptr;
    bool is_small_file = true;
    const std::optional<MultipartUploadData>* existing = nullptr;  // never null
    const CancelToken* cancel = nullptr;                           // never null
    OpenFolders* folders = nullptr;  // the calling thread's open folders (null: this file's own)
    // A resume's file: the content its key names, which the opened bytes must hash to; a file
    // outside base_dir is refused rather than skipped.
    std::optional<KeyedContent> expected;
  };
  // The opened file a multipart upload reads (`fd`, by offset); `body_path` names it in errors.
  struct LargeFileSource {
    std::string body_path;
    std::string file_path;
    std::uint64_t size = 0;
    int fd = -1;
  };
  // Raises AssetSyncPausedOrCancelledError (cancelling `pool`) once the service asks for a pause
  // or a cancel.
  void check_pause_or_cancel(const RunShared& run, ThreadPool* pool);
  // The small files on a pool of num_upload_workers_ threads; those `known` marks (the cache or
  // the listing answers them) are skipped without a worker.
  void upload_small_files(const std::vector<const ManifestPath*>& small,
                          const std::vector<bool>& known, const RunShared& run,
                          const CancelToken& run_token);
  // The large files one after another; when resuming, the one in flight first.
  void upload_large_files(std::vector<const ManifestPath*> large, const RunShared& run,
                          const std::optional<MultipartUploadData>& existing_multipart_upload_data,
                          const CancelToken& run_token);
  std::pair<bool, std::int64_t> upload_object(
      const ManifestPath& file, const RunShared& run, bool is_small_file,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data,
      const CancelToken& cancel, OpenFolders* folders = nullptr);
  // The checks before an entry is written: absent when the check cache or the bucket already
  // holds its key (logged and remembered), else the request that writes it. `cache_key` is set
  // either way.
  std::optional<FileUpload> plan_upload(
      const ManifestPath& file, const RunShared& run, bool is_small_file,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data,
      const CancelToken& cancel, OpenFolders* folders, std::string& cache_key);
  // Raises Cancelled when stopped; the public entry points translate it.
  bool upload_file(const FileUpload& request);
  // A file opened for its upload: where it lies, resolved, and its size now.
  struct OpenedSource {
    UniqueFd fd;
    std::string resolved;
    std::uint64_t size = 0;
  };
  // Opens the file of `request` safely (no final link, below its base directory); nothing when
  // it is to be skipped (a directory silently, anything else with a warning).
  std::optional<OpenedSource> open_source(const FileUpload& request);
  // What a failed write of `request` means: true for an object that appeared meanwhile (412,
  // counted as processed); otherwise raises the engine's error for it. `file_size` and `counted`
  // as far as the write got.
  bool upload_failed(const FileUpload& request, const std::exception_ptr& failure,
                     std::int64_t file_size, std::int64_t counted);
  // The bytes sent for `request` do not hash to its content-addressed key (`error`: the store's
  // refusal, or the comparison of its answer): raises the AssetSyncError that names the file.
  [[noreturn]] void raise_changed_file(const FileUpload& request, const ObjectStoreError& error);
  // Several small files' entries, their writes in flight at once from the calling thread; each
  // entry's (handed, size) as upload_object gives it, or its error.
  struct EntryOutcome {
    std::pair<bool, std::int64_t> result{false, 0};
    std::exception_ptr error;
  };
  std::vector<EntryOutcome> upload_small_batch(const std::vector<const ManifestPath*>& entries,
                                               const RunShared& run, const CancelToken& cancel,
                                               OpenFolders* folders);
  // Lists `prefix` page by page while that costs less than asking for `wanted` keys one by one.
  std::shared_ptr<const ListedKeys> list_existing(const std::string& cask_bucket,
                                                  const std::string& prefix, std::size_t wanted);
  std::shared_ptr<ObjectStore> store_for(const std::string& bucket);
  void renew_store(const std::string& bucket, const std::shared_ptr<ObjectStore>& stale);
  // A store of `bucket` made after renewing the session (when a refresh is configured).
  std::shared_ptr<ObjectStore> refreshed_store(const std::string& bucket);
  // A store of `bucket` that starts as `initial` and renews the session on every expiry.
  std::shared_ptr<ObjectStore> renewing_store(const std::string& bucket,
                                              std::shared_ptr<ObjectStore> initial);
  StoreSession current_session() const;
  // `counted` collects the bytes counted on the tracker.
  void upload_large_file(const FileUpload& request, const LargeFileSource& source,
                         std::int64_t& counted);
  // Parts numbers.first..numbers.second, MULTIPART_BATCH_SIZE at a time; returns them as done.
  std::vector<CompletedPart> upload_part_batch(const FileUpload& request,
                                               const LargeFileSource& source, ObjectStore& store,
                                               const std::string& upload_id,
                                               std::uint64_t part_size, std::pair<int, int> numbers,
                                               std::int64_t& counted);

  StoreSession session_;
  SessionRefresh session_refresh_;
  const CancelToken* cancel_ = nullptr;
  std::uint64_t small_file_threshold_ = 0;
  int num_upload_workers_ = 1;
  int small_file_in_flight_ = 1;
  std::uint64_t part_size_override_ = 0;
  mutable std::mutex stores_mutex_;
  std::map<std::string, std::shared_ptr<BucketStore>> stores_;
  std::atomic<int> renewals_{0};
};

}  // namespace veldra::job_attachments
