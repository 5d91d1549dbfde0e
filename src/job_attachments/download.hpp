#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/engine_context.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/object_store.hpp"
#include "job_attachments/os_file_permission.hpp"
#include "job_attachments/progress_tracker.hpp"

// The download engine: manifest and metadata fetchers, and the parallel, partitioned download
// of manifest entries into local roots. Every object-store access goes through ObjectStore; a
// "session" is an ObjectStore of the project's bucket.
namespace veldra::job_attachments {

// Divides settings.cask_max_pool_connections into the worker count reported in the log.
inline constexpr int CASK_DOWNLOAD_MAX_CONCURRENCY = 5;
// Files per partition: also the most hashes one scoped credential request covers.
inline constexpr std::size_t DOWNLOAD_PARTITION_MAX_ITEMS = 10;
// Storage messages count in units of 2^30 bytes.
inline constexpr double BYTES_PER_GB = 1073741824.0;
// The engine writes received bytes to the file in pieces of at least this size.
inline constexpr std::size_t DOWNLOAD_WRITE_PIECE = 1 << 20;
// Objects at least this large come in parallel ranged reads of DOWNLOAD_RANGE_BYTES.
inline constexpr std::uint64_t DOWNLOAD_RANGED_THRESHOLD = 16ull << 20;
inline constexpr std::uint64_t DOWNLOAD_RANGE_BYTES = 8ull << 20;
inline constexpr int DOWNLOAD_RANGE_THREADS = 4;
// A run's received files wait under their temporary names for one flush to stable storage
// shared by many; a batch is flushed and placed once it holds this many files, or once its
// oldest file has waited DOWNLOAD_PLACEMENT_DELAY.
inline constexpr std::size_t DOWNLOAD_PLACEMENT_BATCH_FILES = 2000;
inline constexpr std::chrono::milliseconds DOWNLOAD_PLACEMENT_DELAY{200};

// Handed to CreateDownloadSession; the asset download passes "project_id" and "asset_id".
using DownloadContext = std::map<std::string, std::string>;
// Given the hashes of one partition's files (in partition order), the base session and the
// context, returns a store whose reads are scoped to those hashes. Called once per partition;
// the store is dropped when the partition ends.
using CreateDownloadSession = std::function<std::shared_ptr<ObjectStore>(
    const std::vector<std::string>& file_hashes, const std::shared_ptr<ObjectStore>& session,
    const DownloadContext& download_context)>;

// (size in bytes from the manifest, absolute local path) of one entry; the path is absent when
// the entry was skipped because a file was already there.
using DownloadResult = std::pair<std::int64_t, std::optional<std::string>>;

// A manifest entry that did not arrive, and why.
struct FailedDownload {
  std::string path;  // relative, as in the manifest
  std::string reason;
};

// Some files did not arrive (the others did): the message names them. `summary_statistics`
// holds the run's counts when the downloader raised it.
class DownloadIncompleteError : public AssetSyncError {
 public:
  explicit DownloadIncompleteError(std::vector<FailedDownload> failed,
                                   std::shared_ptr<const SummaryStatistics> summary = nullptr);
  std::vector<FailedDownload> failed_files;
  std::shared_ptr<const SummaryStatistics> summary_statistics;
};

// One transfer run: where its files go, how they are fetched, and what stops it.
struct DownloadRequest {
  HashAlgorithm hash_algorithm = HashAlgorithm::XXH128;
  std::string local_download_dir;  // absolute
  std::string cask_bucket;         // names the bucket in error messages
  std::string cas_prefix;
  // The store to read with: `cask_client` when given, else `session`; a scoped one from
  // `create_download_session` when it and the context are given.
  std::shared_ptr<ObjectStore> cask_client;
  std::shared_ptr<ObjectStore> session;
  ProgressTracker* progress_tracker = nullptr;
  FileConflictResolution file_conflict_resolution = FileConflictResolution::CREATE_COPY;
  DownloadContext download_context;
  CreateDownloadSession create_download_session;
  // The token that stops the run (read per piece of every transfer); null: only the tracker.
  const CancelToken* cancel = nullptr;
  // Flush each file to stable storage before it takes its name.
  bool fsync_files = true;
};

// ---------------------------------------------------------------------------------------------
// Fetchers. `cask_bucket` names the bucket in error messages; the store is already bound to it.

// The context gives the manifest cache's directory and records the fetchers' latencies.

// The whole object, decoded as UTF-8. Store failures become JobAttachmentsCaskClientError
// (action "downloading binary file", with guidance by status), JobAttachmentCaskVireoCoreError
// or AssetSyncError.
std::string get_string_from_cask_obj(const std::string& obj_key, const std::string& cask_bucket,
                                     ObjectStore& session);
// Through the local object cache: a key read once is never fetched again.
AssetManifest get_manifest_from_cask(const std::string& manifest_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context);
// Not cached here.
AssetMetadata get_metadata_from_cask(const std::string& metadata_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context);
// The manifest object's user metadata "asset-root", absent when it has none.
std::optional<std::string> _get_asset_root_from_cask(const std::string& manifest_key,
                                                     const std::string& cask_bucket,
                                                     ObjectStore& session);

// Local root -> entries to download there, in order of first appearance.
using ObjectsByRoot = std::vector<std::pair<std::string, ManifestPathGroup>>;

// Every manifest of `attachments` with an input manifest path, grouped by its root path.
ObjectsByRoot get_job_input_paths_by_asset_root(const ProjectSettings& cask_settings,
                                                const Attachments& attachments,
                                                ObjectStore& session, const EngineContext& context);
// { root: the manifest's entries in `paths_to_include` (all when absent or empty) minus
// `paths_to_filter` }.
ObjectsByRoot get_paths_from_single_manifest_by_asset_root(
    const ProjectSettings& cask_settings, const std::string& root, const std::string& manifest_key,
    const std::optional<std::set<std::string>>& paths_to_include,
    const std::set<std::string>& paths_to_filter, ObjectStore& session,
    const EngineContext& context);

// ---------------------------------------------------------------------------------------------
// Download.

// One entry into `local_download_dir` (absolute). The bytes go to a temporary file beside the
// target, are checked against the entry's hash as they arrive, get the manifest's times, and
// are renamed into place only when complete and correct: the target never holds part of a file
// or wrong bytes. Conflicts with an existing regular file follow `file_conflict_resolution`
// (SKIP: absent result without contacting the store; OVERWRITE; CREATE_COPY: "a (1).txt").
// Raises AssetSyncCancelledError "File download cancelled." when the tracker has stopped or the
// request's token is cancelled, and the object-store errors of the engine otherwise (a hash
// mismatch is an AssetSyncError). Reads with `transfer_manager`, whatever the request's stores.
DownloadResult download_file(const ManifestPath& file, const DownloadRequest& request,
                             ObjectStore& transfer_manager);

// The name CREATE_COPY writes instead of `target`: " (1)" before the last extension, repeated
// until no regular file of that name exists ("a.txt" -> "a (1).txt" -> "a (1) (1).txt").
std::filesystem::path _next_free_copy_name(const std::filesystem::path& target);

// Size-balanced partitions of at most `max_items` entries: largest first, each into the
// lightest partition with room. Sorts `manifest_paths` in place (largest first, stable).
std::vector<std::vector<ManifestPath>> balanced_partition(
    std::vector<ManifestPath>& manifest_paths,
    std::size_t max_items = DOWNLOAD_PARTITION_MAX_ITEMS);

struct PartitionResult {
  std::vector<DownloadResult> results;
  std::vector<FailedDownload> failed;
};

// Where a run's received files wait for their shared flush and their names (see
// download/download_internal.hpp).
namespace download_internal {
class DeferredPlacement;
}
using download_internal::DeferredPlacement;

// The partition's files one after another on one store: a scoped one from
// `create_download_session` when it and the context are given, else `cask_client`, else
// `session`, made when the first file needs a transfer (a partition of skipped files asks for no
// credentials). A failed file is recorded and the next one tried; a stop (veldra::Cancelled)
// ends the partition and propagates. With `placement`, each received file is handed to it (its
// result names the intended target; the placement reports where it went) instead of being
// flushed and placed on its own.
PartitionResult download_files_in_partition(const std::vector<ManifestPath>& files,
                                            const DownloadRequest& request,
                                            DeferredPlacement* placement = nullptr);

// The partitions on a pool of `pool_size` threads; returns the absolute, symlink-resolved paths
// of the files written. Received files are flushed to stable storage in batches and only then
// take their names; a file counts as processed once received whole. Files that did not arrive
// are appended to `failed` when given; without it the call raises DownloadIncompleteError after
// every partition has run. A stop raises veldra::Cancelled once what arrived whole is placed.
std::vector<std::string> _download_files_parallel(std::vector<ManifestPath> files,
                                                  const DownloadRequest& request,
                                                  int num_download_workers, int pool_size,
                                                  std::vector<FailedDownload>* failed = nullptr);

// The bucket and full CAS prefix of `cask_settings`, the pool sizes of the context. Raises
// AssetSyncCancelledError "File download cancelled." when stopped.
std::vector<std::string> download_files(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution = FileConflictResolution::CREATE_COPY,
    const DownloadContext& download_context = {},
    const CreateDownloadSession& create_download_session = {},
    std::vector<FailedDownload>* failed = nullptr);

// Whole manifests, one per local root, with CREATE_COPY; containment is checked against each
// symlink-resolved root, and the permission settings (of the host's kind) are applied to what
// was written. No storage check. Raises DownloadIncompleteError when files did not arrive.
DownloadSummaryStatistics download_files_from_manifests(
    const EngineContext& context, const std::string& cask_bucket,
    const std::vector<std::pair<std::string, AssetManifest>>& manifests_by_root,
    const std::string& cas_prefix,
    const std::optional<FileSystemPermissionSettings>& fs_permission_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressCallback on_downloading_files = {},
    std::shared_ptr<spdlog::logger> logger = nullptr);

// ---------------------------------------------------------------------------------------------
// Downloaders.

class Downloader {
 public:
  Downloader(EngineContext context, ProjectSettings cask_settings,
             std::shared_ptr<ObjectStore> session, DownloadContext download_context = {},
             CreateDownloadSession create_download_session = {});
  virtual ~Downloader() = default;

  // Root -> sorted, distinct relative paths of its group.
  std::map<std::string, std::vector<std::string>> get_object_paths_by_root() const;

  // Checks free space and containment before the first transfer, downloads every group and
  // returns the summary. Raises AssetSyncCancelledError "Download cancelled. (Downloaded {n}
  // files before cancellation.)" when `on_downloading_files` answers false, and
  // DownloadIncompleteError (after every other file) when files did not arrive. Runs once.
  DownloadSummaryStatistics download(
      FileConflictResolution file_conflict_resolution = FileConflictResolution::CREATE_COPY,
      ProgressCallback on_downloading_files = {});

  EngineContext context;
  ProjectSettings cask_settings;
  std::shared_ptr<ObjectStore> session;
  DownloadContext download_context;
  CreateDownloadSession create_download_session;
  ObjectsByRoot objects_by_root;
};

class SingleManifestDownloader : public Downloader {
 public:
  // Fetches the manifest (through the cache) with `session` and groups its entries under
  // `download_root`.
  SingleManifestDownloader(EngineContext context, ProjectSettings cask_settings,
                           const std::string& manifest_key, const std::string& download_root,
                           std::shared_ptr<ObjectStore> session,
                           const std::optional<std::set<std::string>>& paths_to_download = {},
                           const std::set<std::string>& paths_to_filter = {},
                           DownloadContext download_context = {},
                           CreateDownloadSession create_download_session = {});

  // Moves `original_root`'s group to `new_root` (made absolute and normal): merged into an
  // existing group with colliding paths renamed "{prefix}_{path}", or renamed in place.
  void set_root_path(const std::string& original_root, const std::string& new_root);
};

// ---------------------------------------------------------------------------------------------
// Helpers.

// Absent for none, the manifest itself for one; entries merged by path (a later entry replaces
// an earlier one in the earlier position), total size summed.
std::optional<AssetManifest> merge_asset_manifests(const std::vector<AssetManifest>& manifests);

// Refuses a relative root (std::invalid_argument "The provided root path is not an absolute
// path: {root}") and the first path that is absolute, holds "..", or resolves (symlinks
// followed) outside the resolved root (PathOutsideDirectoryError "The provided path is not under
// the root directory: {path}").
void _ensure_paths_within_directory(const std::string& root_path,
                                    const std::vector<std::string>& paths_relative_to_root);

// Root -> bytes needed there, the free space as the context reads it. AssetSyncError when the
// free space cannot be read, AssetSyncInsufficientStorage "Insufficient storage space for
// download. {r} GB required, but {a} GB available. " when a root lacks room.
void _check_available_storage(
    const std::vector<std::pair<std::string, std::int64_t>>& download_paths,
    const EngineContext& context);

// The context's cask_max_pool_connections / CASK_DOWNLOAD_MAX_CONCURRENCY, at least 1.
int _get_num_download_workers(const EngineContext& context);

// std::invalid_argument unless the settings are of the host's kind, then applies them.
void _set_fs_group(const std::vector<std::string>& file_paths, const std::string& local_root,
                   const FileSystemPermissionSettings& fs_permission_settings);

}  // namespace veldra::job_attachments
