/*
 * Uploads an asset's content to the object store. The metadata file and the encoded manifest go
 * first, then the manifest's files. Files at or under the small-file threshold go in batches on a
 * pool, and larger ones go one after another by multipart upload. For each file, plan_upload
 * decides whether it is already stored, using the check cache, one listing of the content prefix,
 * or a per-key check. open_source opens it by descriptor inside its folder and checks that it lies
 * under the root (and, on a resume, its hash). upload_file or upload_small_batch writes it with
 * if-none-match, and upload_failed turns store errors into the caller's exceptions. The state
 * monitor is started when a run begins and stopped when it ends. The multipart-record worker is
 * started only after the small files are done.
 */
#include "job_attachments/upload.hpp"

// A run of the uploader: the metadata file and the manifest, then the small files several at
// a time on a pool, then the large ones one after another.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "common/thread_pool.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload/upload_internal.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments::upload_internal {

// Any positive HTTP status counts as a request error, 500 included. Without a status, only the
// four listed kinds do.
bool is_request_error(const ObjectStoreError& error) {
  if (error.status() > 0) return true;
  switch (error.kind()) {
    case ObjectStoreErrorKind::NOT_FOUND:
    case ObjectStoreErrorKind::PRECONDITION_FAILED:
    case ObjectStoreErrorKind::ACCESS_DENIED:
    case ObjectStoreErrorKind::EXPIRED_TOKEN:
      return true;
    default:
      return false;
  }
}

// A real status wins. Otherwise the kind is mapped, and a kind with no mapping gives 0.
// EXPIRED_TOKEN is a request error above but maps to 0 here.
int status_of(const ObjectStoreError& error) {
  if (error.status() > 0) return error.status();
  switch (error.kind()) {
    case ObjectStoreErrorKind::NOT_FOUND:
      return 404;
    case ObjectStoreErrorKind::PRECONDITION_FAILED:
      return 412;
    case ObjectStoreErrorKind::ACCESS_DENIED:
      return 403;
    default:
      return 0;
  }
}

// The kind or the status alone is enough, so a 412 reported only by number is still recognised.
bool is_precondition_failed(const ObjectStoreError& error) {
  return error.kind() == ObjectStoreErrorKind::PRECONDITION_FAILED || error.status() == 412;
}

// The guidance put before a write's request error.
std::string write_guidance(int status, const std::string& text) {
  return cask_error_guidance(CaskAccess::WRITE, status, text);
}

// check_stored_digest raises its errors with this code, so the multipart abort and upload_failed
// both recognise a mismatch through this test.
bool is_bad_digest(const ObjectStoreError& error) { return error.code() == BAD_DIGEST; }

// The hash is taken from the key and the digest from the store's etag. Nothing is compared when
// the key names no hash, and a digest containing a dash is also let through. Any other difference
// throws a PERMANENT error coded BAD_DIGEST, which upload_failed sends to raise_changed_file.
void check_stored_digest(const std::string& key, const std::string& etag) {
  const std::string_view hash = cas_key_hash(key);
  const std::string_view digest = etag_digest(etag);
  if (hash.empty() || digest == hash || digest.find('-') != std::string_view::npos) return;
  throw ObjectStoreError(
      ObjectStoreErrorKind::PERMANENT,
      fmt::format("The store took bytes that hash to {}, not to the hash its key names", digest),
      std::string(BAD_DIGEST));
}

// On failure realpath leaves errno set, and OpenFolders::open relies on that: open_source reports
// errno in its skip warning.
std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// The statistics are copied into a shared snapshot so that the thrown error carries them after the
// tracker is gone; without a tracker it is null.
std::shared_ptr<const SummaryStatistics> summary_of(ProgressTracker* tracker) {
  if (!tracker) return nullptr;
  return std::make_shared<SummaryStatistics>(tracker->get_summary_statistics());
}

// A stopped upload, as its caller knows it: the user stopped the progress, the service asked for
// a pause or cancel, or (neither of them) the upload failed.
[[noreturn]] void raise_upload_stopped(const CancelToken* command, ProgressTracker* tracker,
                                       UploadStateMonitor* monitor, const Cancelled& stopped) {
  // The order decides the error: a stop by the user or the command wins over a service pause or
  // cancel, and only when neither holds is the stop reported as a failure with its message.
  if ((tracker && !tracker->continue_reporting()) || (command && command->cancelled()))
    throw AssetSyncCancelledError("File upload cancelled.", summary_of(tracker));
  if (monitor && monitor->is_paused_or_cancelled())
    throw AssetSyncPausedOrCancelledError("File upload paused or cancelled.", summary_of(tracker));
  throw AssetSyncError(fmt::format("File upload failed. {}", stopped.what()));
}

// Null helpers are allowed, and the monitor is stopped before the worker.
void stop_helpers(UploadStateMonitor* monitor, UpdateMultipartUploadDataWorker* worker) {
  if (monitor) monitor->stop();
  if (worker) worker->stop();
}

namespace {

// Seconds since the epoch with six decimals, so 12.5 s prints as "12.500000"; used as the time
// stamp of check-cache rows.
std::string now_text() {
  return fmt::format(
      "{:.6f}",
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

}  // namespace veldra::job_attachments::upload_internal

namespace veldra::job_attachments {
namespace fs = std::filesystem;
using namespace upload_internal;

// Holds one open folder at a time. A repeat of the last successfully opened string returns the
// held descriptor; any other string closes it first, so after a failure ok_ is false and nothing
// stale stays open. On nullptr, errno tells why.
const CaskAssetUploader::OpenFolders::Folder* CaskAssetUploader::OpenFolders::open(
    const std::string& folder) {
  // The match is on the string as given, not on the resolved path, so "a/b" and "a/./b" each cause
  // a fresh open.
  if (ok_ && folder == given_) return &folder_;
  given_ = folder;
  ok_ = false;
  folder_.fd.reset();
  auto resolved = real_path(folder);
  if (!resolved) return nullptr;
  // Opened by its final path: what it names now is the folder just resolved.
  folder_.fd.reset(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_.fd) return nullptr;
  folder_.resolved = std::move(*resolved);
  ok_ = true;
  return &folder_;
}

// Returns the manifest's partial key and its hash. The steps run in this order: hooks and
// encoding, local copy, metadata file, manifest, consistency hook, then the input files.
std::pair<std::string, std::string> CaskAssetUploader::upload_assets(
    const ProjectSettings& project_settings, AssetManifest manifest,
    const std::optional<std::string>& partial_manifest_prefix, const fs::path& source_root,
    const UploadAssetsOptions& options) {
  // The bytes are taken between the two hooks, so whatever the post hook does, the manifest that
  // goes up is these bytes.
  if (options.pre_manifest_write_hook) options.pre_manifest_write_hook(manifest);
  std::string manifest_bytes = manifest.encode();
  if (options.post_manifest_write_hook) options.post_manifest_write_hook(manifest);

  std::string name =
      options.manifest_name ? *options.manifest_name : _generate_random_guid() + "_input";
  // Precedence: an explicit partial key, then the override prefix alone (no name appended), then
  // prefix/name, then the bare name. For example, prefix "p" with name "n_input" gives
  // "p/n_input".
  std::string partial_key;
  if (options.partial_manifest_key) {
    partial_key = *options.partial_manifest_key;
  } else if (options.override_manifest_prefix) {
    partial_key = *options.override_manifest_prefix;
  } else if (partial_manifest_prefix && !partial_manifest_prefix->empty()) {
    partial_key = *partial_manifest_prefix + "/" + name;
  } else {
    partial_key = name;
  }
  // With an override prefix the full key is that prefix plus "/" plus the name, whatever the
  // partial key is. For example, override "o" gives partial "o" and full "o/n_input". Otherwise
  // the project settings add their root and manifest folder to the partial key.
  std::string full_key = options.override_manifest_prefix
                             ? *options.override_manifest_prefix + "/" + name
                             : project_settings.add_root_and_manifest_folder_prefix(partial_key);

  // The local copy is truncated on each write, while the mapping file only grows, by one line per
  // upload.
  if (options.manifest_write_dir) {
    fs::path folder = *options.manifest_write_dir / "manifests";
    fs::create_directories(folder);
    fs::path local = folder / name;
    log()->info("Creating local manifest file: {}\n", local.string());
    {
      std::ofstream out(local, std::ios::binary | std::ios::trunc);
      out << manifest_bytes;
      out.close();
      // The stream is checked after close, so a failed write or close surfaces here rather than
      // leaving a short copy unnoticed.
      if (!out) throw AssetSyncError("Cannot write the local manifest copy " + local.string());
    }
    std::ofstream mapping(folder / "manifest_cask_mapping", std::ios::app);
    // The doubled braces print literal braces, giving a line such as {'local_file': 'n_input',
    // 'cask_key': 'o/n_input'}.
    mapping << fmt::format("{{'local_file': '{}', 'cask_key': '{}'}}\n", name, full_key);
    mapping.close();
    if (!mapping)
      throw AssetSyncError("Cannot write " + (folder / "manifest_cask_mapping").string());
  }

  std::string cas_prefix = options.override_data_prefix ? *options.override_data_prefix
                                                        : project_settings.full_cas_prefix();
  const std::string& bucket = project_settings.caskBucketName;

  // The metadata file is found in the manifest by its path relative to the source root, and its
  // key uses that entry's hash. It is uploaded before the manifest, as a small file without
  // tracker, base folder, monitor or worker, so no containment check or progress applies to it.
  if (options.metadata_file_path) {
    // Both sides are normalised first: /a/./x/m.json against /a/ gives "x/m.json", with forward
    // slashes as the manifest holds them.
    std::string relative = options.metadata_file_path->lexically_normal()
                               .lexically_relative(source_root.lexically_normal())
                               .generic_string();
    auto entry = std::find_if(manifest.paths.begin(), manifest.paths.end(),
                              [&](const ManifestPath& path) { return path.path == relative; });
    if (entry == manifest.paths.end())
      throw MisconfiguredInputsError(
          fmt::format("The metadata file '{}' is not listed in the asset's manifest.",
                      options.metadata_file_path->string()));
    std::string key = fmt::format("{}/{}.{}", cas_prefix, entry->hash, to_string(manifest.hashAlg));
    upload_file_to_cask(source_root / entry->path, bucket, key, nullptr, std::nullopt, nullptr,
                        nullptr, true);
  }

  // Written with if-none-match. Unlike a content file, an existing manifest key is an error here
  // (see upload_bytes_to_cask), and the consistency hook runs only after the write succeeded.
  upload_bytes_to_cask(manifest_bytes, bucket, full_key);
  if (options.ensure_consistency) options.ensure_consistency(full_key);

  upload_input_files(manifest, bucket, source_root, cas_prefix, options.progress_tracker,
                     options.cask_check_cache_dir, options.only_upload_paths, options.state_monitor,
                     options.multipart_upload_data_worker);

  // When no hash is given, it is computed over the exact bytes uploaded, with the manifest's
  // algorithm.
  std::string hash =
      options.manifest_hash ? *options.manifest_hash : hash_data(manifest_bytes, manifest.hashAlg);
  return {partial_key, hash};
}

// Selects, classifies and uploads the manifest's files. The small ones all finish before any large
// one starts, and Cancelled stops are translated once at the end.
void CaskAssetUploader::upload_input_files(
    const AssetManifest& manifest, const std::string& cask_bucket, const fs::path& source_root,
    const std::string& cask_cas_prefix, ProgressTracker* progress_tracker,
    const std::optional<fs::path>& cask_check_cache_dir,
    const std::optional<std::vector<std::string>>& only_upload_paths,
    UploadStateMonitor* state_monitor,
    UpdateMultipartUploadDataWorker* multipart_upload_data_worker, bool is_resume_upload,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data) {
  if (state_monitor) state_monitor->start();
  // Its destructor runs on every exit, including exceptions. The worker is stopped too even if the
  // run failed before starting it.
  struct StopAtEnd {
    UploadStateMonitor* monitor;
    UpdateMultipartUploadDataWorker* worker;
    ~StopAtEnd() { stop_helpers(monitor, worker); }
  } stop_at_end{state_monitor, multipart_upload_data_worker};

  // Backslashes become slashes to match manifest paths. An empty set, whether no list or an empty
  // one, selects every file.
  std::set<std::string> wanted;
  if (only_upload_paths) {
    for (auto path : *only_upload_paths) {
      std::replace(path.begin(), path.end(), '\\', '/');
      wanted.insert(path);
    }
  }
  std::vector<const ManifestPath*> small, large;
  for (const auto& entry : manifest.paths) {
    if (!wanted.empty() && !wanted.count(entry.path)) continue;
    (static_cast<std::uint64_t>(entry.size) <= small_file_threshold_ ? small : large)
        .push_back(&entry);
  }

  ScopedCache<CaskCheckCache> cache(cask_check_cache_dir);
  cache->set_batch_rows(CHECK_CACHE_BATCH_ROWS);

  RunShared run{.hash_algorithm = manifest.hashAlg,
                .bucket = cask_bucket,
                .source_root = source_root,
                .cas_prefix = cask_cas_prefix,
                .cache = &*cache,
                .tracker = progress_tracker,
                .monitor = state_monitor,
                .worker = multipart_upload_data_worker,
                .is_resume = is_resume_upload};
  // What the whole run needs is worked out once: the check cache's rows of every key, one
  // listing of the content prefix for the keys it does not hold (when many), the resolved root.
  std::vector<std::string> keys, cache_keys;
  keys.reserve(small.size() + large.size());
  // Keys are laid out small files first, so index i below small.size() is small[i]; cached(i) and
  // the known vector depend on that order.
  for (const auto* group : {&small, &large})
    for (const ManifestPath* entry : *group) {
      keys.push_back(run.key_of(*entry));
      cache_keys.push_back(cask_bucket + "/" + keys.back());
    }
  // All cache rows are loaded in one call before any lookup.
  cache->preload(cache_keys);
  auto cached = [&](std::size_t index) { return cache->get_entry(cache_keys[index]).has_value(); };
  std::shared_ptr<const ListedKeys> listed;
  // Resumed runs and empty prefixes get no listing. The count of keys the cache cannot answer goes
  // to list_existing, which may or may not list; listed stays null when it does not.
  if (!is_resume_upload && !cask_cas_prefix.empty()) {
    std::set<std::string> unknown;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!cached(i)) unknown.insert(keys[i]);
    listed = list_existing(cask_bucket, cask_cas_prefix + "/", unknown.size());
  }
  run.listed = listed.get();
  // The root is resolved once for the run. When that fails, the pointer is null and open_source
  // resolves the base per file instead.
  std::optional<std::string> resolved_root = real_path(source_root.string());
  run.resolved_root = resolved_root ? &*resolved_root : nullptr;

  // The run's own token: it stops the run's workers without cancelling the command.
  CancelToken run_token(cancel_);
  try {
    // A file the cache or the listing already answers needs no worker.
    std::vector<bool> known(small.size());
    // A small file is known when its key is cached, or the listing covers the key and contains it.
    // A key the listing does not cover is left to the per-key check inside a worker.
    for (std::size_t i = 0; i < small.size(); ++i)
      known[i] = cached(i) || (listed && listed->answers(keys[i]) && listed->keys.count(keys[i]));
    upload_small_files(small, known, run, run_token);
    // The record worker starts only now, so it runs only while multipart uploads can push records.
    if (multipart_upload_data_worker) multipart_upload_data_worker->start();
    upload_large_files(std::move(large), run, existing_multipart_upload_data, run_token);
  } catch (const Cancelled& stopped) {
    raise_upload_stopped(cancel_, progress_tracker, state_monitor, stopped);
  }

  // A last report is made even on success, and a user stop seen during it still fails the run as
  // cancelled.
  if (progress_tracker) {
    progress_tracker->report_progress();
    if (!progress_tracker->continue_reporting())
      throw AssetSyncCancelledError("File upload cancelled.", summary_of(progress_tracker));
  }
}

// Stops the run when the service asks for a pause or cancel.
void CaskAssetUploader::check_pause_or_cancel(const RunShared& run, ThreadPool* pool) {
  // Without a monitor nothing is checked. Progress is reported before the throw so the summary in
  // the error is current, and the state shows as "None" when the monitor has none.
  if (!run.monitor || !run.monitor->is_paused_or_cancelled()) return;
  if (run.tracker) run.tracker->report_progress();
  std::string state = run.monitor->get_last_state().value_or("None");
  log()->debug("File upload {}", state);
  if (pool) pool->cancel();
  throw AssetSyncPausedOrCancelledError(fmt::format("File upload {}.", state),
                                        summary_of(run.tracker));
}

// Groups the files that need writing into batches of per_batch and hands each batch to the pool.
// Known files are settled on the calling thread without a worker.
void CaskAssetUploader::upload_small_files(const std::vector<const ManifestPath*>& small,
                                           const std::vector<bool>& known, const RunShared& run,
                                           const CancelToken& run_token) {
  if (small.empty()) return;
  // Each worker writes a batch of files at once, so that the store sees the whole pool's worth
  // of writes together (and commits them together) rather than one per worker.
  using Batch = std::vector<EntryOutcome>;
  CompletionQueue<Batch> completed;
  // The batch size is at least 1 whatever the setting. For example, 10 files with per_batch 4 make
  // 3 batches of 4, 4 and 2.
  const auto per_batch = static_cast<std::size_t>(std::max(1, small_file_in_flight_));
  const std::size_t batches = (small.size() + per_batch - 1) / per_batch;
  // No more threads than batches: 3 batches with 8 workers start 3 threads. The completion queue,
  // declared before the pool, outlives every task that pushes to it.
  ThreadPool pool(ThreadPoolOptions{
      .threads = std::min<std::size_t>(static_cast<std::size_t>(num_upload_workers_), batches),
      .queue_capacity = 0,
      .name = "upload",
      .parent = &run_token});
  std::size_t submitted = 0, taken = 0;
  // Every file of a batch is counted before the batch's first failure, if any, fails the run.
  auto take = [&](Batch batch) {
    ++taken;
    std::exception_ptr first;
    for (auto& outcome : batch) {
      if (outcome.error) {
        if (!first) first = outcome.error;
        continue;
      }
      if (!outcome.result.first && run.tracker)
        run.tracker->increase_skipped(1, outcome.result.second);
    }
    if (first) std::rethrow_exception(first);
  };
  std::vector<const ManifestPath*> batch;
  auto submit = [&] {
    // The batch is moved into the task, and clear() afterwards makes the moved-from vector
    // reliably empty for the next batch.
    pool.submit([&, entries = std::move(batch)] {
      // Each worker's folders stay open while the pool lives: its threads end with the run.
      thread_local OpenFolders folders;
      Batch outcomes;
      try {
        outcomes = upload_small_batch(entries, run, pool.cancel_token(), &folders);
      } catch (...) {
        // A failure of the whole batch becomes one outcome with result {false, 0}: take() counts
        // nothing for it and rethrows its error.
        outcomes.assign(1, EntryOutcome{{false, 0}, std::current_exception()});
      }
      completed.push(std::move(outcomes));
    });
    batch.clear();
    ++submitted;
  };
  try {
    for (std::size_t i = 0; i < small.size(); ++i) {
      const ManifestPath* entry = small[i];
      check_pause_or_cancel(run, &pool);
      run_token.throw_if_cancelled();
      // The first failure ends the run before more files are handed out: when the store is
      // gone, every further file would only wait out its own retries.
      while (auto outcome = completed.try_pop()) take(std::move(*outcome));
      // The same tests plan_upload makes (cache, then listing) answer these files, so
      // upload_object returns without sending and the file counts as skipped.
      if (known[i]) {
        auto [handed, size] =
            upload_object(*entry, run, true, std::nullopt, pool.cancel_token(), nullptr);
        if (!handed && run.tracker) run.tracker->increase_skipped(1, size);
        continue;
      }
      batch.push_back(entry);
      if (batch.size() >= per_batch) submit();
    }
    // A last partial batch is submitted, then the remaining batches are awaited, with pause and
    // cancel checked before each blocking pop.
    if (!batch.empty()) submit();
    while (taken < submitted) {
      check_pause_or_cancel(run, &pool);
      take(completed.pop());
    }
  } catch (...) {
    // Cancelling the pool's token stops batches still writing. The pool is then destroyed as the
    // exception leaves, and it waits for its tasks.
    pool.cancel();
    throw;
  }
}

void CaskAssetUploader::upload_large_files(
    std::vector<const ManifestPath*> large, const RunShared& run,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data,
    const CancelToken& run_token) {
  // A resumed upload continues the file in flight first.
  if (run.is_resume && existing_multipart_upload_data &&
      existing_multipart_upload_data->is_object()) {
    // The record holds the resolved path upload_large_file wrote, so an entry matches either as it
    // stands or once resolved. For example, [a, b, c] with c in flight becomes [c, a, b].
    std::string in_flight = existing_multipart_upload_data->value("filePath", std::string());
    auto it = std::find_if(large.begin(), large.end(), [&](const ManifestPath* entry) {
      if (entry->path == in_flight) return true;
      auto resolved = real_path(entry->path);
      return resolved && *resolved == in_flight;
    });
    if (it != large.end()) std::rotate(large.begin(), it, it + 1);
  }
  bool first = true;
  for (const ManifestPath* entry : large) {
    check_pause_or_cancel(run, nullptr);
    run_token.throw_if_cancelled();
    std::optional<MultipartUploadData> data;
    // Only the first large file receives the record. If the in-flight file was not found, the
    // first file gets it anyway, and check_multipart_record's comparison of key, path and size
    // then decides whether it is continued.
    if (run.is_resume && first) data = existing_multipart_upload_data;
    first = false;
    auto [handed, size] = upload_object(*entry, run, false, data, run_token);
    if (!handed && run.tracker) run.tracker->increase_skipped(1, size);
  }
}

// Builds a manifest from the service's list of files and uploads it as a resumed run. Paths are
// used as given, and each key is used whole as the hash field.
void CaskAssetUploader::resume_upload_files(
    const fs::path& asset_root, const std::vector<FileToUpload>& files_to_upload,
    const std::string& cask_bucket,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data,
    ManifestVersion manifest_version, const std::optional<fs::path>& cask_check_cache_dir,
    ProgressTracker* progress_tracker, UploadStateMonitor* state_monitor,
    UpdateMultipartUploadDataWorker* multipart_upload_data_worker) {
  // Every key is read before anything is sent: one the engine cannot check refuses the run.
  for (const auto& file : files_to_upload) content_of_key(file.caskLocation);
  std::vector<ManifestPath> entries;
  std::int64_t total = 0;
  for (const auto& file : files_to_upload) {
    struct stat info {};
    std::int64_t size = 0, mtime = 0;
    // A file that cannot be resolved or stat'ed gets size and mtime 0, so it counts nothing toward
    // the total and is classed as small.
    if (auto resolved = real_path(file.userLocation);
        resolved && ::stat(resolved->c_str(), &info) == 0) {
      size = info.st_size;
      mtime = info.st_mtim.tv_sec;
    }
    total += size;
    entries.push_back(ManifestPath{file.userLocation, file.caskLocation, size, mtime});
  }
  // The version is checked only after every file was stat'ed; any version other than v2023_03_03
  // throws.
  if (manifest_version != ManifestVersion::v2023_03_03)
    throw std::logic_error(fmt::format("Creation of manifest version {} is not supported.",
                                       to_string(manifest_version)));
  AssetManifest manifest(AssetManifest::get_default_hash_alg(), std::move(entries), total);
  // The empty prefix means no listing and keys used exactly as given, and the resume flag makes
  // every file's content hash be checked before it is sent.
  upload_input_files(manifest, cask_bucket, asset_root, "", progress_tracker, cask_check_cache_dir,
                     std::nullopt, state_monitor, multipart_upload_data_worker, true,
                     existing_multipart_upload_data);
}

// In a resumed run the entry's hash field already holds the whole key. Otherwise hash ab12 under
// prefix Data gives "Data/ab12.<alg>", and the bare "ab12.<alg>" without a prefix.
std::string CaskAssetUploader::RunShared::key_of(const ManifestPath& entry) const {
  if (is_resume) return entry.hash;
  std::string key = fmt::format("{}.{}", entry.hash, to_string(hash_algorithm));
  return cas_prefix.empty() ? key : cas_prefix + "/" + key;
}

std::pair<bool, std::int64_t> CaskAssetUploader::upload_object_to_cas(
    const ManifestPath& file, HashAlgorithm hash_algorithm, const std::string& cask_bucket,
    const fs::path& source_root, const std::string& cask_cas_prefix,
    CaskCheckCache* cask_check_cache, ProgressTracker* progress_tracker,
    UploadStateMonitor* state_monitor,
    UpdateMultipartUploadDataWorker* multipart_upload_data_worker, bool is_small_file,
    bool is_resume_upload,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data) {
  // A single-file run has no listing and no resolved root, so existence is checked per key and the
  // base folder is resolved per file.
  RunShared run{.hash_algorithm = hash_algorithm,
                .bucket = cask_bucket,
                .source_root = source_root,
                .cas_prefix = cask_cas_prefix,
                .cache = cask_check_cache,
                .tracker = progress_tracker,
                .monitor = state_monitor,
                .worker = multipart_upload_data_worker,
                .is_resume = is_resume_upload};
  CancelToken token(cancel_);
  try {
    return upload_object(file, run, is_small_file, existing_multipart_upload_data, token);
  } catch (const Cancelled& stopped) {
    raise_upload_stopped(cancel_, progress_tracker, state_monitor, stopped);
  }
}

// Returns no request when the file needs no upload, filling cache_key either way. The cache is
// asked first, then the listing when it covers the key, and only then the store. A key found in
// the store is recorded in the cache with the current time.
std::optional<CaskAssetUploader::FileUpload> CaskAssetUploader::plan_upload(
    const ManifestPath& file, const RunShared& run, bool is_small_file,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data,
    const CancelToken& cancel, OpenFolders* folders, std::string& cache_key) {
  const std::string key = run.key_of(file);
  const fs::path local_path = run.is_resume ? fs::path(file.path) : run.source_root / file.path;
  cache_key = run.bucket + "/" + key;
  if (run.cache && run.cache->get_entry(cache_key)) {
    log()->debug("skipping {} because {} exists in the cache", local_path.string(), cache_key);
    return std::nullopt;
  }
  bool exists = run.listed && run.listed->answers(key) ? run.listed->keys.count(key) > 0
                                                       : file_already_uploaded(run.bucket, key);
  if (exists) {
    log()->debug("skipping {} because it has already been uploaded to cask://{}/{}",
                 local_path.string(), run.bucket, key);
    if (run.cache) run.cache->put_entry({cache_key, now_text()});
    return std::nullopt;
  }
  // existing and cancel are kept by address, so both must outlive the returned request. The
  // expected content is set only in resumed runs, from the key checked earlier.
  return FileUpload{.local_path = local_path,
                    .bucket = run.bucket,
                    .key = key,
                    .tracker = run.tracker,
                    .base_dir = run.source_root,
                    .resolved_base = run.resolved_root,
                    .monitor = run.monitor,
                    .worker = run.worker,
                    .is_small_file = is_small_file,
                    .existing = &existing_multipart_upload_data,
                    .cancel = &cancel,
                    .folders = folders,
                    .expected = run.is_resume ? std::optional(content_of_key(key)) : std::nullopt};
}

// Returns whether the file was handed to the upload, with its manifest size; false means a planned
// skip.
std::pair<bool, std::int64_t> CaskAssetUploader::upload_object(
    const ManifestPath& file, const RunShared& run, bool is_small_file,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data,
    const CancelToken& cancel, OpenFolders* folders) {
  // The size the entry was hashed at: a file already stored is counted without reading it again.
  const std::int64_t size = file.size;
  std::string cache_key;
  auto request = plan_upload(file, run, is_small_file, existing_multipart_upload_data, cancel,
                             folders, cache_key);
  if (!request) return {false, size};
  // The cache row is written only when upload_file says the object is stored: a 412 counts as
  // stored, while a skipped open does not.
  bool stored = upload_file(*request);
  if (stored && run.cache) run.cache->put_entry({cache_key, now_text()});
  return {true, size};
}

// A direct upload of one path: no resolved base, no expected content and no shared folders, so its
// folder is opened for this call alone.
bool CaskAssetUploader::upload_file_to_cask(
    const fs::path& local_path, const std::string& cask_bucket, const std::string& key,
    ProgressTracker* progress_tracker, const std::optional<fs::path>& base_dir,
    UploadStateMonitor* state_monitor,
    UpdateMultipartUploadDataWorker* multipart_upload_data_worker, bool is_small_file,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data) {
  CancelToken token(cancel_);
  try {
    return upload_file({.local_path = local_path,
                        .bucket = cask_bucket,
                        .key = key,
                        .tracker = progress_tracker,
                        .base_dir = base_dir,
                        .monitor = state_monitor,
                        .worker = multipart_upload_data_worker,
                        .is_small_file = is_small_file,
                        .existing = &existing_multipart_upload_data,
                        .cancel = &token});
  } catch (const Cancelled& stopped) {
    raise_upload_stopped(cancel_, progress_tracker, state_monitor, stopped);
  }
}

std::optional<CaskAssetUploader::OpenedSource> CaskAssetUploader::open_source(
    const FileUpload& request) {
  const std::string path = request.local_path.string();
  auto skip = [&](const std::string& reason) -> std::optional<OpenedSource> {
    log()->warn("Failed to open file. The following file will be skipped: {}: {}", path, reason);
    return std::nullopt;
  };
  auto error_text = [](int error) {
    return std::error_code(error, std::generic_category()).message();
  };
  // The file is opened by name inside its folder, resolved and opened once: a final link is
  // refused (O_NOFOLLOW), so the file read is the folder's entry itself and its final path the
  // folder's plus its name. O_NONBLOCK keeps a FIFO from holding the open.
  const auto slash = path.rfind('/');
  // For example, "a.txt" gives folder ".", "/a.txt" gives "/", and "x/y/a.txt" gives "x/y"; the
  // name is the part after the last slash.
  const std::string folder_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash, or naming "." or "..", is not a file to upload and returns quietly
  // without a warning.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  OpenFolders own_folders;
  OpenFolders& folders = request.folders ? *request.folders : own_folders;
  const OpenFolders::Folder* folder = folders.open(folder_path);
  if (!folder) return skip(error_text(errno));
  OpenedSource opened;
  // The resolved root "/" already ends with a slash, so no double slash is formed.
  opened.resolved =
      folder->resolved.back() == '/' ? folder->resolved + name : folder->resolved + "/" + name;
  // The containment check uses the folder's resolved path plus the name, before the file is
  // opened. Outside the base, a resumed run fails outright while other runs skip the file with a
  // warning.
  if (request.base_dir) {
    auto base = request.resolved_base ? std::optional(*request.resolved_base)
                                      : real_path(request.base_dir->string());
    if (!base || !_is_relative_to(opened.resolved, *base)) {
      if (request.expected)
        throw MisconfiguredInputsError(
            fmt::format("The file {} lies outside the asset's folder {}: it is not uploaded.", path,
                        request.base_dir->string()));
      return skip("the file lies outside " + request.base_dir->string());
    }
  }
  opened.fd.reset(
      ::openat(folder->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened.fd) {
    int error = errno;
    // ELOOP from O_NOFOLLOW means the name itself is a symbolic link.
    return skip(error == ELOOP ? std::string("Mismatch between path and its final path")
                               : error_text(error));
  }
  struct stat now {};
  if (::fstat(opened.fd.get(), &now) != 0) return skip(error_text(errno));
  // A directory is skipped silently; FIFOs, devices and other non-regular entries are skipped with
  // a warning.
  if (S_ISDIR(now.st_mode)) return std::nullopt;
  if (!S_ISREG(now.st_mode)) return skip("not a regular file");
  opened.size = static_cast<std::uint64_t>(now.st_size);
  // The bytes that go up are those of this descriptor: they are checked here, after the open.
  if (request.expected &&
      hash_open_file(opened.fd.get(), request.expected->algorithm) != request.expected->hash)
    throw MisconfiguredInputsError(fmt::format(
        "The content of {} is not the content its object key {} names: it is not uploaded.", path,
        request.key));
  return opened;
}

// Always throws AssetSyncError after a digest mismatch. The message is chosen by whether the store
// refused the object and whether the file still hashes as it did.
void CaskAssetUploader::raise_changed_file(const FileUpload& request,
                                           const ObjectStoreError& error) {
  const std::string path = request.local_path.string();
  const std::string hash(cas_key_hash(request.key));
  log()->error("The bytes sent to cask://{}/{} for {} do not hash to its key: {}", request.bucket,
               request.key, path, error.what());
  // The store refused the object (a status), or its answer showed that it kept other bytes than
  // those the key names: a store without its own check, whose object must not be trusted.
  const std::string outcome =
      error.status() > 0
          ? std::string("nothing was stored for it")
          : fmt::format(
                "the store kept those bytes at cask://{}/{}; that object is wrong and "
                "must be removed",
                request.bucket, request.key);
  // Read again: a file that still hashes as it did was not what changed.
  std::string now;
  // A file that cannot be read again leaves now empty, and the message then says the file changed.
  try {
    now = hash_file(path);
  } catch (const std::exception&) {
  }
  if (!now.empty() && now == hash)
    throw AssetSyncError(fmt::format(
        "The bytes sent for {} do not hash to {}, the hash it was hashed to (and still hashes "
        "to); {}. Run the command again.",
        path, hash, outcome));
  throw AssetSyncError(
      fmt::format("The file {} changed after it was hashed (as {}); {}. Run the command again.",
                  path, hash, outcome));
}

// Maps a failed upload to the caller's outcome. A digest mismatch throws through
// raise_changed_file, and a 412 returns true as already stored. Request errors (expired
// credentials included) become client errors with guidance, local I/O a plain failure, and other
// store errors a core error. Non-standard exceptions pass through unchanged.
bool CaskAssetUploader::upload_failed(const FileUpload& request, const std::exception_ptr& failure,
                                      std::int64_t file_size, std::int64_t counted) {
  try {
    std::rethrow_exception(failure);
  } catch (const ObjectStoreError& error) {
    if (is_bad_digest(error)) raise_changed_file(request, error);
    if (is_precondition_failed(error)) {
      log()->info("Object already exists at cask://{}/{}, skipping (412 PreconditionFailed)",
                  request.bucket, request.key);
      // Only bytes not yet counted are added: a 100-byte file with 40 counted before the 412 adds
      // 60, and the clamp keeps it from going negative.
      if (request.tracker)
        request.tracker->increase_processed(1, std::max<std::int64_t>(0, file_size - counted));
      return true;
    }
    if (is_request_error(error)) {
      int status = status_of(error);
      std::string guidance = write_guidance(status, error.what());
      throw JobAttachmentsCaskClientError("uploading file", status, request.bucket, request.key,
                                          guidance + " " + error.what());
    }
    if (error.kind() == ObjectStoreErrorKind::LOCAL_IO)
      throw AssetSyncError(fmt::format("File upload failed. {}", error.what()));
    throw JobAttachmentCaskVireoCoreError("uploading file", error.what());
  } catch (const Cancelled&) {
    throw;  // the run translates it where it ends
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
}

// Returns false when the file was skipped at opening, true when stored or already there. Expired
// credentials get one renewal and one more attempt; every other failure goes to upload_failed.
bool CaskAssetUploader::upload_file(const FileUpload& request) {
  std::int64_t file_size = 0;
  // Shared by both attempts, so bytes counted by a first, expired attempt are not counted twice.
  std::int64_t counted = 0;  // bytes of this file already counted on the tracker
  auto attempt = [&]() -> bool {
    auto opened = open_source(request);
    if (!opened) return false;
    // Set as soon as the file is open, so upload_failed sees the real size even when sending
    // fails; it stays 0 if no open succeeded.
    file_size = static_cast<std::int64_t>(opened->size);
    const std::uint64_t size = opened->size;
    if (request.is_small_file) {
      if (request.monitor && request.monitor->is_paused_or_cancelled())
        throw Cancelled("Upload cancelled before starting.");
      auto store = store_for(request.bucket);
      // The store refuses to overwrite an existing object, and that 412 is treated by
      // upload_failed as already uploaded.
      PutOptions put{.if_none_match = true};
      put.transfer.cancel = request.cancel;
      const std::string etag = labelled("put_object", *store, [&](ObjectStore& s) {
        return s.put_file(request.key, FileSlice{opened->resolved, 0, size, opened->fd.get()}, put);
      });
      check_stored_digest(request.key, etag);
      // A small file's progress is reported in one step, only after the write and the digest check
      // succeeded.
      if (request.tracker) request.tracker->track_progress_callback(size, true);
      counted = static_cast<std::int64_t>(size);
    } else {
      // counted is updated part by part as multipart progress is reported, which lets
      // upload_failed add only what is left.
      upload_large_file(request,
                        {.body_path = opened->resolved,
                         .file_path = opened->resolved,
                         .size = size,
                         .fd = opened->fd.get()},
                        counted);
    }
    return true;
  };

  try {
    log()->info("Executing Cask operation: file_upload");
    // The store in use before the attempt is handed to renew_store along with the bucket, so the
    // renewal is given the store the failed attempt used.
    auto stale = store_for(request.bucket);
    try {
      return attempt();
    } catch (const ObjectStoreError& error) {
      if (error.kind() != ObjectStoreErrorKind::EXPIRED_TOKEN) throw;
      log()->info("Cask credentials expired, refreshing for file_upload");
      renew_store(request.bucket, stale);
      log()->info("Retrying file_upload with refreshed credentials");
    }
    // The retry stands outside the inner try, so a second expired token reaches upload_failed as a
    // request error instead of renewing again.
    return attempt();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return upload_failed(request, std::current_exception(), file_size, counted);
  }
}

// Returns one outcome per entry, in the entries' order. Every file is planned and opened first,
// then one put_files call writes them all, expired writes are renewed and sent once more, and each
// result is then checked and recorded.
std::vector<CaskAssetUploader::EntryOutcome> CaskAssetUploader::upload_small_batch(
    const std::vector<const ManifestPath*>& entries, const RunShared& run,
    const CancelToken& cancel, OpenFolders* folders) {
  // Static, so the request's existing pointer stays valid for as long as any request lives.
  static const std::optional<MultipartUploadData> NO_MULTIPART;
  std::vector<EntryOutcome> outcomes(entries.size());
  // The files to write: each entry's checks as upload_object makes them, its file opened.
  struct Pending {
    std::size_t index;
    FileUpload request;
    OpenedSource opened;
    std::string cache_key;
  };
  std::vector<Pending> pending;
  pending.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      const ManifestPath& file = *entries[i];
      std::string cache_key;
      auto request = plan_upload(file, run, true, NO_MULTIPART, cancel, folders, cache_key);
      if (!request) {
        outcomes[i].result = {false, file.size};
        continue;
      }
      // Handed to the upload even when the opening then skips it (nothing written or recorded).
      outcomes[i].result = {true, file.size};
      log()->info("Executing Cask operation: file_upload");
      auto opened = open_source(*request);
      if (!opened) continue;
      pending.push_back({i, std::move(*request), std::move(*opened), std::move(cache_key)});
    } catch (...) {
      outcomes[i].error = std::current_exception();
    }
  }
  if (pending.empty()) return outcomes;
  // Pause or cancel is checked once, after opening and before any write: every opened file gets a
  // Cancelled error and nothing is sent.
  if (run.monitor && run.monitor->is_paused_or_cancelled()) {
    for (const auto& file : pending)
      outcomes[file.index].error =
          std::make_exception_ptr(Cancelled("Upload cancelled before starting."));
    return outcomes;
  }

  // Results are matched to files by position, so put_files must answer in the order of which; the
  // retry relies on the same pairing of again[n] with second[n].
  auto write = [&](ObjectStore& store, const std::vector<std::size_t>& which) {
    std::vector<PutFileItem> items;
    items.reserve(which.size());
    for (std::size_t n : which) {
      const Pending& file = pending[n];
      log()->info("Executing Cask operation: put_object");
      PutFileItem item{
          .key = file.request.key,
          .source = FileSlice{file.opened.resolved, 0, file.opened.size, file.opened.fd.get()},
          .options = {.if_none_match = true}};
      item.options.transfer.cancel = &cancel;
      items.push_back(std::move(item));
    }
    return store.put_files(items);
  };
  std::vector<std::size_t> all(pending.size());
  for (std::size_t n = 0; n < all.size(); ++n) all[n] = n;
  auto stale = store_for(run.bucket);
  std::vector<BatchResult> results = write(*stale, all);
  // Writes that met expired credentials past the store's own renewal: the session is renewed
  // and they go once more, as a single file's upload would.
  std::vector<std::size_t> again;
  for (std::size_t n = 0; n < results.size(); ++n)
    if (is_expired_token(results[n].error)) again.push_back(n);
  if (!again.empty()) {
    log()->info("Cask credentials expired, refreshing for file_upload");
    try {
      renew_store(run.bucket, stale);
      log()->info("Retrying file_upload with refreshed credentials");
      // The retry goes to the store as it is after renewal, fetched anew rather than reusing
      // stale.
      auto second = write(*store_for(run.bucket), again);
      for (std::size_t n = 0; n < again.size(); ++n) results[again[n]] = std::move(second[n]);
    } catch (...) {
      // A failed renewal or retry gives its one exception to every file that was retried.
      for (std::size_t n : again) results[n].error = std::current_exception();
    }
  }

  for (std::size_t n = 0; n < pending.size(); ++n) {
    Pending& file = pending[n];
    try {
      bool stored = true;
      // The digest is checked only for successful writes, and a mismatch joins the other failures
      // handled by upload_failed.
      if (!results[n].error) {
        try {
          check_stored_digest(file.request.key, results[n].etag);
        } catch (...) {
          results[n].error = std::current_exception();
        }
      }
      if (!results[n].error) {
        if (run.tracker) run.tracker->track_progress_callback(file.opened.size, true);
      } else {
        // counted is 0 because a batch file reports its progress only after success. A 412 returns
        // true and is cached like a stored file.
        stored = upload_failed(file.request, results[n].error,
                               static_cast<std::int64_t>(file.opened.size), 0);
      }
      if (stored && run.cache) run.cache->put_entry({file.cache_key, now_text()});
    } catch (...) {
      // Exceptions from upload_failed stay with their entry, and take() rethrows the first after
      // counting the rest.
      outcomes[file.index].error = std::current_exception();
    }
  }
  return outcomes;
}

// Writes an in-memory object that must not exist yet: here a 412 is a client error rather than a
// success. The progress handler gets the whole size only after the write succeeded.
void CaskAssetUploader::upload_bytes_to_cask(std::string_view bytes, const std::string& cask_bucket,
                                             const std::string& key,
                                             const BytesProgressHandler& progress_handler,
                                             const std::map<std::string, std::string>& metadata) {
  auto store = store_for(cask_bucket);
  try {
    PutOptions options{.if_none_match = true, .metadata = metadata};
    labelled("put_object", *store, [&](ObjectStore& s) { return s.put(key, bytes, options); });
    if (progress_handler) progress_handler(static_cast<std::int64_t>(bytes.size()));
  } catch (const ObjectStoreError& error) {
    if (is_precondition_failed(error))
      throw JobAttachmentsCaskClientError(
          "uploading binary file", 412, cask_bucket, key,
          fmt::format("Object already exists at this key (412 PreconditionFailed). {}",
                      error.what()));
    if (is_request_error(error)) {
      int status = status_of(error);
      throw JobAttachmentsCaskClientError(
          "uploading binary file", status, cask_bucket, key,
          write_guidance(status, error.what()) + " " + error.what());
    }
    throw JobAttachmentCaskVireoCoreError("uploading binary file", error.what());
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
}

}  // namespace veldra::job_attachments
