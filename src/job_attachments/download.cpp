/*
 * Downloads the files that asset manifests list from the object store into local roots. Each file
 * is streamed into a temporary file beside its target, either as one read or as parallel ranges.
 * The bytes are hashed as they arrive, and the file is accepted only when its size and hash match
 * the manifest. The file gets the manifest's time and then takes its name by a rename that applies
 * the run's conflict choice: SKIP, OVERWRITE or CREATE_COPY. Runs split the files into
 * size-balanced partitions on a thread pool and hand finished files to DeferredPlacement, which
 * flushes each file system once per batch before renaming. A failed file is collected rather than
 * stopping the run, while a stop ends the run with the summary gathered so far.
 */
#include "job_attachments/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/fd.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments {
namespace fs = std::filesystem;

namespace {

auto log() { return veldra::logging::logger(); }

// Temporary files are named after the writing process so that a later run can tell the
// leftovers of a killed one from the files of a download still running.
constexpr std::string_view PARTIAL_PREFIX = ".veldra_mgmt_part-";

// ---------------------------------------------------------------------------------------------
// Errors of the object store, in the engine's terms.

std::string guidance_for_get(const ObjectStoreError& error) {
  // The guidance is always the one for read access, whatever operation failed; callers put it in
  // front of the store's own message.
  return cask_error_guidance(CaskAccess::READ, error.status(), error.what());
}

// Raises the engine's error for a failed object-store read.
[[noreturn]] void raise_read_error(const ObjectStoreError& error, const std::string& action,
                                   const std::string& bucket, const std::string& key,
                                   const std::string& suffix = "") {
  // A nonzero status is an answer from the service, such as the 403 that
  // _get_asset_root_from_cask_obj looks for, and yields an error that carries the bucket, the key
  // and guidance. With status 0 the error kind decides: local I/O becomes AssetSyncError, and
  // anything else becomes a client-library error.
  if (error.status() != 0)
    throw JobAttachmentsCaskClientError(
        action, error.status(), bucket, key,
        fmt::format("{} {}{}", guidance_for_get(error), error.what(), suffix));
  if (error.kind() == ObjectStoreErrorKind::LOCAL_IO) throw AssetSyncError(error.what());
  throw JobAttachmentCaskVireoCoreError(action, error.what());
}

// ---------------------------------------------------------------------------------------------
// Local files.

std::string errno_text(int error) { return std::system_category().message(error); }

// Callers mostly catch this as std::exception and rewrap its message as AssetSyncError, so the
// errno text reaches the user.
[[noreturn]] void raise_io(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

void write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset,
                  const std::string& what) {
  // errno is read right after the failed write, before any other call can change it.
  if (!veldra::write_all_at(fd, data, size, offset)) raise_io(errno, what);
}

bool process_alive(long pid) {
  // kill() with a pid of 0 or of -1 addresses process groups, so only positive ids are probed.
  // Signal 0 only checks that the process exists, and EPERM means it exists under another user, so
  // such a process counts as alive.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporary files that processes no longer running left in `directory` (a killed
// download). Each directory is swept once per process.
void sweep_stale_partials(const fs::path& directory) {
  // These statics are shared by every run in the process. The directory is marked before it is
  // swept, so a second caller for the same path returns at once even while the first caller is
  // still sweeping. The key is the path string as given.
  static std::mutex mutex;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(directory.string()).second) return;
  }
  // A directory that cannot be opened stays marked as swept, so this process does not try it
  // again.
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(PARTIAL_PREFIX)) continue;
    // Names look like prefix, pid, dash, counter. For example, the rest "4321-7" yields pid 4321.
    // Without a dash, substr takes the whole rest, and text that does not parse as a number makes
    // stol throw, so the entry is skipped.
    std::string_view rest = name.substr(PARTIAL_PREFIX.size());
    long pid = 0;
    auto dash = rest.find('-');
    try {
      pid = std::stol(std::string(rest.substr(0, dash)));
    } catch (const std::exception&) {
      continue;
    }
    // This process's own files may still be in flight, and a live pid may be another running
    // download. A leftover whose pid has since been reused by an unrelated live process is
    // therefore kept.
    if (pid == self || process_alive(pid)) continue;
    // unlinkat resolves the name in the directory that was opened; a failed removal is silently
    // ignored.
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
      log()->debug("Removed the partial file {} of an interrupted download",
                   (directory / entry->d_name).string());
  }
  ::closedir(dir);
}

// Numbers the temporary files of this process.
std::atomic<std::uint64_t> partial_counter{0};

// A temporary file beside the target: removed on destruction unless released.
class PartialFile {
 public:
  // Each attempt takes a fresh counter value, and O_EXCL guarantees that an existing file is never
  // opened. EEXIST simply moves on to the next name. ENOENT recreates the directory once and then
  // retries. Any other error, or a second ENOENT, throws with the name that failed.
  explicit PartialFile(const fs::path& directory) {
    bool made_directory = false;
    for (;;) {
      path_ = directory / fmt::format("{}{}-{}", PARTIAL_PREFIX, ::getpid(),
                                      partial_counter.fetch_add(1, std::memory_order_relaxed));
      // 0644 is filtered by the umask. O_CLOEXEC keeps the descriptor out of child processes.
      fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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
  // The descriptor is closed before the name is unlinked. This runs whenever a fetch throws, a
  // checked file is refused, or a DeferredPlacement batch drops a file it did not place.
  ~PartialFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // A failed close is raised, since some file systems report delayed write errors only when the
  // file is closed.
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
bool place(const fs::path& from, const fs::path& to, Placement placement) {
  // rename() replaces an existing target in one step, so a reader sees either the old file or the
  // new one, never a partial file.
  if (placement == Placement::REPLACE) {
    if (::rename(from.c_str(), to.c_str()) != 0) raise_io(errno, "Cannot write " + to.string());
    return true;
  }
  // RENAME_NOREPLACE makes the check that the name is free and the rename a single step, so a file
  // appearing between the two cannot be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL means the file system does not support the flag and ENOSYS means the kernel lacks the
  // call; only these two fall back to the hard link.
  if (errno != EINVAL && errno != ENOSYS) raise_io(errno, "Cannot write " + to.string());
  // File systems without the flag: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    raise_io(errno, "Cannot write " + to.string());
  }
  ::unlink(from.c_str());
  // The temporary name is gone now, and place_file's caller release()s the PartialFile so its
  // destructor does not unlink anything.
  return true;
}

bool holds_regular_file(const fs::path& path) {
  // is_regular_file follows symbolic links, so a link to a regular file counts as one. A dangling
  // link, a directory or a lookup error all count as no file.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// ---------------------------------------------------------------------------------------------
// One object into a temporary file, hashed as it arrives.

struct Received {
  // bytes may exceed the expected size when a read was stopped for being too long. hash is empty
  // whenever no digest was computed.
  std::uint64_t bytes = 0;
  std::string hash;
};

// Byte counts go to the tracker in pieces; answering false stops the transfer.
class ProgressFeed {
 public:
  explicit ProgressFeed(ProgressTracker* tracker) : tracker_(tracker) {}
  // Without a tracker the transfer never stops here. Otherwise the tracker's answer is passed
  // back, and false makes the sink refuse further bytes.
  bool add(std::uint64_t bytes) {
    if (!tracker_) return true;
    return tracker_->track_progress_callback(static_cast<std::int64_t>(bytes));
  }

 private:
  ProgressTracker* tracker_;
};

// Streams the whole object in one read: the bytes are hashed in order and gathered into writes
// of DOWNLOAD_WRITE_PIECE. A retried read starts the file and the hash over.
Received receive_whole(ObjectStore& store, const std::string& key, PartialFile& file,
                       std::uint64_t expected, ProgressFeed& feed, const CancelToken& stop) {
  // pending gathers small chunks from the store so that the file sees few large positional writes.
  // offset is how much of the file is written, and received is how much of the object has arrived,
  // including bytes still in pending.
  Xxh128Hasher hasher;
  std::string pending;
  std::uint64_t offset = 0, received = 0;
  bool too_long = false, restarted = false;
  // Each flush feeds the tracker only the bytes written to disk. Its false answer is returned by
  // the sink's write, which stops the transfer.
  auto flush = [&] {
    if (pending.empty()) return true;
    write_all_at(file.fd(), pending.data(), pending.size(), offset,
                 "Cannot write " + file.path().string());
    offset += pending.size();
    const std::size_t counted = pending.size();
    pending.clear();
    return feed.add(counted);
  };
  ByteSink sink{.restart =
                    [&] {
                      // The store is starting its read over from byte 0, so the hash and the
                      // buffer restart too. restarted is set only when bytes already reached the
                      // file, because bytes held in pending never left memory.
                      hasher.reset();
                      pending.clear();
                      if (offset > 0) restarted = true;
                      offset = received = 0;
                    },
                .write =
                    [&](const char* data, std::size_t size) {
                      // The stop is checked once per chunk, so a cancel takes effect at the next
                      // chunk the store delivers.
                      if (stop.cancelled()) return false;
                      received += size;
                      // The object is longer than the manifest says, so reading stops instead of
                      // fetching the excess. For example, with expected 10 and chunks of 8 and 5,
                      // received reaches 13 and the returned size 13 fails the caller's size
                      // check.
                      if (received > expected) {
                        too_long = true;
                        return false;
                      }
                      hasher.update(data, size);
                      // The buffer is reserved once, at no more than the file's size, so a small
                      // file does not allocate a full write piece.
                      if (pending.capacity() < DOWNLOAD_WRITE_PIECE)
                        pending.reserve(std::min<std::uint64_t>(DOWNLOAD_WRITE_PIECE, expected));
                      pending.append(data, size);
                      if (pending.size() >= DOWNLOAD_WRITE_PIECE) return flush();
                      return true;
                    }};
  // A refused write surfaces as Cancelled or as ObjectStoreError. Either way, when it was the
  // length limit, the read returns normally with an empty hash, so the caller reports a content
  // mismatch instead of a transfer failure.
  try {
    store.get_to_sink(key, sink, std::nullopt, {.cancel = &stop});
  } catch (const Cancelled&) {
    if (too_long) return {received, std::string()};
    throw;
  } catch (const ObjectStoreError&) {
    if (too_long) return {received, std::string()};
    throw;
  }
  // This writes the tail still in pending. A false answer here comes from the tracker, which means
  // the run was stopped.
  if (!flush()) throw Cancelled("The transfer was cancelled");
  // Only a restarted read can leave bytes of the earlier attempt beyond the end.
  if (restarted && ::ftruncate(file.fd(), static_cast<off_t>(offset)) != 0)
    raise_io(errno, "Cannot write " + file.path().string());
  // The hash covers exactly the bytes written, in order, since every restart reset it together
  // with the offset.
  return {received, hasher.hex_digest()};
}

// Large objects: ranges read in parallel, each written at its offset in pieces of
// DOWNLOAD_WRITE_PIECE. The hash follows the completed prefix of the file, reading back what the
// ranges wrote (from the page cache), so it runs while later ranges still arrive.
Received receive_ranged(ObjectStore& store, const std::string& key, PartialFile& file,
                        std::uint64_t expected, ProgressFeed& feed, CancelToken& stop) {
  // The range count rounds up. With R standing for DOWNLOAD_RANGE_BYTES, an expected size of 2R+1
  // gives three ranges, the last of them one byte long.
  const std::uint64_t count = (expected + DOWNLOAD_RANGE_BYTES - 1) / DOWNLOAD_RANGE_BYTES;
  std::mutex mutex;
  // lengths, done, hashed_ranges, hashing and failure are shared by the range threads and guarded
  // by mutex. hashed_ranges counts the leading ranges already fed to the hasher.
  std::vector<std::uint64_t> lengths(count, 0);
  std::vector<bool> done(count, false);
  std::uint64_t hashed_ranges = 0;
  bool hashing = false;
  std::exception_ptr failure;
  Xxh128Hasher hasher;
  // This single buffer, like the hasher, is used only by the thread that holds the hashing flag.
  std::vector<char> read_back(DOWNLOAD_WRITE_PIECE);
  const std::string what = "Cannot write " + file.path().string();

  // The range's bytes are read back through the same descriptor that wrote them. EINTR retries,
  // and a read of zero bytes means the file is shorter than the recorded length, which is raised
  // as EIO.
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
    // Only one thread hashes at a time. The lock is released during each read so that other ranges
    // can record completion, and the loop re-checks done[] after every range. For example, if
    // ranges finish in the order 2, 0, 1, then range 2 hashes nothing, range 0 hashes range 0
    // alone, and range 1 hashes ranges 1 and 2.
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
    // last is inclusive. For expected 2R+1 and index 2, first is 2R and last is min(2R+1, 3R)
    // minus 1, which is 2R, a single byte.
    const std::uint64_t last = std::min(expected, first + DOWNLOAD_RANGE_BYTES) - 1;
    std::string pending;
    std::uint64_t offset = first, received = 0;
    auto flush = [&] {
      if (pending.empty()) return true;
      write_all_at(file.fd(), pending.data(), pending.size(), offset, what);
      offset += pending.size();
      const std::size_t counted = pending.size();
      pending.clear();
      return feed.add(counted);
    };
    ByteSink sink{.restart =
                      [&] {
                        pending.clear();
                        offset = first;
                        received = 0;
                      },
                  .write =
                      [&](const char* data, std::size_t size) {
                        if (stop.cancelled()) return false;
                        received += size;
                        // A range that delivers more bytes than it asked for is refused. Unlike
                        // receive_whole, no flag turns this into a mismatch, so it fails the file
                        // as a transfer error.
                        if (received > last - first + 1) return false;
                        if (pending.capacity() < DOWNLOAD_WRITE_PIECE)
                          pending.reserve(DOWNLOAD_WRITE_PIECE);
                        pending.append(data, size);
                        if (pending.size() >= DOWNLOAD_WRITE_PIECE) return flush();
                        return true;
                      }};
    store.get_to_sink(key, sink, ByteRange{first, last}, {.cancel = &stop});
    if (!flush()) throw Cancelled("The transfer was cancelled");
    // The range is recorded as done only after its last flush, so the read-back in advance_hash
    // finds all of its bytes in the file.
    std::unique_lock lock(mutex);
    lengths[index] = received;
    done[index] = true;
    advance_hash(lock);
  };

  {
    // The queue holds every range at once, so submitting never waits on a busy pool.
    veldra::ThreadPool pool({.threads = static_cast<std::size_t>(DOWNLOAD_RANGE_THREADS),
                             .queue_capacity = static_cast<std::size_t>(count),
                             .name = "range"});
    for (std::uint64_t index = 0; index < count; ++index) {
      (void)pool.submit([&, index] {
        // After the first failure, or a stop of the file or the run, the ranges still queued
        // return without fetching anything.
        if (stop.cancelled()) return;
        try {
          fetch(index);
        } catch (...) {
          std::lock_guard lock(mutex);
          // Only the first failure is kept. Cancelling this file's token stops its other ranges at
          // their next chunk.
          if (!failure) failure = std::current_exception();
          stop.cancel();
        }
      });
    }
    // The tasks capture this function's locals by reference, so every one of them must finish
    // before the scope ends.
    pool.wait();
  }
  if (failure) std::rethrow_exception(failure);
  // total is compared with the expected size by the caller. An empty hash cannot match the
  // manifest's hash, so a range skipped by a stop fails that check.
  std::uint64_t total = 0;
  for (auto length : lengths) total += length;
  // Every range complete, so the prefix walk has covered them all.
  return {total, hashed_ranges == count ? hasher.hex_digest() : std::string()};
}

}  // namespace

// -------------------------------------------------------------------------------------------------

DownloadIncompleteError::DownloadIncompleteError(std::vector<FailedDownload> failed,
                                                 std::shared_ptr<const SummaryStatistics> summary)
    : AssetSyncError([&] {
        // The message is built before failed is moved into failed_files, because the base class is
        // initialised first. At most 50 files are listed; for example, 53 failures give 50 lines
        // and then "and 3 more".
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

// ---------------------------------------------------------------------------------------------
// Fetchers.

std::string get_string_from_cask_obj(const std::string& obj_key, const std::string& cask_bucket,
                                     ObjectStore& session) {
  // A failure of the store keeps its status and guidance, and any other exception becomes
  // AssetSyncError. Text that is not valid UTF-8 is refused after it has been read.
  std::string text;
  try {
    text = session.get(obj_key);
  } catch (const ObjectStoreError& error) {
    raise_read_error(error, "downloading binary file", cask_bucket, obj_key);
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  if (!veldra::is_valid_utf8(text))
    throw AssetSyncError(fmt::format("The object {} is not UTF-8 text", obj_key));
  return text;
}

AssetManifest get_manifest_from_cask(const std::string& manifest_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context) {
  return timed_step(context, "get_manifest_from_cask", [&] {
    // Without a cache directory, every call reads the manifest from the store.
    if (context.cache_dir.empty())
      return decode_manifest(get_string_from_cask_obj(manifest_key, cask_bucket, session));
    CaskObjectCache cache(context.cache_dir);
    cache.enter();
    if (auto entry = cache.get_entry(manifest_key)) {
      log()->info("Retrieved asset manifest from cache");
      return decode_manifest(entry->object);
    }
    // A cache miss stores the text only after it has decoded, so text that does not decode is
    // never cached; a later hit decodes the cached text again.
    std::string text = get_string_from_cask_obj(manifest_key, cask_bucket, session);
    AssetManifest manifest = decode_manifest(text);
    cache.put_entry({.cask_key = manifest_key, .object = std::move(text)});
    log()->info("Retrieved asset manifest from cask");
    return manifest;
  });
}

AssetMetadata get_metadata_from_cask(const std::string& metadata_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context) {
  // Metadata is always read from the store and is never cached.
  return timed_step(context, "get_metadata_from_cask", [&] {
    return decode_metadata(get_string_from_cask_obj(metadata_key, cask_bucket, session));
  });
}

// Reads only the object's metadata. A present "asset-root" entry is returned, and an object
// without one gives nullopt.
std::optional<std::string> _get_asset_root_from_cask(const std::string& manifest_key,
                                                     const std::string& cask_bucket,
                                                     ObjectStore& session) {
  ObjectInfo info;
  try {
    info = session.head(manifest_key);
  } catch (const ObjectStoreError& error) {
    // A 403 gets list-access guidance while every other status gets read guidance. Errors without
    // a status are reported as client-library errors.
    if (error.status() != 0) {
      const std::string guidance =
          cask_error_guidance(error.status() == 403 ? CaskAccess::LIST : CaskAccess::READ,
                              error.status(), error.what());
      throw JobAttachmentsCaskClientError("checking if object exists", error.status(), cask_bucket,
                                          manifest_key,
                                          fmt::format("{} {}", guidance, error.what()));
    }
    throw JobAttachmentCaskVireoCoreError(
        "checking for the existence of an object in the Cask bucket", error.what());
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  if (auto it = info.metadata.find("asset-root"); it != info.metadata.end()) return it->second;
  return std::nullopt;
}

namespace {
// The search is linear over the pairs, so roots keep the order in which they were first seen, and
// manifests that share a root fill one group.
ManifestPathGroup& group_of(ObjectsByRoot& groups, const std::string& root) {
  for (auto& [name, group] : groups)
    if (name == root) return group;
  return groups.emplace_back(root, ManifestPathGroup{}).second;
}
}  // namespace

// Manifests without an input manifest path are skipped. Each remaining manifest is fetched through
// get_manifest_from_cask, so the cache applies to it.
ObjectsByRoot get_job_input_paths_by_asset_root(const ProjectSettings& cask_settings,
                                                const Attachments& attachments,
                                                ObjectStore& session,
                                                const EngineContext& context) {
  ObjectsByRoot groups;
  for (const auto& properties : attachments.manifests) {
    if (!properties.inputManifestPath) continue;
    AssetManifest manifest = get_manifest_from_cask(*properties.inputManifestPath,
                                                    cask_settings.caskBucketName, session, context);
    group_of(groups, properties.rootPath).add_manifest_to_group(manifest);
  }
  return groups;
}

ObjectsByRoot get_paths_from_single_manifest_by_asset_root(
    const ProjectSettings& cask_settings, const std::string& root, const std::string& manifest_key,
    const std::optional<std::set<std::string>>& paths_to_include,
    const std::set<std::string>& paths_to_filter, ObjectStore& session,
    const EngineContext& context) {
  AssetManifest manifest =
      get_manifest_from_cask(manifest_key, cask_settings.caskBucketName, session, context);
  ObjectsByRoot groups;
  // The include set, when present, and the filter set are passed on to the group, which decides
  // which of the manifest's paths it keeps.
  group_of(groups, root).add_manifest_to_group(manifest, paths_to_include, paths_to_filter);
  return groups;
}

// ---------------------------------------------------------------------------------------------
// Download.

fs::path _next_free_copy_name(const fs::path& target) {
  fs::path current = target;
  // Suffixes are added until the name is free. For example, "a.txt" becomes "a (1).txt" and then
  // "a (1) (1).txt". ".bashrc" becomes ".bashrc (1)" because a leading dot is not an extension,
  // and "x.tar.gz" becomes "x.tar (1).gz". A directory of the same name counts as free.
  while (holds_regular_file(current)) {
    const std::string name = current.filename().string();
    // The last extension: from the last dot that is not the name's first character.
    const auto dot = name.rfind('.');
    std::string stem = name, extension;
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
    current = current.parent_path() / (stem + " (1)" + extension);
  }
  return current;
}

namespace {

// A file received whole and checked, closed under its temporary name with the manifest's times,
// waiting to take its name.
struct ReadyFile {
  // The unique_ptr makes ReadyFile movable, and a ReadyFile dropped unplaced removes its temporary
  // file through the PartialFile destructor.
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
DownloadResult place_file(ReadyFile& ready) {
  try {
    // The loop repeats only when NO_REPLACE found the name taken. CREATE_COPY tries the next free
    // copy name, OVERWRITE switches to REPLACE, and SKIP returns with no path, leaving the
    // temporary file to be removed with the ReadyFile.
    while (!place(ready.partial->path(), ready.target, ready.placement)) {
      // Only a regular file is a conflict (as when the file was started); a directory, a
      // dangling link or anything else there refuses the file.
      struct stat info {};
      const bool found = ::stat(ready.target.c_str(), &info) == 0;
      if (!found || !S_ISREG(info.st_mode))
        raise_io(found && S_ISDIR(info.st_mode) ? EISDIR : EEXIST,
                 "Cannot write " + ready.target.string());
      if (ready.resolution == FileConflictResolution::SKIP) return {ready.size, std::nullopt};
      if (ready.resolution == FileConflictResolution::CREATE_COPY)
        ready.target = _next_free_copy_name(ready.target);
      else
        ready.placement = Placement::REPLACE;
    }
  } catch (const std::exception& error) {
    // system_error and the other exceptions become AssetSyncError, which callers treat as the
    // failure of this one file.
    throw AssetSyncError(error.what());
  }
  // The temporary name no longer exists once the file is placed, and release keeps the destructor
  // from unlinking anything.
  ready.partial->release();
  log()->debug("Downloaded {} to {}", ready.relative, ready.target.string());
  return {ready.size, ready.target.string()};
}

}  // namespace

// Receives a run's files whole under their temporary names and places them in batches: one
// flush of each file system involved (syncfs) makes a whole batch durable, then every file of
// it is renamed to its target. A file therefore never appears at its name before its bytes and
// times are on stable storage, and a killed run leaves only temporary files behind, which the
// next run in that directory removes. One thread of its own places the batches; it ends in
// finish() (or the destructor), which places what still waits.
class DeferredPlacement {
 public:
  // An Outcome carries at most one of path and error. Partition results are corrected from it, and
  // files that fail here are reported as missing downloads.
  struct Outcome {
    std::string relative;
    std::int64_t size = 0;
    std::optional<std::string> path;   // placed there (symlink-resolved)
    std::optional<std::string> error;  // could not be placed; nothing is left of it
  };                                   // neither: SKIP found the name taken
  // Called on the placing thread, one outcome at a time.
  using Report = std::function<void(Outcome)>;

  // With flush false, batches are renamed without any syncfs, and the placing thread only groups
  // the renames.
  DeferredPlacement(Report report, bool flush)
      : report_(std::move(report)), flush_(flush), thread_([this] { run(); }) {}
  // Directory descriptors are closed only after finish() has joined the thread, so the thread
  // never uses a closed descriptor.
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
    // Two threads may both miss the map and both create and sweep the directory.
    // create_directories does not fail on an existing directory, the sweep runs once per process,
    // and emplace keeps the first entry, so both threads return the same device.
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
    // oldest_ marks the first file of a new batch and sets the batch's deadline.
    if (queue_.empty()) oldest_ = std::chrono::steady_clock::now();
    queue_.push_back(std::move(ready));
    // The thread must be woken when the queue stops being empty, because it then waits with no
    // deadline, and when a full batch is ready. In between it is already waiting on the deadline.
    if (queue_.size() == 1 || queue_.size() >= DOWNLOAD_PLACEMENT_BATCH_FILES) wake_.notify_one();
  }

  // Places every waiting file, ends the thread, and raises what the report raised.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the lock, so the thread cannot check it and then miss the
      // notification.
      finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // The stored failure is exchanged for null, so a second call, such as the destructor's, raises
    // nothing and finds the thread already joined.
    if (report_failure_) std::rethrow_exception(std::exchange(report_failure_, nullptr));
  }

 private:
  void run() {
    logging::set_thread_name("placement");
    // The thread places a batch when DOWNLOAD_PLACEMENT_BATCH_FILES files are queued, when
    // DOWNLOAD_PLACEMENT_DELAY has passed since the batch's first file, or at once after finish().
    // It returns only when finishing and the queue is empty.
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
      // The batch is taken under the lock and committed without it, so fetching threads keep
      // adding files during the flush and the renames.
      batch.swap(queue_);
      lock.unlock();
      commit(batch);
      batch.clear();  // what was not placed is removed
      lock.lock();
    }
  }

  void commit(std::vector<ReadyFile>& batch) {
    std::map<dev_t, std::string> unflushed;  // device -> why its files cannot be placed
    // There is one syncfs for each file system in the batch, made before any rename of that batch.
    // A failed flush fails every file of its device with one message, and those temporary files
    // are removed when the batch is cleared.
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
        // When no descriptor is held for the device, the directory of one of its files is opened
        // just for this flush and closed again.
        if (own) fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int result = fd < 0 ? -1 : ::syncfs(fd);
        // errno is saved before close() can overwrite it.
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
          // place_file gives no path when SKIP found the name taken. A placed path is reported
          // with its directory resolved through symbolic links.
          if (auto placed = place_file(ready).second) outcome.path = resolved(*placed);
        } catch (const std::exception& error) {
          outcome.error = error.what();
        }
      }
      if (outcome.error) log()->error("{}", *outcome.error);
      try {
        report_(std::move(outcome));
      } catch (...) {
        // Only the first failure of the report is kept. The remaining files are still placed and
        // reported, and finish() raises it.
        if (!report_failure_) report_failure_ = std::current_exception();
      }
    }
  }

  // The target is a regular file just renamed into place: only its directory needs resolving.
  std::string resolved(const std::string& target) {
    // Each directory is canonicalised once per placement object. If canonicalisation fails, the
    // unresolved directory is cached and used.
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
  // directories_ maps a directory path to its device, and device_fds_ maps a device to the held
  // descriptor. Both are guarded by directories_mutex_, because fetching threads fill them while
  // the placing thread reads them.
  std::unordered_map<std::string, dev_t> directories_;
  std::map<dev_t, int> device_fds_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ReadyFile> queue_;
  // oldest_ is only meaningful while queue_ is not empty.
  std::chrono::steady_clock::time_point oldest_;
  bool finishing_ = false;

  // Touched by the placing thread only (and by finish() after the join).
  std::unordered_map<std::string, std::string> resolved_directories_;
  std::exception_ptr report_failure_;

  std::thread thread_;  // last: it starts once everything above is built
};

namespace {

// Whether a run was stopped: its tracker answered false or its token was cancelled.
bool run_stopped(const DownloadRequest& request) {
  // Asking the tracker whether to continue reporting also makes a stop from the progress callback
  // count as a stop of the run.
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
  // The key is "<cas_prefix>/<hash>.<algorithm>", or "<hash>.<algorithm>" when the prefix is
  // empty.
  const std::string object_key =
      cas_prefix.empty()
          ? fmt::format("{}.{}", file.hash, to_string(hash_algorithm))
          : fmt::format("{}/{}.{}", cas_prefix, file.hash, to_string(hash_algorithm));
  ReadyFile ready{.target = fs::path(request.local_download_dir) / fs::path(file.path),
                  .resolution = file_conflict_resolution,
                  .size = file.size,
                  .relative = file.path};
  fs::path& target = ready.target;

  // The conflict is checked here and checked again by place_file when the file takes its name,
  // since a file may appear while the bytes are arriving.
  if (holds_regular_file(target)) {
    switch (file_conflict_resolution) {
      case FileConflictResolution::SKIP:
        return DownloadResult{file.size, std::nullopt};
      case FileConflictResolution::OVERWRITE:
        ready.placement = Placement::REPLACE;
        break;
      case FileConflictResolution::CREATE_COPY:
        target = _next_free_copy_name(target);
        break;
      // An unknown choice raises invalid_argument, which download_files_in_partition lets escape,
      // ending the run.
      default:
        throw std::invalid_argument(fmt::format("Unknown choice for file conflict resolution: {}",
                                                to_string(file_conflict_resolution)));
    }
  } else if (file_conflict_resolution == FileConflictResolution::OVERWRITE) {
    // Even with no file present, OVERWRITE uses REPLACE, so a file that appears meanwhile is
    // overwritten rather than kept.
    ready.placement = Placement::REPLACE;
  }

  const fs::path directory = target.parent_path();
  // With deferred placement the directory is created and swept once per run, and its device is
  // recorded for the batch flush. Without it, this is done on every call.
  if (placement) {
    ready.device = placement->prepare_directory(directory);
  } else {
    std::error_code made;
    fs::create_directories(directory, made);
    if (made)
      throw AssetSyncError(fmt::format("Cannot create {}: {}", directory.string(), made.message()));
    sweep_stale_partials(directory);
  }

  // A negative size in the manifest is treated as 0 bytes.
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
    // Files of at least DOWNLOAD_RANGED_THRESHOLD bytes are fetched as parallel ranges, and
    // smaller files in one read.
    if (expected >= DOWNLOAD_RANGED_THRESHOLD)
      received = receive_ranged(transfer_manager, object_key, partial, expected, feed, stop);
    else
      received = receive_whole(transfer_manager, object_key, partial, expected, feed, stop);
  } catch (const Cancelled&) {
    // A Cancelled while the run goes on, for example a refused write, fails this file alone. Only
    // a stopped run lets it propagate and end the partition.
    if (run_stopped(request)) throw;
    throw AssetSyncError("File download failed.");
  } catch (const ObjectStoreError& error) {
    raise_read_error(error, "downloading file", request.cask_bucket, object_key,
                     fmt::format(" (Failed to download the file to {})", target.string()));
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  // Both the size and the hash must match. When they do not, the temporary file is removed with
  // ready as this throws, so nothing reaches the target. An empty hash is shown as "-".
  if (received.bytes != expected || received.hash != file.hash)
    throw AssetSyncError(fmt::format(
        "The object {} does not hold the file's content ({} bytes, hash {}; {} bytes and hash {} "
        "received); nothing was written to {}",
        object_key, expected, file.hash, received.bytes,
        received.hash.empty() ? "-" : received.hash, target.string()));

  // The manifest's time, microseconds kept.
  const std::int64_t mtime_us = file.mtime;
  timespec times[2];
  // The division truncates toward zero, hence the correction. For example, -1500000 µs gives -1 s
  // and -500000000 ns, which is adjusted to -2 s and 500000000 ns, that is, -1.5 s.
  times[0].tv_sec = static_cast<time_t>(mtime_us / 1000000);
  times[0].tv_nsec = static_cast<long>((mtime_us % 1000000) * 1000);
  if (times[0].tv_nsec < 0) {
    times[0].tv_sec -= 1;
    times[0].tv_nsec += 1000000000L;
  }
  // The access time is set to the modification time.
  times[1] = times[0];
  try {
    // Only without deferred placement is each file flushed on its own; with placement, the batch's
    // syncfs covers it. The times are set through the descriptor before close, so the file keeps
    // them when renamed.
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

}  // namespace

// Fetches and places a single file at once, without batching. A stop becomes
// AssetSyncCancelledError.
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

// Sorts the input in place by descending size, where the stable sort keeps manifest order among
// equal sizes. Files then go greedily to the lightest partition that still has room. For example,
// sizes 9, 7, 5, 3, 1 with max_items 2 give three partitions: [9], [7, 1] and [5, 3]. Empty input
// gives no partitions.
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
      // A full partition is popped and never pushed back, so it leaves the heap for good.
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

// Files of one partition are fetched one after another on the calling thread. Each failure is
// recorded per file, while only a stop or an unknown conflict choice escapes.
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
  std::optional<std::string> store_failure;
  // The store is made once. A failure is remembered, so every later file of the partition fails
  // with the same message without trying again. With a download context and a factory, the session
  // is made for this partition's hashes; otherwise cask_client is used, or session when
  // cask_client is null.
  auto get_store = [&]() -> ObjectStore* {
    if (store || store_failure) return store.get();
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
    } catch (const std::exception& error) {
      store_failure = error.what();
      log()->error("Cannot download {} files: {}", files.size(), error.what());
    }
    return store.get();
  };
  for (const auto& file : files) {
    // Under SKIP an existing file is settled before any store is needed. Its directory is still
    // swept, because a killed run may have left temporary files there.
    if (request.file_conflict_resolution == FileConflictResolution::SKIP) {
      const fs::path target = fs::path(request.local_download_dir) / fs::path(file.path);
      if (holds_regular_file(target)) {
        // A retry after a killed run: its temporary files go even where nothing is downloaded.
        sweep_stale_partials(target.parent_path());
        result.results.emplace_back(file.size, std::nullopt);
        continue;
      }
    }
    ObjectStore* transfer_manager = get_store();
    if (!transfer_manager) {
      result.failed.push_back({file.path, *store_failure});
      continue;
    }
    try {
      auto fetched = fetch_file(file, request, *transfer_manager, placement);
      if (auto* skipped = std::get_if<DownloadResult>(&fetched)) {
        result.results.push_back(*skipped);
      } else if (!placement) {
        result.results.push_back(place_file(std::get<ReadyFile>(fetched)));
      } else {
        auto& ready = std::get<ReadyFile>(fetched);
        // With deferred placement, the target recorded here is the intended one; the placement's
        // report later corrects the count when the file is skipped or fails.
        result.results.emplace_back(file.size, ready.target.string());
        placement->add(std::move(ready));
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::invalid_argument&) {
      throw;  // a conflict choice no file can use
    } catch (const std::exception& error) {
      log()->error("{}", error.what());
      result.failed.push_back({file.path, error.what()});
    }
  }
  return result;
}

std::vector<std::string> _download_files_parallel(std::vector<ManifestPath> files,
                                                  const DownloadRequest& request,
                                                  int num_download_workers, int pool_size,
                                                  std::vector<FailedDownload>* failed) {
  // files is sorted by balanced_partition; each partition is an independent copy of its entries.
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
        // Each file with a path was counted as processed when its partition ended. If it is not
        // placed, that count is taken back, and a skip adds it to the skipped count. For example,
        // a CREATE_COPY file placed under a copy name keeps its count, while a failed file ends up
        // counted nowhere and is listed as missing.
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
    // Threads are the partition count clamped to between 1 and pool_size (at least 1). For
    // example, 3 partitions with pool_size 8 give 3 threads, and 20 partitions give 8.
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
          // Only the first exception is kept. Cancelling the run's token stops the other
          // partitions without cancelling the caller's token.
          if (!failure) failure = std::current_exception();
          run_token.cancel();
        }
      });
    }
    pool.wait();
  }
  // Also after a cancellation: what arrived whole takes its name.
  placement.finish();
  // The failure is raised only after finish(), so files that already arrived whole have taken
  // their names.
  if (failure) std::rethrow_exception(failure);
  if (progress_tracker) progress_tracker->report_progress();
  // Files that did not arrive either raise at once or, when the caller passes a list, are appended
  // to it so that later roots still download.
  if (!missing.empty()) {
    if (!failed) throw DownloadIncompleteError(std::move(missing));
    failed->insert(failed->end(), missing.begin(), missing.end());
  }
  return paths;
}

namespace {

// download_files without the translation of a stop: runs end in finish_download_run.
std::vector<std::string> download_files_of_run(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution, const DownloadContext& download_context,
    const CreateDownloadSession& create_download_session, std::vector<FailedDownload>* failed) {
  // The worker count is max(1, connections / CASK_DOWNLOAD_MAX_CONCURRENCY). For example, 50 and
  // 10 give 5, while 5 and 10 give 1.
  const int workers = _get_num_download_workers(context);
  // The same session serves as both cask_client and session, so a partition without a download
  // context uses it directly.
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

}  // namespace

std::vector<std::string> download_files(
    const EngineContext& context, std::vector<ManifestPath> files, HashAlgorithm hash_algorithm,
    const std::string& local_download_dir, const ProjectSettings& cask_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressTracker* progress_tracker,
    FileConflictResolution file_conflict_resolution, const DownloadContext& download_context,
    const CreateDownloadSession& create_download_session, std::vector<FailedDownload>* failed) {
  try {
    // This is the point where a stop becomes the caller's error, since download_files is not run
    // through finish_download_run.
    return download_files_of_run(context, std::move(files), hash_algorithm, local_download_dir,
                                 cask_settings, session, progress_tracker, file_conflict_resolution,
                                 download_context, create_download_session, failed);
  } catch (const Cancelled&) {
    throw AssetSyncCancelledError("File download cancelled.");
  }
}

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void raise_cancelled(const ProgressTracker& tracker,
                                  std::shared_ptr<const SummaryStatistics> summary) {
  // The count comes from the tracker, so it includes every file counted as processed before the
  // stop.
  const auto n = tracker.processed_files;
  throw AssetSyncCancelledError(
      fmt::format("Download cancelled. (Downloaded {} file{} before cancellation.)", n,
                  n == 1 ? "" : "s"),
      std::move(summary));
}

// Runs `download_all` (which fills `paths_by_root` and `failed`) under the tracker's clock and
// ends every download run the same way: a cancel raises with the summary so far; files that did
// not arrive raise DownloadIncompleteError once the others are in; otherwise the summary.
DownloadSummaryStatistics finish_download_run(
    ProgressTracker& tracker, const std::function<void()>& download_all,
    std::map<std::string, std::vector<std::string>>& paths_by_root,
    std::vector<FailedDownload>& failed) {
  // The total time is recorded on both paths, so a cancelled run's summary also has it. Failures
  // from every root are raised together only after all roots have run.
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
}  // namespace

DownloadSummaryStatistics download_files_from_manifests(
    const EngineContext& context, const std::string& cask_bucket,
    const std::vector<std::pair<std::string, AssetManifest>>& manifests_by_root,
    const std::string& cas_prefix,
    const std::optional<FileSystemPermissionSettings>& fs_permission_settings,
    const std::shared_ptr<ObjectStore>& session, ProgressCallback on_downloading_files,
    std::shared_ptr<spdlog::logger> logger) {
  // The totals cover all roots up front, so the tracker's progress spans the whole run.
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
          // If resolution fails, the root is used as given; the same resolved root is used for the
          // path check and the group setting.
          auto resolved = fs::weakly_canonical(root, error);
          const std::string resolved_root = error ? root : resolved.string();
          // Unlike Downloader::download, each root's paths are checked just before that root
          // downloads, so an earlier root may already be on disk when a later one is refused.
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
          // Paths are collected under the root as given, not under its resolved form.
          auto& collected = paths_by_root[root];
          collected.insert(collected.end(), paths.begin(), paths.end());
        }
      },
      paths_by_root, failed);
}

// ---------------------------------------------------------------------------------------------
// Downloaders.

Downloader::Downloader(EngineContext engine_context, ProjectSettings settings,
                       std::shared_ptr<ObjectStore> store, DownloadContext context,
                       CreateDownloadSession create)
    : context(std::move(engine_context)),
      cask_settings(std::move(settings)),
      session(std::move(store)),
      download_context(std::move(context)),
      create_download_session(std::move(create)) {}

// Paths are sorted and duplicates removed within each root.
std::map<std::string, std::vector<std::string>> Downloader::get_object_paths_by_root() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [root, group] : objects_by_root) {
    auto& paths = out[root];
    auto more = group.get_all_paths();
    paths.insert(paths.end(), more.begin(), more.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  return out;
}

DownloadSummaryStatistics Downloader::download(FileConflictResolution file_conflict_resolution,
                                               ProgressCallback on_downloading_files) {
  // Storage is checked for the sum of each root's groups before anything is written.
  std::int64_t total_bytes = 0, total_files = 0;
  std::vector<std::pair<std::string, std::int64_t>> required;
  for (const auto& [root, group] : objects_by_root) {
    total_bytes += group.total_bytes;
    total_files += static_cast<std::int64_t>(group.get_all_paths().size());
    required.emplace_back(root, group.total_bytes);
  }
  ProgressTracker tracker(ProgressStatus::DOWNLOAD_IN_PROGRESS, total_files, total_bytes,
                          std::move(on_downloading_files));
  _check_available_storage(required, context);
  // Every root is checked before the first byte moves.
  for (const auto& [root, group] : objects_by_root)
    for (const auto& [algorithm, entries] : group.files_by_hash_alg) {
      std::vector<std::string> relative;
      for (const auto& entry : entries) relative.push_back(entry.path);
      _ensure_paths_within_directory(root, relative);
    }
  std::map<std::string, std::vector<std::string>> paths_by_root;
  std::vector<FailedDownload> failed;
  return finish_download_run(
      tracker,
      [&] {
        for (const auto& [root, group] : objects_by_root)
          for (const auto& [algorithm, entries] : group.files_by_hash_alg) {
            // Each pair of root and hash algorithm is its own parallel run, with its own
            // partitions and placement. Failures accumulate in failed across all runs.
            auto paths = download_files_of_run(context, entries, algorithm, root, cask_settings,
                                               session, &tracker, file_conflict_resolution,
                                               download_context, create_download_session, &failed);
            auto& collected = paths_by_root[root];
            collected.insert(collected.end(), paths.begin(), paths.end());
          }
      },
      paths_by_root, failed);
}

SingleManifestDownloader::SingleManifestDownloader(
    EngineContext engine_context, ProjectSettings settings, const std::string& manifest_key,
    const std::string& download_root, std::shared_ptr<ObjectStore> store,
    const std::optional<std::set<std::string>>& paths_to_download,
    const std::set<std::string>& paths_to_filter, DownloadContext context,
    CreateDownloadSession create)
    : Downloader(std::move(engine_context), std::move(settings), std::move(store),
                 std::move(context), std::move(create)) {
  // The manifest is read in the constructor, so a session must already exist.
  if (!session) throw AssetSyncError("No object-store session to read the manifest with");
  objects_by_root = get_paths_from_single_manifest_by_asset_root(
      cask_settings, download_root, manifest_key, paths_to_download, paths_to_filter, *session,
      this->context);
}

void SingleManifestDownloader::set_root_path(const std::string& original_root,
                                             const std::string& new_root) {
  // The new root is made absolute and normalised, and a trailing slash is dropped except for "/"
  // itself. For example, "/data/out/" becomes "/data/out". original_root is compared as given.
  std::string normal = fs::absolute(new_root).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  auto find = [&](const std::string& root) {
    return std::find_if(objects_by_root.begin(), objects_by_root.end(),
                        [&](const auto& item) { return item.first == root; });
  };
  auto original = find(original_root);
  if (original == objects_by_root.end())
    throw std::invalid_argument(
        fmt::format("The root path {} was not found in output manifests.", original_root));
  // When the new root is already a root of another group, the two groups merge. A path present in
  // both is renamed by prefixing the original root with "/", "\" and ":" turned into "_". For
  // example, with original root "/a/b", "x.txt" becomes "_a_b_x.txt".
  if (original_root == normal) return;
  auto existing = find(normal);
  if (existing == objects_by_root.end()) {
    original->first = normal;
    return;
  }
  std::string prefix = original_root;
  std::replace_if(
      prefix.begin(), prefix.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  std::set<std::string> taken;
  for (const auto& path : existing->second.get_all_paths()) taken.insert(path);
  ManifestPathGroup moved = original->second;
  for (auto& [algorithm, entries] : moved.files_by_hash_alg)
    for (auto& entry : entries)
      if (taken.count(entry.path)) entry.path = prefix + "_" + entry.path;
  existing->second.combine_with_group(moved);
  objects_by_root.erase(original);
}

// ---------------------------------------------------------------------------------------------
// Helpers.

std::optional<AssetManifest> merge_asset_manifests(const std::vector<AssetManifest>& manifests) {
  // Later manifests win for a path, and the path keeps the position of its first occurrence. For
  // example, merging [a, b] with [b', c] gives [a, b', c]. The total size is recomputed and the
  // version comes from the first manifest; differing hash algorithms raise domain_error.
  if (manifests.empty()) return std::nullopt;
  if (manifests.size() == 1) return manifests.front();
  const HashAlgorithm first = manifests.front().hashAlg;
  std::vector<ManifestPath> merged;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& manifest : manifests) {
    if (manifest.hashAlg != first)
      throw std::domain_error(fmt::format(
          "Merging manifests with different hash algorithms is not supported.  {} does not "
          "match {}",
          to_string(manifest.hashAlg), to_string(first)));
    for (const auto& entry : manifest.paths) {
      auto [it, fresh] = position.emplace(entry.path, merged.size());
      if (fresh)
        merged.push_back(entry);
      else
        merged[it->second] = entry;
    }
  }
  std::int64_t total = 0;
  for (const auto& entry : merged) total += entry.size;
  AssetManifest result(first, std::move(merged), total);
  result.manifestVersion = manifests.front().manifestVersion;
  return result;
}

namespace {
// The comparison is made component by component, so "/a/bc" is not within "/a/b". Empty components
// of the root, which come from a trailing separator, are skipped.
bool lexically_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}
}  // namespace

void _ensure_paths_within_directory(const std::string& root_path,
                                    const std::vector<std::string>& paths_relative_to_root) {
  // A relative root is refused outright. Failing resolution falls back to lexical normalisation,
  // for the root and for each path.
  const fs::path root(root_path);
  if (!root.is_absolute())
    throw std::invalid_argument(
        fmt::format("The provided root path is not an absolute path: {}", root_path));
  std::error_code error;
  fs::path resolved_root = fs::weakly_canonical(root, error);
  if (error) resolved_root = root.lexically_normal();
  auto resolve = [&](const fs::path& path) {
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
  };
  // Many paths share a directory: each directory is resolved once, and of a path only its last
  // component is looked at again (it is followed only when it is a symbolic link).
  std::unordered_map<std::string, fs::path> resolved_directories;
  for (const auto& relative : paths_relative_to_root) {
    const fs::path path(relative);
    // Empty, absolute and rooted paths are refused, and so is any path with a ".." component.
    bool inside = !relative.empty() && !path.is_absolute() && !path.has_root_name() &&
                  !path.has_root_directory();
    // Manifest paths are normal: a ".." component has no business there, wherever it leads.
    for (const auto& part : path)
      if (part == "..") inside = false;
    if (inside) {
      // Symbolic links already on disk are followed: one that points out of the root refuses the
      // path before anything is written through it.
      fs::path resolved;
      const fs::path name = path.filename();
      // A path ending in "." or a separator is resolved whole. For example, "." resolves to the
      // root itself and is refused by the check below.
      if (name.empty() || name == ".") {
        resolved = resolve(resolved_root / path);
      } else {
        // Top-level files share the empty parent key, which maps to the resolved root.
        auto [it, fresh] = resolved_directories.try_emplace(path.parent_path().string());
        if (fresh)
          it->second =
              path.has_parent_path() ? resolve(resolved_root / path.parent_path()) : resolved_root;
        resolved = it->second / name;
        struct stat info {};
        // lstat follows only a final component that is a link. For example, "sub/link" pointing to
        // /etc resolves outside the root and is refused, while a file that does not exist yet
        // keeps its lexical path.
        if (::lstat(resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
          resolved = resolve(resolved);
      }
      // The root itself is not a valid file target.
      inside = lexically_within(resolved, resolved_root) && resolved != resolved_root;
    }
    if (!inside)
      throw PathOutsideDirectoryError(
          fmt::format("The provided path is not under the root directory: {}", relative));
  }
}

void _check_available_storage(
    const std::vector<std::pair<std::string, std::int64_t>>& download_paths,
    const EngineContext& context) {
  // An injected free_space query replaces statvfs. Needs are summed per root string, and each
  // root's free space is read once.
  const auto& query = context.free_space;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::int64_t>>> needs;
  for (const auto& [root, bytes] : download_paths) {
    auto it = std::find_if(needs.begin(), needs.end(),
                           [&](const auto& need) { return need.first == root; });
    if (it == needs.end()) {
      std::uint64_t available = 0;
      if (query) {
        available = query(root);
      } else {
        struct statvfs info {};
        if (::statvfs(root.c_str(), &info) != 0)
          throw AssetSyncError(
              fmt::format("Unable to check disk space for {}: {}", root, errno_text(errno)));
        // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
        available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
      }
      needs.push_back({root, {available, 0}});
      it = std::prev(needs.end());
    }
    // For example, "/a" listed with 3 GB and again with 2 GB needs 5 GB against the space read
    // once for "/a".
    it->second.second += bytes;
  }
  for (const auto& [root, need] : needs) {
    const auto [available, required] = need;
    // A root that needs 0 bytes or less is never refused.
    if (required > 0 && static_cast<std::uint64_t>(required) > available)
      throw AssetSyncInsufficientStorage(
          fmt::format("Insufficient storage space for download. {:.2f} GB required, but {:.2f} GB "
                      "available. ",
                      static_cast<double>(required) / BYTES_PER_GB,
                      static_cast<double>(available) / BYTES_PER_GB));
  }
}

int _get_num_download_workers(const EngineContext& context) {
  return std::max(1, cask_max_pool_connections(context) / CASK_DOWNLOAD_MAX_CONCURRENCY);
}

void _set_fs_group(const std::vector<std::string>& file_paths, const std::string& local_root,
                   const FileSystemPermissionSettings& fs_permission_settings) {
#ifdef _WIN32
  // The settings must hold the alternative for the platform being built; otherwise
  // invalid_argument is raised before any file is touched.
  const auto* settings = std::get_if<WindowsFileSystemPermissionSettings>(&fs_permission_settings);
  if (!settings)
    throw std::invalid_argument("The file system permission settings must be specific to Windows.");
  _set_fs_permission_for_windows(file_paths, local_root, *settings);
#else
  const auto* settings = std::get_if<PosixFileSystemPermissionSettings>(&fs_permission_settings);
  if (!settings)
    throw std::invalid_argument(
        "The file system permission settings must be specific to Posix-based system.");
  _set_fs_group_for_posix(file_paths, local_root, *settings);
#endif
}

}  // namespace veldra::job_attachments
