/*
 * Imports content kept outside the project into an asset: either every object below a prefix of
 * another bucket, or the presigned URLs named in a line-per-file JSON list. import_asset first
 * reads the asset being updated (if any), then collects the source keys, and hash_all hashes every
 * source in parallel while PhaseProgress folds the per-source fractions into one hashing
 * percentage. The pipeline config is then given an upload strategy that matches the source, plus a
 * transfer-complete hook that turns moved bytes into the upload percentage. Finally
 * AssetOperationPipeline either creates the asset or adds a version to it. Every source is hashed
 * before the pipeline is built, so a failed hash registers nothing.
 */
#include "client/api/asset_import.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "client/api/asset_common.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/sessions.hpp"
#include "client/exceptions.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/thread_pool.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/streaming_hashers.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Reports the percentage of a phase made of `count` sources that progress independently.
class PhaseProgress {
 public:
  // One fraction slot per source, all starting at 0; `count` must cover every index later passed
  // to report.
  PhaseProgress(std::size_t count, ja::ProgressCallback callback)
      : fractions_(count, 0.0), callback_(std::move(callback)) {}

  // Source `index` is `fraction` done. Raises AssetSyncCancelledError when the callback says
  // stop.
  void report(std::size_t index, double fraction) {
    // Without a callback nothing is computed, so cancellation is only possible when a callback is
    // set.
    if (!callback_) return;
    ja::ProgressReportMetadata report;
    {
      // Workers report at once, so the slot update and the sum must happen under one lock; the
      // callback itself runs outside it.
      std::lock_guard lock(mutex_);
      fractions_[index] = fraction;
      double sum = 0;
      for (double value : fractions_) sum += value;
      // The mean is truncated to one decimal. Example: three sources at 1.0, 0.5 and 0 give sum
      // 1.5, so 1000 × 1.5 / 3 = 500, floored to 500, then 50.0. One source at 0.3333 of three
      // gives 111.1 floored to 111, so 11.1. The value reaches 100.0 only when every slot is 1.0.
      report.progress =
          fractions_.empty() ? 100.0 : std::floor(1000.0 * sum / fractions_.size()) / 10.0;
    }
    report.status = ja::ProgressStatus::PREPARING_IN_PROGRESS;
    // The exception leaves report inside the worker's task; hash_all sees it through the future
    // and rethrows it unchanged.
    if (!callback_(report)) throw ja::AssetSyncCancelledError("The import was cancelled.");
  }

 private:
  std::mutex mutex_;
  // Indexed like the keys handed to hash_all; each value lies between 0 and 1.
  std::vector<double> fractions_;
  ja::ProgressCallback callback_;
};

// The object store of a bucket for the configured profile's own credentials: they must reach
// the source bucket (to list, read and copy from it) and, for a copy, the project's bucket.
ja::StoreForBucket profile_client(const IniConfig* config) {
  // One client for the profile's session is shared by every store the returned function makes,
  // whatever the bucket.
  std::shared_ptr<vireo::CaskClient> client = get_cask_client(get_vireo3_session(false, config));
  return [client](const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
    return std::make_shared<ja::CaskObjectStore>(client, bucket);
  };
}

// Every key of `bucket` beginning with `prefix`, in key order.
std::vector<std::string> list_keys(ja::ObjectStore& store, const std::string& bucket,
                                   const std::string& prefix) {
  // Listing pages through the store 1000 keys at a time and stops when a page carries no
  // continuation token.
  std::vector<std::string> keys;
  std::optional<std::string> token;
  try {
    do {
      ja::ListPage page = store.list(prefix, 1000, token);
      for (auto& object : page.objects) keys.push_back(std::move(object.key));
      token = std::move(page.next_token);
    } while (token);
  } catch (const ja::ObjectStoreError& error) {
    // Only object-store errors are translated into the tool's error, and the message names the
    // bucket.
    throw VeldraMgmtOperationError(
        fmt::format("Cannot read the source bucket '{}': {}", bucket, error.what()));
  }
  // An empty prefix match is an error here, so later phases never see zero sources.
  if (keys.empty())
    throw VeldraMgmtOperationError(fmt::format(
        "No object of bucket '{}' begins with '{}': nothing to import.", bucket, prefix));
  return keys;
}

// Hashes the sources on `workers` threads; the first failure cancels the rest and is raised
// with the key it concerns.
std::vector<FileEntry> hash_all(const std::vector<std::string>& keys, int workers,
                                const std::function<std::pair<std::string, std::uint64_t>(
                                    std::size_t index, const ja::StreamProgress&)>& hash_one,
                                PhaseProgress& progress) {
  // Slots are pre-sized and each task writes only its own index, so entries end up in key order
  // however the tasks finish.
  std::vector<FileEntry> entries(keys.size());
  // A worker count of zero or less still gives one thread; the queue holds every key, so
  // submitting all tasks up front fits.
  ThreadPool pool({.threads = static_cast<std::size_t>(std::max(1, workers)),
                   .queue_capacity = keys.size(),
                   .name = "hash"});
  std::vector<std::future<void>> results;
  results.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    results.push_back(pool.submit([&, i] {
      // Byte progress becomes a fraction of this source; a source that reports a total of 0 counts
      // as done (1.0).
      auto [hash, size] = hash_one(i, [&, i](std::uint64_t done, std::uint64_t total) {
        progress.report(i, total ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
      });
      entries[i] = {keys[i], std::move(hash), size};
      // Marks the source complete even if its last byte report fell short of the total.
      progress.report(i, 1.0);
    }));
  // Futures are awaited in key order, so the failure that is reported is the first in key order,
  // not the first in time.
  for (std::size_t i = 0; i < results.size(); ++i) {
    try {
      results[i].get();
    } catch (const ja::AssetSyncCancelledError&) {
      // A cancellation is passed on as is, so the caller can tell it apart from a failure.
      pool.cancel();
      throw;
    } catch (const std::exception& error) {
      // Remaining tasks are cancelled and awaited before the error, which names the key, is
      // thrown.
      pool.cancel();
      pool.wait();
      throw VeldraMgmtOperationError(
          fmt::format("Failed to hash content for key '{}': {}", keys[i], error.what()));
    }
  }
  return entries;
}

}  // namespace

std::vector<UrlSource> read_url_list(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VeldraMgmtOperationError(fmt::format("Cannot read the URL list '{}'.", path));
  std::vector<UrlSource> sources;
  std::set<std::string> keys;
  std::string line;
  // `number` counts every physical line, blank ones included, so messages point at the real line
  // in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    // A line of only spaces, tabs or carriage returns is skipped; a trailing carriage return on
    // other lines is left to the JSON parse.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A line that does not parse yields a discarded value, which fails the object check below like
    // any other malformed line.
    nlohmann::json row = parse_json_or_discarded(line);
    const bool usable = row.is_object() && row.contains("key") && row["key"].is_string() &&
                        !row["key"].get<std::string>().empty() && row.contains("url") &&
                        row["url"].is_string();
    // The message names the line and the file but never echoes the line's content, so no URL shows
    // up in it.
    if (!usable)
      throw VeldraMgmtOperationError(
          fmt::format("Line {} of '{}' is not a JSON object with the texts \"key\" and \"url\".",
                      number, path));
    UrlSource source{row["key"].get<std::string>(), row["url"].get<std::string>()};
    // insert returns false for a key seen before; the first use of a key wins and any repeat is
    // fatal.
    if (!keys.insert(source.key).second)
      throw VeldraMgmtOperationError(
          fmt::format("Line {} of '{}' repeats the key '{}'.", number, path, source.key));
    sources.push_back(std::move(source));
  }
  // A stream error midway through the file is reported rather than taken as end of file.
  if (in.bad()) throw VeldraMgmtOperationError(fmt::format("Cannot read the URL list '{}'.", path));
  if (sources.empty())
    throw VeldraMgmtOperationError(fmt::format("The URL list '{}' names no file.", path));
  return sources;
}

std::string import_asset(const std::string& project_id, const ImportAssetOptions& options) {
  // Both sources given, or neither, is rejected before anything is read.
  if (options.from_bucket.has_value() == options.from_urls.has_value())
    throw VeldraMgmtOperationError("Give exactly one source: --from-bucket or --from-urls.");

  // Existing documents first: an update of an asset that cannot be read hashes nothing.
  std::optional<FullAsset> existing;
  if (options.asset_id) {
    existing = _retrieve_asset(project_id, *options.asset_id, true, std::nullopt, options.config);
    // An update rebuilds on the existing manifest and metadata, so both must exist before any
    // hashing starts.
    if (!existing->manifest || !existing->metadata)
      throw VeldraMgmtOperationError(
          fmt::format("Asset {} has no manifest and metadata to update.", *options.asset_id));
  }

  std::vector<std::string> keys;
  std::vector<FileEntry> entries;
  AssetOperationPipelineConfig pipeline_config{.project_id = project_id,
                                               .asset_name = options.asset_name,
                                               .config = options.config,
                                               .max_workers = options.max_workers};
  if (options.from_bucket) {
    const std::string bucket = *options.from_bucket;
    ja::StoreForBucket client = profile_client(options.config);
    // The same profile client lists the bucket here and reads it through the hasher below.
    keys = list_keys(*client(bucket), bucket, options.prefix);
    // One progress slot per listed key, matching the indices hash_all uses.
    PhaseProgress progress(keys.size(), options.hashing_progress);
    ja::CaskStreamingHasher hasher(client);
    entries = hash_all(
        keys, options.max_workers,
        [&](std::size_t i, const ja::StreamProgress& report) {
          // Index `i` selects the key that this task hashes.
          return hasher.hash_object(bucket, keys[i], report);
        },
        progress);
    // A server-side copy needs credentials that reach both buckets: the profile's own, not the
    // asset's scoped write session.
    pipeline_config.upload_strategy = std::make_shared<CaskCopyStrategy>(bucket);
    const IniConfig* config = options.config;
    // Both factories bypass the asset's scoped session and hand the pipeline the profile's
    // credentials, as the comment above requires; the second ignores the session it is given.
    pipeline_config.credential_factory = [config] { return get_vireo3_session(true, config); };
    pipeline_config.cask_client_factory = [config](const std::shared_ptr<vireo::Session>&) {
      return profile_client(config);
    };
  } else {
    // The keys keep the list's line order, so index `i` in hash_all is also `sources[i]`.
    std::vector<UrlSource> sources = read_url_list(*options.from_urls);
    std::map<std::string, std::string> url_map;
    for (const auto& source : sources) {
      keys.push_back(source.key);
      // The URL map is keyed by file key for the upload strategy; the keys are already known to be
      // unique.
      url_map[source.key] = source.url;
    }
    PhaseProgress progress(keys.size(), options.hashing_progress);
    ja::PresignedUrlHasher hasher;
    entries = hash_all(
        keys, options.max_workers,
        [&](std::size_t i, const ja::StreamProgress& report) {
          return hasher.hash_url(sources[i].url, report);
        },
        progress);
    pipeline_config.upload_strategy = std::make_shared<PresignedUrlUploadStrategy>(url_map);
  }

  // Uploads report by bytes over what this run moves.
  std::uint64_t total = 0;
  // The total is the sum of the hashed sizes, the bytes this run is expected to move.
  for (const auto& entry : entries) total += entry.size;
  // The counter is shared by pointer so it survives inside the hook stored in the pipeline config.
  auto moved = std::make_shared<std::atomic<std::uint64_t>>(0);
  ja::ProgressCallback upload_progress = options.upload_progress;
  pipeline_config.on_transfer_complete = [moved, total, upload_progress](const std::string&,
                                                                         std::uint64_t size) {
    // fetch_add returns the earlier value, so adding `size` gives the running total. Example:
    // total 400, transfers of 100 then 300 report 25.0 then 100.0.
    const std::uint64_t done = moved->fetch_add(size) + size;
    if (!upload_progress) return;
    ja::ProgressReportMetadata report;
    report.status = ja::ProgressStatus::UPLOAD_IN_PROGRESS;
    // With nothing to move (total 0), 100.0 is reported.
    report.progress =
        total ? std::floor(1000.0 * static_cast<double>(done) / static_cast<double>(total)) / 10.0
              : 100.0;
    if (!upload_progress(report)) throw ja::AssetSyncCancelledError("The import was cancelled.");
  };

  AssetOperationPipeline pipeline(std::move(pipeline_config));
  // Given an asset id, the imported entries become a new version built on the existing metadata
  // and manifest; otherwise a new asset is created.
  if (existing)
    return pipeline.update(*options.asset_id, entries, *existing->metadata, *existing->manifest,
                           "Imported",
                           version_base_of(existing->record, "veldra-mgmt asset import"));
  return pipeline.create(entries);
}

}  // namespace veldra::client::api
