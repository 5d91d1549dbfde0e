#include "job_attachments/asset_manager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/thread_pool.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload/upload_internal.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments {
namespace fs = std::filesystem;

namespace {

// Hash-cache rows written per transaction during a run.
constexpr std::size_t HASH_CACHE_BATCH_ROWS = 2000;
// A hashing worker hands its results to the collector in groups of at most this many files or
// about this many bytes read.
constexpr std::size_t HASH_RESULTS_PER_HANDOFF = 32;
constexpr std::int64_t HASH_BYTES_PER_HANDOFF = 4 << 20;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Absolute and lexically normal, without a trailing separator (links are not resolved).
std::string absolute_normal(const std::string& path) {
  if (is_clean_absolute(path)) return path;
  fs::path normal = fs::absolute(fs::path(path)).lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The host's case-normalised form of a group key (unchanged on POSIX hosts).
std::string normcase(const std::string& path) { return path; }

std::string first_component(const std::string& absolute_path) {
  if (!absolute_path.empty() && absolute_path[0] == '/' && absolute_path.compare(0, 2, "//") != 0)
    return "/";
  fs::path path(absolute_path);
  return path.root_path().string().empty() ? absolute_path : path.root_path().string();
}

// The longest common leading path of absolute paths, component by component.
std::string common_path(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  const fs::path first(paths.front());
  std::vector<fs::path> common(first.begin(), first.end());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    fs::path other(paths[i]);
    std::size_t matched = 0;
    for (auto it = other.begin(); it != other.end() && matched < common.size(); ++it, ++matched)
      if (*it != common[matched]) break;
    common.resize(matched);
  }
  fs::path out;
  for (const auto& part : common) out /= part;
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Sizes of `paths` in order, links resolved; the first that no longer exists ends the sum.
// `known` holds sizes already read (by the same kind of status, moments before).
std::int64_t sum_sizes(const std::vector<std::string>& paths,
                       const std::unordered_map<std::string, std::int64_t>* known = nullptr) {
  std::int64_t total = 0;
  for (const auto& path : paths) {
    if (known) {
      if (auto it = known->find(path); it != known->end()) {
        total += it->second;
        continue;
      }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) break;
    total += info.st_size;
  }
  return total;
}

// The modification time as local date-time text, "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the
// microseconds are not zero. Files written together share their second: its text is kept per
// thread.
std::string local_time_text(const struct timespec& when) {
  thread_local time_t last_seconds = 0;
  thread_local std::string last_text;
  time_t seconds = when.tv_sec;
  if (last_text.empty() || seconds != last_seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    last_text = buffer;
    last_seconds = seconds;
  }
  std::string text = last_text;
  long micros = when.tv_nsec / 1000;
  if (micros != 0) {
    char fraction[24];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    text += fraction;
  }
  return text;
}

// Resolves files folder by folder: a file that is no link resolves to its folder's resolution
// and its own name, so a run over many files of few folders resolves each folder once instead
// of every component of every file. Anything else (a link, a name it cannot place) takes the
// full resolution. One per thread.
class FolderResolver {
 public:
  // The resolved path of `file` and the status of what it names; false with errno set.
  bool resolve(const std::string& file, std::string& resolved, struct stat& info) {
    auto slash = file.rfind('/');
    if (slash != std::string::npos && slash + 1 < file.size()) {
      std::string_view name = std::string_view(file).substr(slash + 1);
      std::string_view folder = std::string_view(file).substr(0, slash == 0 ? 1 : slash);
      if (name != "." && name != ".." && folder_resolved(folder)) {
        resolved = resolved_folder_;
        if (resolved.back() != '/') resolved += '/';
        resolved += name;
        if (::lstat(resolved.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) return true;
      }
    }
    char buffer[PATH_MAX];
    if (!::realpath(file.c_str(), buffer)) return false;
    resolved = buffer;
    return ::stat(buffer, &info) == 0;
  }

 private:
  bool folder_resolved(std::string_view folder) {
    if (folder_ok_ && folder == folder_) return true;
    folder_.assign(folder);
    char buffer[PATH_MAX];
    folder_ok_ = ::realpath(folder_.c_str(), buffer) != nullptr;
    if (folder_ok_) resolved_folder_ = buffer;
    return folder_ok_;
  }

  std::string folder_, resolved_folder_;
  bool folder_ok_ = false;
};

std::string join_sorted(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += "\n\t";
    out += path;
  }
  return out;
}

std::size_t hashing_workers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::min<std::size_t>(32, (cores ? cores : 1) + 4);
}

// The manifest path of a file: relative to the root with "/" separators, or the file's own
// path when it lies outside the root.
std::string manifest_path_of(const std::string& file, const std::string& root) {
  // Both clean and absolute (the usual case): the relative path is the text after the root.
  if (is_clean_absolute(file) && is_clean_absolute(root)) {
    if (root.size() == 1) return file.size() > 1 ? file.substr(1) : file;
    if (file.size() > root.size() + 1 && file.compare(0, root.size(), root) == 0 &&
        file[root.size()] == '/')
      return file.substr(root.size() + 1);
    if (file != root) return file;
  }
  if (_is_relative_to(file, root)) {
    std::string relative = fs::path(file).lexically_relative(root).generic_string();
    if (!relative.empty() && relative != ".") return relative;
  }
  return fs::path(file).generic_string();
}

}  // namespace

CaskAssetManager::CaskAssetManager(ProjectSettings project_settings,
                                   std::shared_ptr<CaskAssetUploader> uploader,
                                   std::optional<AssetManifest> existing_manifest,
                                   ManifestWriteHook pre, ManifestWriteHook post,
                                   ManifestVersion manifest_version)
    : project_settings_(checked(std::move(project_settings))),
      asset_uploader_(std::move(uploader)),
      existing_manifest_(std::move(existing_manifest)),
      pre_manifest_write_hook_(std::move(pre)),
      post_manifest_write_hook_(std::move(post)),
      manifest_version_(manifest_version) {
  if (!asset_uploader_) throw std::invalid_argument("The asset manager needs an uploader");
}

CaskAssetManager::CaskAssetManager(ProjectSettings project_settings, EngineContext context,
                                   std::optional<AssetManifest> existing_manifest,
                                   ManifestWriteHook pre, ManifestWriteHook post,
                                   ManifestVersion manifest_version)
    : project_settings_(checked(std::move(project_settings))),
      asset_uploader_(std::make_shared<CaskAssetUploader>(std::move(context))),
      existing_manifest_(std::move(existing_manifest)),
      pre_manifest_write_hook_(std::move(pre)),
      post_manifest_write_hook_(std::move(post)),
      manifest_version_(manifest_version) {}

ProjectSettings CaskAssetManager::checked(ProjectSettings settings) {
  if (settings.caskBucketName.empty())
    throw MissingCaskBucketError("caskBucketName must be set in your project's configuration");
  if (settings.rootPrefix.empty())
    throw MissingCaskRootPrefixError("rootPrefix must be set in your project's configuration");
  return settings;
}

AssetUploadGroup CaskAssetManager::prepare_paths_for_upload(
    const std::vector<std::string>& input_paths, const std::vector<std::string>& output_paths,
    const std::vector<std::string>& referenced_paths,
    const std::optional<StorageProfile>& storage_profile, bool require_paths_exist,
    const std::optional<std::string>& root_path) {
  std::map<std::string, std::string> local_locations, shared_locations;
  if (storage_profile) {
    for (const auto& location : storage_profile->fileSystemLocations) {
      auto& target =
          location.type == FileSystemLocationType::LOCAL ? local_locations : shared_locations;
      target.emplace(location.path, location.name);
    }
  }
  auto as_set = [](const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& path : paths)
      if (!path.empty()) out.insert(path);
    return out;
  };
  std::set<std::string> inputs = as_set(input_paths), outputs = as_set(output_paths),
                        references = as_set(referenced_paths);

  std::vector<std::string> keys;  // in creation order
  std::vector<AssetRootGroup> groups;
  auto group_for = [&](const std::string& path) -> AssetRootGroup& {
    std::optional<std::pair<std::string, std::string>> best;
    for (const auto& [location, name] : local_locations) {
      if (_is_relative_to(path, location) && (!best || location.size() > best->first.size()))
        best = {location, name};
    }
    std::string key;
    std::optional<std::string> name;
    if (best) {
      key = best->first;
      name = best->second;
    } else {
      key = normcase(first_component(path));
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (normcase(keys[i]) == normcase(key)) return groups[i];
    keys.push_back(key);
    groups.push_back(AssetRootGroup{.file_system_location_name = name});
    return groups.back();
  };
  auto under_shared = [&](const std::string& path) {
    for (const auto& [location, name] : shared_locations)
      if (_is_relative_to(path, location)) return true;
    return false;
  };

  std::set<std::string> missing, directories;
  // One status per input answers both what it is and its size for the totals.
  std::unordered_map<std::string, std::int64_t> sizes;
  for (const auto& given : inputs) {
    std::string path = absolute_normal(given);
    if (known_statuses_) {
      // A regular file the walk met: it is no directory, and its size is known.
      if (auto it = known_statuses_->find(path); it != known_statuses_->end()) {
        if (under_shared(path)) continue;
        sizes[path] = it->second.size;
        group_for(path).inputs.insert(path);
        continue;
      }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (require_paths_exist) {
        missing.insert(path);
      } else {
        logging::logger()->warn(
            "Input path '{}' resolving to '{}' does not exist. Adding to referenced paths.", given,
            path);
        references.insert(given);
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      directories.insert(path);
      continue;
    }
    if (under_shared(path)) continue;
    sizes[path] = info.st_size;
    group_for(path).inputs.insert(path);
  }
  if (!missing.empty() || !directories.empty()) {
    std::string message =
        "Job submission contains missing input files or directories specified as files. All "
        "inputs must exist and be classified properly.";
    if (!missing.empty()) message += "\nMissing input files:\n\t" + join_sorted(missing);
    if (!directories.empty())
      message += "\nDirectories classified as files:\n\t" + join_sorted(directories);
    throw MisconfiguredInputsError(message);
  }
  for (const auto& given : outputs) {
    std::string path = absolute_normal(given);
    if (!under_shared(path)) group_for(path).outputs.insert(path);
  }
  for (const auto& given : references) {
    std::string path;
    try {
      path = absolute_normal(given);
    } catch (const std::exception&) {
      path = given;
    }
    if (!under_shared(path)) group_for(path).references.insert(path);
  }

  AssetUploadGroup result;
  for (auto& group : groups) {
    if (root_path) {
      group.root_path = *root_path;
    } else {
      std::vector<std::string> members(group.inputs.begin(), group.inputs.end());
      members.insert(members.end(), group.outputs.begin(), group.outputs.end());
      members.insert(members.end(), group.references.begin(), group.references.end());
      std::string common = common_path(members);
      std::error_code error;
      if (fs::is_regular_file(common, error)) common = fs::path(common).parent_path().string();
      group.root_path = common;
    }
    std::vector<std::string> counted;
    for (const auto& input : group.inputs)
      if (!_is_internal_path(input)) counted.push_back(input);
    result.total_input_files += static_cast<std::int64_t>(counted.size());
    result.total_input_bytes += sum_sizes(counted, &sizes);
    result.asset_groups.push_back(std::move(group));
  }
  return result;
}

std::pair<SummaryStatistics, std::vector<AssetRootManifest>>
CaskAssetManager::hash_assets_and_create_manifest(const std::vector<AssetRootGroup>& asset_groups,
                                                  std::int64_t total_input_files,
                                                  std::int64_t total_input_bytes,
                                                  const std::optional<fs::path>& hash_cache_dir,
                                                  const ProgressCallback& on_preparing_to_submit) {
  double start = steady_seconds();
  ProgressTracker tracker(ProgressStatus::PREPARING_IN_PROGRESS, total_input_files,
                          total_input_bytes, on_preparing_to_submit);
  std::vector<AssetRootManifest> manifests;
  for (const auto& group : asset_groups) {
    std::optional<AssetManifest> manifest;
    if (!group.inputs.empty()) {
      std::vector<std::string> files(group.inputs.begin(), group.inputs.end());
      manifest = create_manifest_for_single_root(files, group.root_path, tracker, hash_cache_dir);
    }
    manifests.push_back(AssetRootManifest{
        .file_system_location_name = group.file_system_location_name,
        .root_path = group.root_path,
        .asset_manifest = std::move(manifest),
        .outputs = std::vector<std::string>(group.outputs.begin(), group.outputs.end())});
  }
  tracker.total_time = steady_seconds() - start;
  return {tracker.get_summary_statistics(), std::move(manifests)};
}

namespace {

// Reads the cache's rows of every file below the resolved `root_path` in one query.
void preload_rows_below(HashCache& cache, const std::string& root_path) {
  char resolved_root[PATH_MAX];
  if (!::realpath(root_path.c_str(), resolved_root)) return;
  std::string prefix(resolved_root);
  if (prefix.back() != '/') prefix += '/';
  cache.preload(prefix);
}

// The manifest of `entries`: the first entry of each path kept, in descending path order.
AssetManifest manifest_of(HashAlgorithm algorithm, std::vector<ManifestPath> entries) {
  std::set<std::string> seen;
  std::vector<ManifestPath> unique;
  unique.reserve(entries.size());
  for (auto& entry : entries)
    if (seen.insert(entry.path).second) unique.push_back(std::move(entry));
  std::sort(unique.begin(), unique.end(),
            [](const ManifestPath& a, const ManifestPath& b) { return a.path > b.path; });
  std::int64_t total = 0;
  for (const auto& entry : unique) total += entry.size;
  return AssetManifest(algorithm, std::move(unique), total);
}

}  // namespace

AssetManifest CaskAssetManager::create_manifest_for_single_root(
    const std::vector<std::string>& files, const std::string& root_path, ProgressTracker& tracker,
    const std::optional<fs::path>& cache_dir) {
  if (manifest_version_ != ManifestVersion::v2023_03_03)
    throw std::logic_error(fmt::format("Creation of manifest version {} is not supported.",
                                       to_string(manifest_version_)));
  const HashAlgorithm algorithm = AssetManifest::get_default_hash_alg();

  std::vector<ManifestPath> entries;
  if (existing_manifest_) {
    std::set<std::string> replaced;
    for (const auto& file : files) replaced.insert(manifest_path_of(file, root_path));
    for (const auto& entry : existing_manifest_->paths)
      if (!replaced.count(entry.path)) entries.push_back(entry);
  }

  ScopedCache<HashCache> cache(cache_dir);
  cache->set_batch_rows(HASH_CACHE_BATCH_ROWS);
  preload_rows_below(*cache, root_path);

  struct Outcome {
    std::optional<ManifestPath> entry;
    bool hashed_now = false;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable done;
  std::deque<Outcome> finished;

  const KnownFileStatuses* known = known_statuses_;
  auto hash_one = [&](const std::string& file, FolderResolver& resolver) -> Outcome {
    // The collector raises the cancellation with the run's counts; a worker only stops.
    if (!tracker.continue_reporting()) throw Cancelled("File hashing cancelled.");
    // The file's status: the one the caller's walk read moments before, else read now.
    FileStatus read_now;
    const FileStatus* status = nullptr;
    if (known)
      if (auto it = known->find(file); it != known->end()) status = &it->second;
    if (!status) {
      struct stat info {};
      if (!resolver.resolve(file, read_now.resolved, info))
        throw std::system_error(errno, std::generic_category(), file);
      read_now.size = info.st_size;
      read_now.mtime_seconds = info.st_mtim.tv_sec;
      read_now.mtime_nanoseconds = info.st_mtim.tv_nsec;
      status = &read_now;
    }
    const std::string resolved = status->resolved;
    const struct timespec mtim {
      static_cast<time_t>(status->mtime_seconds), static_cast<long>(status->mtime_nanoseconds)
    };
    std::string time_text = local_time_text(mtim);
    std::string hash;
    bool hashed_now = false;
    // The cache's promise: a file is hashed afresh unless its row holds the modification time
    // text ("YYYY-MM-DD HH:MM:SS.ffffff", local time, whole microseconds) that its status reads
    // now; the size is not compared. Content rewritten in place with its time kept (set back,
    // or within one microsecond) keeps the old hash: the limit of any cache keyed by time. Each
    // file's own status is read every run (once, by the walk); a folder's unchanged time is
    // never taken for its files', since rewriting a file in place leaves its folder's time as
    // it was.
    auto cached = cache->get_entry(resolved, algorithm);
    if (cached && cached->last_modified_time == time_text) {
      hash = cached->file_hash;
    } else {
      // The entry and the cache row describe the bytes hashed: the status of the file as opened
      // for them, however long ago the walk read it.
      struct stat opened {};
      hash = hash_file(resolved, algorithm, opened);
      hashed_now = true;
      read_now = FileStatus{resolved, static_cast<std::int64_t>(opened.st_size),
                            opened.st_mtim.tv_sec, opened.st_mtim.tv_nsec};
      status = &read_now;
      time_text = local_time_text(opened.st_mtim);
      cache->put_entry(HashCacheEntry{resolved, algorithm, hash, time_text});
    }
    std::int64_t mtime = status->mtime_seconds * 1000000 + status->mtime_nanoseconds / 1000;
    return Outcome{ManifestPath{manifest_path_of(file, root_path), hash, status->size, mtime},
                   hashed_now, nullptr};
  };

  {
    // Each worker takes the next file itself and hands its results over a few at a time: a
    // hand-off and a wake-up per file would cost more than hashing a small file.
    const std::size_t workers = std::min(hashing_workers(), files.size());
    std::atomic<std::size_t> next{0};
    ThreadPool pool(
        ThreadPoolOptions{.threads = workers, .queue_capacity = workers, .name = "hash"});
    auto deliver = [&](std::vector<Outcome>& outcomes) {
      if (outcomes.empty()) return;
      {
        std::lock_guard lock(mutex);
        for (auto& outcome : outcomes) finished.push_back(std::move(outcome));
      }
      outcomes.clear();
      done.notify_one();
    };
    for (std::size_t w = 0; w < workers; ++w) {
      pool.submit([&] {
        FolderResolver resolver;
        std::vector<Outcome> outcomes;
        std::int64_t held_bytes = 0;
        for (std::size_t i; !pool.cancelled() && (i = next.fetch_add(1)) < files.size();) {
          Outcome outcome;
          try {
            outcome = hash_one(files[i], resolver);
            held_bytes += outcome.entry->size;
          } catch (...) {
            outcome.error = std::current_exception();
          }
          outcomes.push_back(std::move(outcome));
          // Results go over once a few are ready, or a few MB were read: progress stays live.
          if (outcomes.size() >= HASH_RESULTS_PER_HANDOFF || held_bytes >= HASH_BYTES_PER_HANDOFF ||
              outcomes.back().error) {
            deliver(outcomes);
            held_bytes = 0;
          }
        }
        deliver(outcomes);
      });
    }
    std::deque<Outcome> taken;
    for (std::size_t collected = 0; collected < files.size(); ++collected) {
      if (taken.empty()) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return !finished.empty(); });
        taken.swap(finished);
      }
      Outcome outcome = std::move(taken.front());
      taken.pop_front();
      auto cancelled = [&] {
        pool.cancel();
        auto summary = std::make_shared<SummaryStatistics>(tracker.get_summary_statistics());
        return AssetSyncCancelledError("File hashing cancelled.", summary);
      };
      if (outcome.error) {
        if (!tracker.continue_reporting()) throw cancelled();
        pool.cancel();
        std::rethrow_exception(outcome.error);
      }
      if (outcome.hashed_now) {
        tracker.increase_processed(1, outcome.entry->size);
      } else {
        tracker.increase_skipped(1, outcome.entry->size);
      }
      entries.push_back(std::move(*outcome.entry));
      // A stop answer ends the run now, even when every file is already being hashed.
      if (!tracker.report_progress()) throw cancelled();
    }
  }

  return manifest_of(algorithm, std::move(entries));
}

std::pair<SummaryStatistics, Attachments> CaskAssetManager::upload_assets(
    std::vector<AssetRootManifest> manifests, const UploadAssetsOptions& options) {
  std::int64_t total_files = 0, total_bytes = 0;
  for (const auto& root : manifests) {
    if (!root.asset_manifest) continue;
    total_files += static_cast<std::int64_t>(root.asset_manifest->paths.size());
    // The sizes the files were hashed at: the run reads no file's status for its totals.
    for (const auto& entry : root.asset_manifest->paths) total_bytes += entry.size;
  }
  ProgressTracker tracker(ProgressStatus::UPLOAD_IN_PROGRESS, total_files, total_bytes,
                          options.on_uploading_assets);
  double start = steady_seconds();

  Attachments attachments;
  std::vector<std::string> locations;
  for (auto& root : manifests) {
    ManifestProperties properties;
    properties.fileSystemLocationName = root.file_system_location_name;
    properties.rootPath = root.root_path;
    properties.rootPathFormat = get_host_path_format();
    std::vector<std::string> outputs;
    for (const auto& output : root.outputs)
      outputs.push_back(fs::path(output).lexically_relative(root.root_path).string());
    properties.outputRelativeDirectories = outputs;
    if (root.asset_manifest) {
      UploadAssetsOptions upload = options;
      upload.file_system_location_name = root.file_system_location_name;
      upload.progress_tracker = &tracker;
      upload.pre_manifest_write_hook = pre_manifest_write_hook_;
      upload.post_manifest_write_hook = post_manifest_write_hook_;
      auto [key, hash] = asset_uploader_->upload_assets(project_settings_, *root.asset_manifest,
                                                        project_settings_.partial_manifest_prefix(),
                                                        root.root_path, upload);
      properties.inputManifestPath = key;
      properties.inputManifestHash = hash;
      locations.push_back(key);
    }
    std::string listing;
    for (const auto& location : locations) listing += "\n" + location;
    logging::logger()->debug("Asset manifests - locations in Cask:{}", listing);
    attachments.manifests.push_back(std::move(properties));
  }
  tracker.total_time = steady_seconds() - start;
  return {tracker.get_summary_statistics(), std::move(attachments)};
}

SummaryStatistics CaskAssetManager::resume_upload_asset(
    const fs::path& asset_root, const std::vector<FileToUpload>& files_to_upload,
    const std::vector<FileToUpload>& uploaded_files, const std::string& cask_bucket,
    const std::optional<MultipartUploadData>& existing_multipart_upload_data,
    const std::optional<fs::path>& cask_check_cache_dir,
    const ProgressCallback& on_uploading_assets, UploadStateMonitor* state_monitor,
    UpdateMultipartUploadDataWorker* multipart_upload_data_worker) {
  auto locations = [](const std::vector<FileToUpload>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.userLocation);
    return out;
  };
  std::vector<std::string> all = locations(files_to_upload);
  std::vector<std::string> done = locations(uploaded_files);
  all.insert(all.end(), done.begin(), done.end());
  ProgressTracker tracker(ProgressStatus::UPLOAD_IN_PROGRESS, static_cast<std::int64_t>(all.size()),
                          sum_sizes(all), on_uploading_assets);
  tracker.increase_processed(static_cast<std::int64_t>(done.size()), sum_sizes(done));
  // The parts already stored count as processed, but only those of a record the uploader will
  // continue: one it refuses (checked here as the uploader checks it) is dropped with a warning,
  // and its file is counted as it goes up again.
  std::optional<MultipartUploadData> multipart = existing_multipart_upload_data;
  if (multipart && !multipart->is_null() && !(multipart->is_object() && multipart->empty())) {
    MultipartRecordCheck check{std::nullopt, "it is for no file of this upload"};
    const std::string* named = nullptr;
    if (multipart->is_object())
      if (auto path = multipart->find("filePath"); path != multipart->end())
        named = path->get_ptr<const std::string*>();
    for (const auto& file : files_to_upload) {
      auto resolved = upload_internal::real_path(file.userLocation);
      struct stat info {};
      if (!named || !resolved || *resolved != *named || ::stat(resolved->c_str(), &info) != 0)
        continue;
      check =
          check_multipart_record(*multipart, {.key = file.caskLocation,
                                              .file_path = *resolved,
                                              .file_size = static_cast<std::uint64_t>(info.st_size),
                                              .min_part_size = asset_uploader_->min_part_size()});
      if (check.upload) {
        const std::uint64_t stored = std::min(
            static_cast<std::uint64_t>(check.upload->last_completed) * check.upload->part_size,
            static_cast<std::uint64_t>(info.st_size));
        tracker.increase_processed(0, static_cast<std::int64_t>(stored));
      }
      break;
    }
    if (!check.upload) {
      logging::logger()->warn(
          "The saved multipart upload is not continued ({}): its file is uploaded from its start",
          check.problem);
      multipart.reset();
    }
  }
  asset_uploader_->resume_upload_files(asset_root, files_to_upload, cask_bucket, multipart,
                                       ManifestVersion::v2023_03_03, cask_check_cache_dir, &tracker,
                                       state_monitor, multipart_upload_data_worker);
  return tracker.get_summary_statistics();
}

}  // namespace veldra::job_attachments
