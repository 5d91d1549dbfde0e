#include "job_attachments/download.hpp"

// Runs: entries in size-balanced partitions on a pool, received files placed in batches.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <queue>

#include "common/thread_pool.hpp"
#include "job_attachments/download/download_internal.hpp"

namespace veldra::job_attachments {
using namespace download_internal;

// -------------------------------------------------------------------------------------------------

DownloadIncompleteError::DownloadIncompleteError(std::vector<FailedDownload> failed,
                                                 std::shared_ptr<const SummaryStatistics> summary)
    : AssetSyncError([&] {
        constexpr std::size_t SHOWN = 50;
        std::string text =
            fmt::format("The download did not complete: {} file{} did not arrive:", failed.size(),
                        failed.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < failed.size() && i < SHOWN; ++i)
          text += fmt::format("\n  {}: {}", failed[i].path, failed[i].reason);
        if (failed.size() > SHOWN) text += fmt::format("\n  and {} more", failed.size() - SHOWN);
        return text;
      }()),
      failed_files(std::move(failed)),
      summary_statistics(std::move(summary)) {}

std::vector<std::vector<ManifestPath>> balanced_partition(std::vector<ManifestPath>& manifest_paths,
                                                          std::size_t max_items) {
  if (max_items == 0) throw std::invalid_argument("max_items must be positive");
  std::stable_sort(manifest_paths.begin(), manifest_paths.end(),
                   [](const ManifestPath& a, const ManifestPath& b) { return a.size > b.size; });
  const std::size_t count = (manifest_paths.size() + max_items - 1) / max_items;
  std::vector<std::vector<ManifestPath>> partitions(count);
  using Slot = std::pair<std::int64_t, std::size_t>;  // (total size, index): lightest, then lowest
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> heap;
  for (std::size_t i = 0; i < count; ++i) heap.emplace(0, i);
  for (const auto& entry : manifest_paths) {
    while (!heap.empty()) {
      auto [total, index] = heap.top();
      heap.pop();
      if (partitions[index].size() >= max_items) continue;  // full: it can take nothing more
      partitions[index].push_back(entry);
      heap.emplace(total + entry.size, index);
      break;
    }
  }
  // Every partition is used (count * max_items >= n, and each takes at most max_items), so index
  // order is also the order of first use.
  std::erase_if(partitions, [](const auto& partition) { return partition.empty(); });
  return partitions;
}

PartitionResult download_files_in_partition(const std::vector<ManifestPath>& files,
                                            const DownloadRequest& request,
                                            DeferredPlacement* placement) {
  log()->info("Downloading {} files", files.size());
  const auto& download_context = request.download_context;
  const auto& create_download_session = request.create_download_session;
  PartitionResult result;
  // The store is made when the first file needs it: a partition whose files are all skipped asks
  // for no credentials.
  std::shared_ptr<ObjectStore> store;
  auto get_store = [&]() -> ObjectStore& {
    if (store) return *store;
    try {
      if (!download_context.empty() && create_download_session) {
        std::vector<std::string> hashes;
        hashes.reserve(files.size());
        for (const auto& file : files) hashes.push_back(file.hash);
        store = create_download_session(hashes, request.session, download_context);
      } else {
        store = request.cask_client ? request.cask_client : request.session;
      }
      if (!store) throw AssetSyncError("No object-store session to download with");
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      // Credentials refused for one partition are refused for the others: the run stops here
      // rather than asking again for each of them.
      log()->error("Cannot download {} files: {}", files.size(), error.what());
      throw AssetSyncError(
          fmt::format("Cannot get credentials to download files: {}", error.what()));
    }
    return *store;
  };
  // The files to fetch, CASK_DOWNLOAD_MAX_CONCURRENCY of them in flight at once from this
  // thread: what one worker's transfers keep open of the pool's connections.
  std::vector<const ManifestPath*> batch;
  auto fetch_batch = [&] {
    if (batch.empty()) return;
    ObjectStore& transfer_manager = get_store();
    auto outcomes = fetch_files(batch, request, transfer_manager, placement);
    // Every outcome is taken before the batch's first error that ends the partition is raised:
    // what arrived still takes its name.
    std::exception_ptr fatal;
    for (std::size_t n = 0; n < batch.size(); ++n) {
      const ManifestPath& file = *batch[n];
      auto& outcome = outcomes[n];
      if (auto* skipped = std::get_if<DownloadResult>(&outcome)) {
        result.results.push_back(*skipped);
      } else if (auto* ready = std::get_if<ReadyFile>(&outcome)) {
        if (!placement) {
          try {
            result.results.push_back(place_file(*ready));
          } catch (const std::exception& error) {
            log()->error("{}", error.what());
            result.failed.push_back({file.path, error.what()});
          }
        } else {
          result.results.emplace_back(file.size, ready->target.string());
          placement->add(std::move(*ready));
        }
      } else {
        try {
          std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const Cancelled&) {
          if (!fatal) fatal = std::current_exception();
        } catch (const StoreUnreachableError&) {
          // every other file would wait out the same retries
          if (!fatal) fatal = std::current_exception();
        } catch (const std::invalid_argument&) {
          // a conflict choice no file can use
          if (!fatal) fatal = std::current_exception();
        } catch (const std::exception& error) {
          log()->error("{}", error.what());
          result.failed.push_back({file.path, error.what()});
        }
      }
    }
    batch.clear();
    if (fatal) std::rethrow_exception(fatal);
  };
  for (const auto& file : files) {
    if (request.file_conflict_resolution == FileConflictResolution::SKIP) {
      const fs::path target = fs::path(request.local_download_dir) / fs::path(file.path);
      if (holds_regular_file(target)) {
        // A retry after a killed run: its temporary files go even where nothing is downloaded.
        sweep_stale_partials(target.parent_path());
        result.results.emplace_back(file.size, std::nullopt);
        continue;
      }
    }
    batch.push_back(&file);
    if (batch.size() >= static_cast<std::size_t>(CASK_DOWNLOAD_MAX_CONCURRENCY)) fetch_batch();
  }
  fetch_batch();
  return result;
}

std::vector<std::string> _download_files_parallel(std::vector<ManifestPath> files,
                                                  const DownloadRequest& request,
                                                  int num_download_workers, int pool_size,
                                                  std::vector<FailedDownload>* failed) {
  auto partitions = balanced_partition(files);
  log()->info("Downloading {} files in {} partitions with {} workers", files.size(),
              partitions.size(), num_download_workers);
  ProgressTracker* progress_tracker = request.progress_tracker;
  // The run's own token: a stop of one partition stops the others, not the command.
  CancelToken run_token(request.cancel);
  DownloadRequest run = request;
  run.cancel = &run_token;

  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<FailedDownload> missing;
  std::exception_ptr failure;
  // A received file was counted as processed when its partition ended; one that then cannot take
  // its name is counted again as what it turned out to be.
  DeferredPlacement placement(
      [&](DeferredPlacement::Outcome outcome) {
        if (!outcome.path && progress_tracker) {
          progress_tracker->increase_processed(-1, 0);
          if (!outcome.error) progress_tracker->increase_skipped(1, outcome.size);
        }
        std::lock_guard lock(mutex);
        if (outcome.path)
          paths.push_back(std::move(*outcome.path));
        else if (outcome.error)
          missing.push_back({std::move(outcome.relative), std::move(*outcome.error)});
      },
      request.fsync_files);
  {
    veldra::ThreadPool pool(
        {.threads = std::clamp<std::size_t>(partitions.size(), 1,
                                            static_cast<std::size_t>(std::max(pool_size, 1))),
         .queue_capacity = std::max<std::size_t>(partitions.size(), 1),
         .name = "download",
         .parent = &run_token});
    for (const auto& partition : partitions) {
      (void)pool.submit([&, &partition = partition] {
        try {
          auto result = download_files_in_partition(partition, run, &placement);
          // A received file's bytes were counted as they arrived; where it lands comes from
          // the placement.
          if (progress_tracker)
            for (const auto& [size, path] : result.results) {
              if (path)
                progress_tracker->increase_processed(1, 0);
              else
                progress_tracker->increase_skipped(1, size);
              progress_tracker->report_progress();
            }
          std::lock_guard lock(mutex);
          missing.insert(missing.end(), result.failed.begin(), result.failed.end());
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
          run_token.cancel();
        }
      });
    }
    pool.wait();
  }
  // Also after a cancellation: what arrived whole takes its name.
  placement.finish();
  if (failure) std::rethrow_exception(failure);
  if (progress_tracker) progress_tracker->report_progress();
  if (!missing.empty()) {
    if (!failed) throw DownloadIncompleteError(std::move(missing));
    failed->insert(failed->end(), missing.begin(), missing.end());
  }
  return paths;
}

namespace download_internal {

// download_files without the translation of a stop: runs end in finish_download_run.
std::vector<std::string> download_files_of_run(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution, const DownloadContext& download_context,
    const CreateDownloadSession& create_download_session, std::vector<FailedDownload>* failed) {
  const int workers = _get_num_download_workers(context);
  const DownloadRequest request{.hash_algorithm = hash_algorithm,
                                .local_download_dir = local_download_dir,
                                .cask_bucket = cask_settings.caskBucketName,
                                .cas_prefix = cask_settings.full_cas_prefix(),
                                .cask_client = session,
                                .session = session,
                                .progress_tracker = progress_tracker,
                                .file_conflict_resolution = file_conflict_resolution,
                                .download_context = download_context,
                                .create_download_session = create_download_session,
                                .cancel = context.cancel,
                                .fsync_files = context.fsync_files};
  return _download_files_parallel(std::move(files), request, workers, download_max_workers(context),
                                  failed);
}

}  // namespace download_internal

std::vector<std::string> download_files(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution, const DownloadContext& download_context,
    const CreateDownloadSession& create_download_session, std::vector<FailedDownload>* failed) {
  try {
    return download_files_of_run(context, std::move(files), hash_algorithm, local_download_dir,
                                 cask_settings, session, progress_tracker, file_conflict_resolution,
                                 download_context, create_download_session, failed);
  } catch (const Cancelled&) {
    throw AssetSyncCancelledError("File download cancelled.");
  }
}

namespace download_internal {
namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void raise_cancelled(const ProgressTracker& tracker,
                                  std::shared_ptr<const SummaryStatistics> summary) {
  const auto n = tracker.processed_files;
  throw AssetSyncCancelledError(
      fmt::format("Download cancelled. (Downloaded {} file{} before cancellation.)", n,
                  n == 1 ? "" : "s"),
      std::move(summary));
}
}  // namespace

// Runs `download_all` (which fills `paths_by_root` and `failed`) under the tracker's clock and
// ends every download run the same way: a cancel raises with the summary so far; files that did
// not arrive raise DownloadIncompleteError once the others are in; otherwise the summary.
DownloadSummaryStatistics finish_download_run(
    ProgressTracker& tracker, const std::function<void()>& download_all,
    std::map<std::string, std::vector<std::string>>& paths_by_root,
    std::vector<FailedDownload>& failed) {
  const auto start = std::chrono::steady_clock::now();
  try {
    download_all();
  } catch (const Cancelled&) {
    // Where a download run ends: the stop becomes the caller's error, with what it did so far.
    tracker.total_time = seconds_since(start);
    raise_cancelled(tracker, std::make_shared<DownloadSummaryStatistics>(
                                 tracker.get_download_summary_statistics(paths_by_root)));
  }
  tracker.total_time = seconds_since(start);
  auto summary = tracker.get_download_summary_statistics(paths_by_root);
  if (!failed.empty())
    throw DownloadIncompleteError(std::move(failed),
                                  std::make_shared<DownloadSummaryStatistics>(summary));
  return summary;
}

}  // namespace download_internal

DownloadSummaryStatistics download_files_from_manifests(
    const EngineContext& context, const std::string& cask_bucket,
    const std::vector<std::pair<std::string, AssetManifest>>& manifests_by_root,
    const std::string& cas_prefix,
    const std::optional<FileSystemPermissionSettings>& fs_permission_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressCallback on_downloading_files,
    std::shared_ptr<spdlog::logger> logger) {
  std::int64_t total_files = 0, total_bytes = 0;
  for (const auto& [root, manifest] : manifests_by_root) {
    total_files += static_cast<std::int64_t>(manifest.paths.size());
    total_bytes += manifest.totalSize;
  }
  ProgressTrackerOptions options;
  options.logger = std::move(logger);
  ProgressTracker tracker(ProgressStatus::DOWNLOAD_IN_PROGRESS, total_files, total_bytes,
                          std::move(on_downloading_files), options);
  std::map<std::string, std::vector<std::string>> paths_by_root;
  std::vector<FailedDownload> failed;
  return finish_download_run(
      tracker,
      [&] {
        const int workers = _get_num_download_workers(context);
        const int pool_size = download_max_workers(context);
        for (const auto& [root, manifest] : manifests_by_root) {
          std::vector<std::string> relative;
          for (const auto& entry : manifest.paths) relative.push_back(entry.path);
          std::error_code error;
          auto resolved = fs::weakly_canonical(root, error);
          const std::string resolved_root = error ? root : resolved.string();
          _ensure_paths_within_directory(resolved_root, relative);
          const DownloadRequest request{.hash_algorithm = manifest.hashAlg,
                                        .local_download_dir = root,
                                        .cask_bucket = cask_bucket,
                                        .cas_prefix = cas_prefix,
                                        .session = session,
                                        .progress_tracker = &tracker,
                                        .cancel = context.cancel,
                                        .fsync_files = context.fsync_files};
          auto paths =
              _download_files_parallel(manifest.paths, request, workers, pool_size, &failed);
          // The paths are symlink-resolved: so is the root they are compared with.
          if (fs_permission_settings) _set_fs_group(paths, resolved_root, *fs_permission_settings);
          auto& collected = paths_by_root[root];
          collected.insert(collected.end(), paths.begin(), paths.end());
        }
      },
      paths_by_root, failed);
}

int _get_num_download_workers(const EngineContext& context) {
  return std::max(1, cask_max_pool_connections(context) / CASK_DOWNLOAD_MAX_CONCURRENCY);
}

}  // namespace veldra::job_attachments
