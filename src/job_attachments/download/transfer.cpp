#include "job_attachments/download.hpp"

// One manifest entry from the store into a temporary file beside its target, hashed as it
// arrives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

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

// Receives a whole object in one read: the bytes are hashed in order and gathered into writes
// of DOWNLOAD_WRITE_PIECE. A retried read starts the file and the hash over.
class WholeReceiver {
 public:
  WholeReceiver(PartialFile& file, std::uint64_t expected, ProgressFeed& feed,
                const CancelToken& stop)
      : file_(file), writer_(file, feed, 0, expected), expected_(expected), stop_(stop) {}
  WholeReceiver(const WholeReceiver&) = delete;
  WholeReceiver& operator=(const WholeReceiver&) = delete;

  // Valid while the receiver lives.
  ByteSink sink() {
    return {.restart =
                [this] {
                  hasher_.reset();
                  if (writer_.offset() > 0) restarted_ = true;
                  writer_.restart(0);
                  received_ = 0;
                },
            .write =
                [this](const char* data, std::size_t size) {
                  if (stop_.cancelled()) return false;
                  received_ += size;
                  if (received_ > expected_) {
                    too_long_ = true;
                    return false;
                  }
                  hasher_.update(data, size);
                  return writer_.append(data, size);
                }};
  }
  // Once the read has ended (`failure`: what it raised, or null): what arrived. An object longer
  // than expected ends the read early and comes back without a hash; any other failure is raised.
  Received finish(const std::exception_ptr& failure) {
    if (too_long_) return {received_, std::string()};
    if (failure) std::rethrow_exception(failure);
    if (!writer_.flush()) throw Cancelled("The transfer was cancelled");
    // Only a restarted read can leave bytes of the earlier attempt beyond the end.
    if (restarted_ && ::ftruncate(file_.fd(), static_cast<off_t>(writer_.offset())) != 0)
      raise_io(errno, "Cannot write " + file_.path().string());
    return {received_, hasher_.hex_digest()};
  }

 private:
  PartialFile& file_;
  Xxh128Hasher hasher_;
  PieceWriter writer_;
  const std::uint64_t expected_;
  const CancelToken& stop_;
  std::uint64_t received_ = 0;
  bool too_long_ = false;
  bool restarted_ = false;
};

Received receive_whole(ObjectStore& store, const std::string& key, PartialFile& file,
                       std::uint64_t expected, ProgressFeed& feed, const CancelToken& stop) {
  WholeReceiver receiver(file, expected, feed, stop);
  std::exception_ptr failure;
  try {
    store.get_to_sink(key, receiver.sink(), std::nullopt, {.cancel = &stop});
  } catch (const Cancelled&) {
    failure = std::current_exception();
  } catch (const ObjectStoreError&) {
    failure = std::current_exception();
  }
  return receiver.finish(failure);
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

namespace {

// An entry whose bytes are about to come: its target, its temporary file and its key.
struct PendingFetch {
  const ManifestPath* file = nullptr;
  ReadyFile ready;
  std::string object_key;
  std::uint64_t expected = 0;
  std::unique_ptr<CancelToken> stop;  // the file's own: its ranges stop one another
};

// The checks and set-up before an entry's bytes come: (size, absent) when SKIP leaves an
// existing file alone.
std::variant<DownloadResult, PendingFetch> prepare_fetch(const ManifestPath& file,
                                                         const DownloadRequest& request,
                                                         DeferredPlacement* placement) {
  const FileConflictResolution file_conflict_resolution = request.file_conflict_resolution;
  log()->debug("Downloading {}", file.path);
#ifdef _WIN32
  check_windows_path_compatibility(file.path);
#endif
  PendingFetch pending;
  pending.file = &file;
  pending.object_key = request.cas_prefix.empty()
                           ? fmt::format("{}.{}", file.hash, to_string(request.hash_algorithm))
                           : fmt::format("{}/{}.{}", request.cas_prefix, file.hash,
                                         to_string(request.hash_algorithm));
  ReadyFile& ready = pending.ready;
  ready = ReadyFile{.target = fs::path(request.local_download_dir) / fs::path(file.path),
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
  pending.expected = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
  ready.partial = std::make_unique<PartialFile>(directory);
  pending.stop = std::make_unique<CancelToken>(request.cancel);
  return pending;
}

// A transfer that failed, in the engine's terms. Cancelled when the run was stopped; a transfer
// that stopped for another reason fails the file alone.
[[noreturn]] void raise_transfer_failure(const std::exception_ptr& failure,
                                         const DownloadRequest& request,
                                         const PendingFetch& pending) {
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    if (run_stopped(request)) throw;
    throw AssetSyncError("File download failed.");
  } catch (const ObjectStoreError& error) {
    if (error.code() == UNREACHABLE_CODE)
      throw StoreUnreachableError(fmt::format("Cannot reach the object store: {}", error.what()));
    raise_read_error(
        error, "downloading file", request.cask_bucket, pending.object_key,
        fmt::format(" (Failed to download the file to {})", pending.ready.target.string()));
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
}

// The checks and last touches once the bytes are in: the content matches the entry, the file
// has the manifest's times and (without `placement`, when asked) is on stable storage.
ReadyFile complete_fetch(PendingFetch& pending, const Received& received,
                         const DownloadRequest& request, DeferredPlacement* placement) {
  const ManifestPath& file = *pending.file;
  PartialFile& partial = *pending.ready.partial;
  if (received.bytes != pending.expected || received.hash != file.hash)
    throw AssetSyncError(fmt::format(
        "The object {} does not hold the file's content ({} bytes, hash {}; {} bytes and hash {} "
        "received); nothing was written to {}",
        pending.object_key, pending.expected, file.hash, received.bytes,
        received.hash.empty() ? "-" : received.hash, pending.ready.target.string()));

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
  return std::move(pending.ready);
}

}  // namespace

namespace {

// The bytes of one prepared entry, in one read or (large objects) in parallel ranges.
ReadyFile receive_one(PendingFetch& pending, const DownloadRequest& request,
                      ObjectStore& transfer_manager, DeferredPlacement* placement) {
  ProgressFeed feed(request.progress_tracker);
  Received received;
  try {
    // Later partitions of a stopped run cancel at their first notification.
    if (run_stopped(request)) throw Cancelled("File download cancelled.");
    if (pending.expected >= DOWNLOAD_RANGED_THRESHOLD)
      received = receive_ranged(transfer_manager, pending.object_key, *pending.ready.partial,
                                pending.expected, feed, *pending.stop);
    else
      received = receive_whole(transfer_manager, pending.object_key, *pending.ready.partial,
                               pending.expected, feed, *pending.stop);
  } catch (...) {
    raise_transfer_failure(std::current_exception(), request, pending);
  }
  return complete_fetch(pending, received, request, placement);
}

}  // namespace

std::variant<DownloadResult, ReadyFile> fetch_file(const ManifestPath& file,
                                                   const DownloadRequest& request,
                                                   ObjectStore& transfer_manager,
                                                   DeferredPlacement* placement) {
  auto prepared = prepare_fetch(file, request, placement);
  if (auto* skipped = std::get_if<DownloadResult>(&prepared)) return *skipped;
  return receive_one(std::get<PendingFetch>(prepared), request, transfer_manager, placement);
}

std::vector<FetchOutcome> fetch_files(const std::vector<const ManifestPath*>& files,
                                      const DownloadRequest& request, ObjectStore& transfer_manager,
                                      DeferredPlacement* placement) {
  std::vector<FetchOutcome> outcomes(files.size());
  // Whole reads go together; large objects come one after another, each in parallel ranges.
  std::vector<std::pair<std::size_t, PendingFetch>> together, alone;
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      if (run_stopped(request)) throw Cancelled("File download cancelled.");
      auto prepared = prepare_fetch(*files[i], request, placement);
      if (auto* skipped = std::get_if<DownloadResult>(&prepared)) {
        outcomes[i] = *skipped;
      } else if (std::get<PendingFetch>(prepared).expected >= DOWNLOAD_RANGED_THRESHOLD) {
        alone.emplace_back(i, std::move(std::get<PendingFetch>(prepared)));
      } else {
        together.emplace_back(i, std::move(std::get<PendingFetch>(prepared)));
      }
    } catch (...) {
      outcomes[i] = std::current_exception();
    }
  }

  if (!together.empty()) {
    ProgressFeed feed(request.progress_tracker);
    std::vector<std::unique_ptr<WholeReceiver>> receivers;
    std::vector<GetItem> items;
    receivers.reserve(together.size());
    items.reserve(together.size());
    for (auto& [index, pending] : together) {
      receivers.push_back(std::make_unique<WholeReceiver>(*pending.ready.partial, pending.expected,
                                                          feed, *pending.stop));
      items.push_back({.key = pending.object_key,
                       .sink = receivers.back()->sink(),
                       .options = {.cancel = pending.stop.get()}});
    }
    std::vector<BatchResult> results;
    try {
      results = transfer_manager.get_to_sinks(items);
    } catch (...) {
      results.assign(items.size(), BatchResult{{}, std::current_exception()});
    }
    for (std::size_t n = 0; n < together.size(); ++n) {
      auto& [index, pending] = together[n];
      try {
        Received received;
        try {
          received = receivers[n]->finish(results[n].error);
        } catch (...) {
          raise_transfer_failure(std::current_exception(), request, pending);
        }
        outcomes[index] = complete_fetch(pending, received, request, placement);
      } catch (...) {
        outcomes[index] = std::current_exception();
      }
    }
  }

  for (auto& [index, pending] : alone) {
    try {
      outcomes[index] = receive_one(pending, request, transfer_manager, placement);
    } catch (...) {
      outcomes[index] = std::current_exception();
    }
  }
  return outcomes;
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
