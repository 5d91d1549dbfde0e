#pragma once

// Download engine internals shared by its files: temporary files, their placement, and one
// entry's transfer. Not part of the engine's interface (see job_attachments/download.hpp).

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/logging.hpp"
#include "job_attachments/download.hpp"

namespace veldra::job_attachments::download_internal {
namespace fs = std::filesystem;

inline auto log() { return veldra::logging::logger(); }

// Temporary files are named after the writing process so that a later run can tell the
// leftovers of a killed one from the files of a download still running.
constexpr std::string_view PARTIAL_PREFIX = ".veldra_mgmt_part-";

// Errors of the object store, in the engine's terms: the guidance for a read, and the engine's
// error for a failed read.
std::string guidance_for_get(const ObjectStoreError& error);
[[noreturn]] void raise_read_error(const ObjectStoreError& error, const std::string& action,
                                   const std::string& bucket, const std::string& key,
                                   const std::string& suffix = "");

// Local files.
std::string errno_text(int error);
[[noreturn]] void raise_io(int error, const std::string& what);
void write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset,
                  const std::string& what);
// Removes the temporary files that processes no longer running left in `directory` (a killed
// download). Each directory is swept once per process.
void sweep_stale_partials(const fs::path& directory);
bool holds_regular_file(const fs::path& path);

// Numbers the temporary files of this process.
extern std::atomic<std::uint64_t> partial_counter;

// A temporary file beside the target: removed on destruction unless released.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& directory) {
    bool made_directory = false;
    for (;;) {
      path_ = directory / fmt::format("{}{}-{}", PARTIAL_PREFIX, ::getpid(),
                                      partial_counter.fetch_add(1, std::memory_order_relaxed));
      fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_) return;
      const int error = errno;
      // A leftover of an earlier process that had the same id.
      if (error == EEXIST) continue;
      // The directory was removed after this run made it.
      if (error == ENOENT && !made_directory) {
        made_directory = true;
        std::error_code ignored;
        fs::create_directories(directory, ignored);
        continue;
      }
      const std::string name = path_.string();
      path_.clear();
      raise_io(error, "Cannot write " + name);
    }
  }
  ~PartialFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void close() {
    if (!fd_.close()) raise_io(errno, "Cannot write " + path_.string());
  }
  // The file now lives under another name.
  void release() { path_.clear(); }

 private:
  fs::path path_;
  UniqueFd fd_;
};

// How a finished temporary file takes the target's place.
enum class Placement { REPLACE, NO_REPLACE };
// True when placed; false when NO_REPLACE found the name taken.
bool place(const fs::path& from, const fs::path& to, Placement placement);

// A file received whole and checked, closed under its temporary name with the manifest's times,
// waiting to take its name.
struct ReadyFile {
  std::unique_ptr<PartialFile> partial;
  fs::path target;
  Placement placement = Placement::NO_REPLACE;
  FileConflictResolution resolution = FileConflictResolution::CREATE_COPY;
  std::int64_t size = 0;
  std::string relative;  // as in the manifest
  dev_t device = 0;      // of the target's directory
};

// Gives the ready file its name: (size, target), or (size, absent) when SKIP found the name
// taken while the bytes arrived. Raises AssetSyncError when the name cannot be written.
DownloadResult place_file(ReadyFile& ready);

// Receives a run's files whole under their temporary names and places them in batches: one
// flush of each file system involved (syncfs) makes a whole batch durable, then every file of
// it is renamed to its target. A file therefore never appears at its name before its bytes and
// times are on stable storage, and a killed run leaves only temporary files behind, which the
// next run in that directory removes. One thread of its own places the batches; it ends in
// finish() (or the destructor), which places what still waits.
class DeferredPlacement {
 public:
  struct Outcome {
    std::string relative;
    std::int64_t size = 0;
    std::optional<std::string> path;   // placed there (symlink-resolved)
    std::optional<std::string> error;  // could not be placed; nothing is left of it
  };                                   // neither: SKIP found the name taken
  // Called on the placing thread, one outcome at a time.
  using Report = std::function<void(Outcome)>;

  DeferredPlacement(Report report, bool flush)
      : report_(std::move(report)), flush_(flush), thread_([this] { run(); }) {}
  ~DeferredPlacement() {
    try {
      finish();
    } catch (...) {
      // The run already ends with another error.
    }
    for (const auto& [device, fd] : device_fds_) ::close(fd);
  }
  DeferredPlacement(const DeferredPlacement&) = delete;
  DeferredPlacement& operator=(const DeferredPlacement&) = delete;

  // Makes the directory (once per run) and removes what killed runs left there; returns its
  // file system's device.
  dev_t prepare_directory(const fs::path& directory) {
    const std::string key = directory.string();
    {
      std::lock_guard lock(directories_mutex_);
      if (auto it = directories_.find(key); it != directories_.end()) return it->second;
    }
    std::error_code made;
    fs::create_directories(directory, made);
    if (made) throw AssetSyncError(fmt::format("Cannot create {}: {}", key, made.message()));
    sweep_stale_partials(directory);
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0)
      throw AssetSyncError(fmt::format("Cannot create {}: {}", key, errno_text(errno)));
    std::lock_guard lock(directories_mutex_);
    directories_.emplace(key, info.st_dev);
    // Held open from the first file on, so that the flush also reports write-back errors that
    // happened before it.
    if (flush_ && !device_fds_.count(info.st_dev)) {
      const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) device_fds_.emplace(info.st_dev, fd);
    }
    return info.st_dev;
  }

  void add(ReadyFile ready) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) oldest_ = std::chrono::steady_clock::now();
    queue_.push_back(std::move(ready));
    if (queue_.size() == 1 || queue_.size() >= DOWNLOAD_PLACEMENT_BATCH_FILES) wake_.notify_one();
  }

  // Places every waiting file, ends the thread, and raises what the report raised.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (report_failure_) std::rethrow_exception(std::exchange(report_failure_, nullptr));
  }

 private:
  void run() {
    logging::set_thread_name("placement");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (finishing_) return;
        wake_.wait(lock);
        continue;
      }
      const auto due = oldest_ + DOWNLOAD_PLACEMENT_DELAY;
      if (!finishing_ && queue_.size() < DOWNLOAD_PLACEMENT_BATCH_FILES &&
          std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<ReadyFile> batch;
      batch.swap(queue_);
      lock.unlock();
      commit(batch);
      batch.clear();  // what was not placed is removed
      lock.lock();
    }
  }

  void commit(std::vector<ReadyFile>& batch) {
    std::map<dev_t, std::string> unflushed;  // device -> why its files cannot be placed
    if (flush_) {
      std::map<dev_t, const ReadyFile*> devices;
      for (const auto& ready : batch) devices.emplace(ready.device, &ready);
      for (const auto& [device, ready] : devices) {
        const fs::path directory = ready->target.parent_path();
        int fd = -1;
        {
          std::lock_guard lock(directories_mutex_);
          if (auto it = device_fds_.find(device); it != device_fds_.end()) fd = it->second;
        }
        const bool own = fd < 0;
        if (own) fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int result = fd < 0 ? -1 : ::syncfs(fd);
        const int error = errno;
        if (own && fd >= 0) ::close(fd);
        if (result != 0)
          unflushed.emplace(device, fmt::format("Cannot write {} to stable storage: {}",
                                                directory.string(), errno_text(error)));
      }
    }
    for (auto& ready : batch) {
      Outcome outcome{.relative = ready.relative, .size = ready.size};
      if (auto it = unflushed.find(ready.device); it != unflushed.end()) {
        outcome.error = it->second;
      } else {
        try {
          if (auto placed = place_file(ready).second) outcome.path = resolved(*placed);
        } catch (const std::exception& error) {
          outcome.error = error.what();
        }
      }
      if (outcome.error) log()->error("{}", *outcome.error);
      try {
        report_(std::move(outcome));
      } catch (...) {
        if (!report_failure_) report_failure_ = std::current_exception();
      }
    }
  }

  // The target is a regular file just renamed into place: only its directory needs resolving.
  std::string resolved(const std::string& target) {
    const fs::path path(target);
    const std::string directory = path.parent_path().string();
    auto it = resolved_directories_.find(directory);
    if (it == resolved_directories_.end()) {
      std::error_code error;
      const fs::path canonical = fs::canonical(path.parent_path(), error);
      it = resolved_directories_.emplace(directory, error ? directory : canonical.string()).first;
    }
    return (fs::path(it->second) / path.filename()).string();
  }

  const Report report_;
  const bool flush_;

  std::mutex directories_mutex_;
  std::unordered_map<std::string, dev_t> directories_;
  std::map<dev_t, int> device_fds_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ReadyFile> queue_;
  std::chrono::steady_clock::time_point oldest_;
  bool finishing_ = false;

  // Touched by the placing thread only (and by finish() after the join).
  std::unordered_map<std::string, std::string> resolved_directories_;
  std::exception_ptr report_failure_;

  std::thread thread_;  // last: it starts once everything above is built
};

// Whether a run was stopped: its tracker answered false or its token was cancelled.
bool run_stopped(const DownloadRequest& request);

// Brings one entry into a temporary file beside its target: (size, absent) when SKIP leaves an
// existing file alone, else the ready file. Without `placement` the file is flushed on its own
// (when the request asks for it) and its directory made here. Raises Cancelled when the run was
// stopped; a transfer that stopped for another reason fails the file alone.
std::variant<DownloadResult, ReadyFile> fetch_file(const ManifestPath& file,
                                                   const DownloadRequest& request,
                                                   ObjectStore& transfer_manager,
                                                   DeferredPlacement* placement);

// How one entry of fetch_files ended: as fetch_file returns, or what it raised.
using FetchOutcome = std::variant<DownloadResult, ReadyFile, std::exception_ptr>;

// fetch_file for several entries, their whole reads in flight at once from the calling thread
// (ObjectStore::get_to_sinks); objects of DOWNLOAD_RANGED_THRESHOLD and more follow one after
// another. The outcomes follow the entries' order; one entry failing never touches the others.
std::vector<FetchOutcome> fetch_files(const std::vector<const ManifestPath*>& files,
                                      const DownloadRequest& request, ObjectStore& transfer_manager,
                                      DeferredPlacement* placement);

// download_files without the translation of a stop (veldra::Cancelled passes through).
std::vector<std::string> download_files_of_run(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution, const DownloadContext& download_context,
    const CreateDownloadSession& create_download_session, std::vector<FailedDownload>* failed);

// Runs `download_all` (which fills `paths_by_root` and `failed`) under the tracker's clock and
// ends every download run the same way: a stop raises AssetSyncCancelledError with the summary
// so far; files that did not arrive raise DownloadIncompleteError once the others are in;
// otherwise the summary.
DownloadSummaryStatistics finish_download_run(
    ProgressTracker& tracker, const std::function<void()>& download_all,
    std::map<std::string, std::vector<std::string>>& paths_by_root,
    std::vector<FailedDownload>& failed);

}  // namespace veldra::job_attachments::download_internal
