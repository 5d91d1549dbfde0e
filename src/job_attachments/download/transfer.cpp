#include "job_attachments/download.hpp"

// One manifest entry from the store into a temporary file beside its target, hashed as it
// arrives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/thread_pool.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/download/download_internal.hpp"

namespace veldra::job_attachments::download_internal {

namespace {

// ---------------------------------------------------------------------------------------------
// One object into a temporary file, hashed as it arrives.

struct Received {
  std::uint64_t bytes = 0;
  std::string hash;
};

// Byte counts go to the tracker in pieces; answering false stops the transfer.
class ProgressFeed {
 public:
  explicit ProgressFeed(ProgressTracker* tracker) : tracker_(tracker) {}
  bool add(std::uint64_t bytes) {
    if (!tracker_) return true;
    return tracker_->track_progress_callback(static_cast<std::int64_t>(bytes));
  }

 private:
  ProgressTracker* tracker_;
};

// Gathers received bytes into writes of DOWNLOAD_WRITE_PIECE at their place in the file, and
// counts each write to the progress feed once it is on its way to disk.
class PieceWriter {
 public:
  PieceWriter(PartialFile& file, ProgressFeed& feed, std::uint64_t start, std::uint64_t reserve)
      : file_(file),
        feed_(feed),
        what_("Cannot write " + file.path().string()),
        offset_(start),
        reserve_(std::min<std::uint64_t>(DOWNLOAD_WRITE_PIECE, reserve)) {}
  // A retried read: what is gathered goes, and writing starts over at `start`.
  void restart(std::uint64_t start) {
    pending_.clear();
    offset_ = start;
  }
  // False when the feed says stop.
  bool append(const char* data, std::size_t size) {
    if (pending_.capacity() < reserve_) pending_.reserve(reserve_);
    pending_.append(data, size);
    return pending_.size() < DOWNLOAD_WRITE_PIECE || flush();
  }
  bool flush() {
    if (pending_.empty()) return true;
    write_all_at(file_.fd(), pending_.data(), pending_.size(), offset_, what_);
    offset_ += pending_.size();
    const std::size_t counted = pending_.size();
    pending_.clear();
    return feed_.add(counted);
  }
  // Where the next byte goes.
  std::uint64_t offset() const { return offset_; }

 private:
  PartialFile& file_;
  ProgressFeed& feed_;
  const std::string what_;
  std::string pending_;
  std::uint64_t offset_;
  const std::uint64_t reserve_;
};

// Streams the whole object in one read: the bytes are hashed in order and gathered into writes
// of DOWNLOAD_WRITE_PIECE. A retried read starts the file and the hash over.
Received receive_whole(ObjectStore& store, const std::string& key, PartialFile& file,
                       std::uint64_t expected, ProgressFeed& feed, const CancelToken& stop) {
  Xxh128Hasher hasher;
  PieceWriter writer(file, feed, 0, expected);
  std::uint64_t received = 0;
  bool too_long = false, restarted = false;
  ByteSink sink{.restart =
                    [&] {
                      hasher.reset();
                      if (writer.offset() > 0) restarted = true;
                      writer.restart(0);
                      received = 0;
                    },
                .write =
                    [&](const char* data, std::size_t size) {
                      if (stop.cancelled()) return false;
                      received += size;
                      if (received > expected) {
                        too_long = true;
                        return false;
                      }
                      hasher.update(data, size);
                      return writer.append(data, size);
                    }};
  try {
    store.get_to_sink(key, sink, std::nullopt, {.cancel = &stop});
  } catch (const Cancelled&) {
    if (too_long) return {received, std::string()};
    throw;
  } catch (const ObjectStoreError&) {
    if (too_long) return {received, std::string()};
    throw;
  }
  if (!writer.flush()) throw Cancelled("The transfer was cancelled");
  // Only a restarted read can leave bytes of the earlier attempt beyond the end.
  if (restarted && ::ftruncate(file.fd(), static_cast<off_t>(writer.offset())) != 0)
    raise_io(errno, "Cannot write " + file.path().string());
  return {received, hasher.hex_digest()};
}

// Large objects: ranges read in parallel, each written at its offset in pieces of
// DOWNLOAD_WRITE_PIECE. The hash follows the completed prefix of the file, reading back what the
// ranges wrote (from the page cache), so it runs while later ranges still arrive.
Received receive_ranged(ObjectStore& store, const std::string& key, PartialFile& file,
                        std::uint64_t expected, ProgressFeed& feed, CancelToken& stop) {
  const std::uint64_t count = (expected + DOWNLOAD_RANGE_BYTES - 1) / DOWNLOAD_RANGE_BYTES;
  std::mutex mutex;
  std::vector<std::uint64_t> lengths(count, 0);
  std::vector<bool> done(count, false);
  std::uint64_t hashed_ranges = 0;
  bool hashing = false;
  std::exception_ptr failure;
  Xxh128Hasher hasher;
  std::vector<char> read_back(DOWNLOAD_WRITE_PIECE);

  auto hash_range = [&](std::uint64_t index, std::uint64_t length) {
    std::uint64_t at = index * DOWNLOAD_RANGE_BYTES;
    const std::uint64_t end = at + length;
    while (at < end) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(read_back.size(), end - at));
      ssize_t n = ::pread(file.fd(), read_back.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) raise_io(n < 0 ? errno : EIO, "Cannot read back " + file.path().string());
      hasher.update(read_back.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
  };
  // Whoever completes a range hashes every completed range that now continues the prefix.
  auto advance_hash = [&](std::unique_lock<std::mutex>& lock) {
    if (hashing) return;
    hashing = true;
    while (hashed_ranges < count && done[hashed_ranges]) {
      const std::uint64_t index = hashed_ranges, length = lengths[index];
      lock.unlock();
      try {
        hash_range(index, length);
      } catch (...) {
        lock.lock();
        hashing = false;
        throw;
      }
      lock.lock();
      ++hashed_ranges;
    }
    hashing = false;
  };

  auto fetch = [&](std::uint64_t index) {
    const std::uint64_t first = index * DOWNLOAD_RANGE_BYTES;
    const std::uint64_t last = std::min(expected, first + DOWNLOAD_RANGE_BYTES) - 1;
    PieceWriter writer(file, feed, first, DOWNLOAD_WRITE_PIECE);
    std::uint64_t received = 0;
    ByteSink sink{.restart =
                      [&] {
                        writer.restart(first);
                        received = 0;
                      },
                  .write =
                      [&](const char* data, std::size_t size) {
                        if (stop.cancelled()) return false;
                        received += size;
                        if (received > last - first + 1) return false;
                        return writer.append(data, size);
                      }};
    store.get_to_sink(key, sink, ByteRange{first, last}, {.cancel = &stop});
    if (!writer.flush()) throw Cancelled("The transfer was cancelled");
    std::unique_lock lock(mutex);
    lengths[index] = received;
    done[index] = true;
    advance_hash(lock);
  };

  {
    veldra::ThreadPool pool({.threads = static_cast<std::size_t>(DOWNLOAD_RANGE_THREADS),
                             .queue_capacity = static_cast<std::size_t>(count),
                             .name = "range"});
    for (std::uint64_t index = 0; index < count; ++index) {
      (void)pool.submit([&, index] {
        if (stop.cancelled()) return;
        try {
          fetch(index);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
          stop.cancel();
        }
      });
    }
    pool.wait();
  }
  if (failure) std::rethrow_exception(failure);
  std::uint64_t total = 0;
  for (auto length : lengths) total += length;
  // Every range complete, so the prefix walk has covered them all.
  return {total, hashed_ranges == count ? hasher.hex_digest() : std::string()};
}

}  // namespace

bool run_stopped(const DownloadRequest& request) {
  return (request.progress_tracker && !request.progress_tracker->continue_reporting()) ||
         (request.cancel && request.cancel->cancelled());
}

// Brings one entry into a temporary file beside its target: (size, absent) when SKIP leaves an
// existing file alone, else the ready file. Without `placement` the file is flushed on its own
// (when the request asks for it) and its directory made here. Raises Cancelled when the run was
// stopped; a transfer that stopped for another reason fails the file alone.
std::variant<DownloadResult, ReadyFile> fetch_file(const ManifestPath& file,
                                                   const DownloadRequest& request,
                                                   ObjectStore& transfer_manager,
                                                   DeferredPlacement* placement) {
  const HashAlgorithm hash_algorithm = request.hash_algorithm;
  const std::string& cas_prefix = request.cas_prefix;
  ProgressTracker* progress_tracker = request.progress_tracker;
  const FileConflictResolution file_conflict_resolution = request.file_conflict_resolution;
  log()->debug("Downloading {}", file.path);
#ifdef _WIN32
  check_windows_path_compatibility(file.path);
#endif
  const std::string object_key =
      cas_prefix.empty()
          ? fmt::format("{}.{}", file.hash, to_string(hash_algorithm))
          : fmt::format("{}/{}.{}", cas_prefix, file.hash, to_string(hash_algorithm));
  ReadyFile ready{.target = fs::path(request.local_download_dir) / fs::path(file.path),
                  .resolution = file_conflict_resolution,
                  .size = file.size,
                  .relative = file.path};
  fs::path& target = ready.target;

  // Only SKIP looks for the name before the bytes come: OVERWRITE replaces whatever is there,
  // and CREATE_COPY finds the name taken when it places the file (a rename that never replaces)
  // and takes the next free copy name then. A name that is free, the common case, costs no
  // status.
  switch (file_conflict_resolution) {
    case FileConflictResolution::SKIP:
      if (holds_regular_file(target)) return DownloadResult{file.size, std::nullopt};
      break;
    case FileConflictResolution::OVERWRITE:
      ready.placement = Placement::REPLACE;
      break;
    case FileConflictResolution::CREATE_COPY:
      break;
    default:
      if (holds_regular_file(target))
        throw std::invalid_argument(fmt::format("Unknown choice for file conflict resolution: {}",
                                                to_string(file_conflict_resolution)));
  }

  const fs::path directory = target.parent_path();
  if (placement) {
    ready.device = placement->prepare_directory(directory);
  } else {
    std::error_code made;
    fs::create_directories(directory, made);
    if (made)
      throw AssetSyncError(fmt::format("Cannot create {}: {}", directory.string(), made.message()));
    sweep_stale_partials(directory);
  }

  const auto expected = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
  ready.partial = std::make_unique<PartialFile>(directory);
  PartialFile& partial = *ready.partial;
  ProgressFeed feed(progress_tracker);
  // This file's own token: its ranges stop one another without stopping the run.
  CancelToken stop(request.cancel);
  Received received;
  try {
    // Later partitions of a stopped run cancel at their first notification.
    if (run_stopped(request)) throw Cancelled("File download cancelled.");
    if (expected >= DOWNLOAD_RANGED_THRESHOLD)
      received = receive_ranged(transfer_manager, object_key, partial, expected, feed, stop);
    else
      received = receive_whole(transfer_manager, object_key, partial, expected, feed, stop);
  } catch (const Cancelled&) {
    if (run_stopped(request)) throw;
    throw AssetSyncError("File download failed.");
  } catch (const ObjectStoreError& error) {
    if (error.code() == UNREACHABLE_CODE)
      throw StoreUnreachableError(fmt::format("Cannot reach the object store: {}", error.what()));
    raise_read_error(error, "downloading file", request.cask_bucket, object_key,
                     fmt::format(" (Failed to download the file to {})", target.string()));
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  if (received.bytes != expected || received.hash != file.hash)
    throw AssetSyncError(fmt::format(
        "The object {} does not hold the file's content ({} bytes, hash {}; {} bytes and hash {} "
        "received); nothing was written to {}",
        object_key, expected, file.hash, received.bytes,
        received.hash.empty() ? "-" : received.hash, target.string()));

  // The manifest's time, microseconds kept.
  const std::int64_t mtime_us = file.mtime;
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime_us / 1000000);
  times[0].tv_nsec = static_cast<long>((mtime_us % 1000000) * 1000);
  if (times[0].tv_nsec < 0) {
    times[0].tv_sec -= 1;
    times[0].tv_nsec += 1000000000L;
  }
  times[1] = times[0];
  try {
    if (!placement && request.fsync_files && ::fdatasync(partial.fd()) != 0)
      raise_io(errno, "Cannot write " + partial.path().string());
    if (::futimens(partial.fd(), times) != 0)
      raise_io(errno, "Cannot set the times of " + partial.path().string());
    partial.close();
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  return ready;
}

}  // namespace veldra::job_attachments::download_internal

namespace veldra::job_attachments {
using namespace download_internal;

DownloadResult download_file(const ManifestPath& file, const DownloadRequest& request,
                             ObjectStore& transfer_manager) {
  try {
    auto fetched = fetch_file(file, request, transfer_manager, nullptr);
    if (auto* skipped = std::get_if<DownloadResult>(&fetched)) return *skipped;
    return place_file(std::get<ReadyFile>(fetched));
  } catch (const Cancelled&) {
    throw AssetSyncCancelledError("File download cancelled.");
  }
}

}  // namespace veldra::job_attachments
