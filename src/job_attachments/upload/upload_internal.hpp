#pragma once

// Upload engine internals shared by its files. Not part of the engine's interface (see
// job_attachments/upload.hpp).

#include <spdlog/logger.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/fd.hpp"
#include "common/logging.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments::upload_internal {

// Check-cache rows written per transaction during a run.
constexpr std::size_t CHECK_CACHE_BATCH_ROWS = 1000;
// Keys per listing page, the most a store returns.
constexpr int LISTING_PAGE_KEYS = 1000;
// Below this many keys to check, one one-key listing each costs less than listing the prefix.
constexpr std::size_t LISTING_MIN_KEYS = 64;
// A page of LISTING_PAGE_KEYS keys costs about as much as this many one-key listings.
constexpr std::size_t LISTING_PAGE_COST = 10;

inline std::shared_ptr<spdlog::logger> log() { return logging::logger(); }

// Request errors (an answer of the service) and their statuses.
bool is_request_error(const ObjectStoreError& error);
int status_of(const ObjectStoreError& error);
bool is_precondition_failed(const ObjectStoreError& error);
// The guidance put before a write's request error.
std::string write_guidance(int status, const std::string& text);

// The code of a write whose bytes do not hash to the content-addressed key they went to: the
// store's refusal (400), or the uploader's own comparison of the store's answer (no status).
inline constexpr std::string_view BAD_DIGEST = "BadDigest";
bool is_bad_digest(const ObjectStoreError& error);
// Compares the store's answer to a write of `key` with the hash a content-addressed key names
// (other keys pass): the ETag of a single put, and of a completed multipart upload, is the XXH128
// of the bytes the store took. A multipart ETag of the "<digest>-<parts>" form names no content
// and cannot be compared. Raises the BadDigest ObjectStoreError on a mismatch.
void check_stored_digest(const std::string& key, const std::string& etag);

std::optional<std::string> real_path(const std::string& path);
std::shared_ptr<const SummaryStatistics> summary_of(ProgressTracker* tracker);

template <typename Outcome>
class CompletionQueue {
 public:
  void push(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(outcome));
    }
    ready_.notify_one();
  }
  Outcome pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    Outcome outcome = std::move(queue_.front());
    queue_.pop_front();
    return outcome;
  }
  // The next outcome if one has arrived, without waiting.
  std::optional<Outcome> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Outcome outcome = std::move(queue_.front());
    queue_.pop_front();
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Outcome> queue_;
};

// A stopped upload, as its caller knows it: the user stopped the progress, the service asked for
// a pause or cancel, or (neither of them) the upload failed.
[[noreturn]] void raise_upload_stopped(const CancelToken* command, ProgressTracker* tracker,
                                       UploadStateMonitor* monitor, const Cancelled& stopped);

nlohmann::ordered_json parts_json(const std::vector<CompletedPart>& parts);

// The bytes of a batch of parts as they go, handed to the tracker every PROGRESS_STEP bytes
// while parts are on the wire and in full as each part completes. Once the tracker's callback
// answers "stop", every later call answers false, which stops the transfers in flight.
class PartProgress {
 public:
  static constexpr std::uint64_t PROGRESS_STEP = 4 * 1024 * 1024;

  // `counted` collects the bytes given to the tracker; parts are numbers.first..numbers.second.
  PartProgress(ProgressTracker* tracker, std::pair<int, int> numbers, std::int64_t& counted);
  // From a transfer of part `number` (`length` bytes): `bytes` more were sent. Never more than
  // the part's length is counted, whatever retries send again.
  bool sent(int number, std::uint64_t length, std::uint64_t bytes);
  // Part `number` (`length` bytes) is stored: the rest of its length is counted.
  bool finished(int number, std::uint64_t length);
  bool stopped() const;

 private:
  struct Part {
    std::uint64_t seen = 0;
    std::uint64_t counted = 0;
  };
  bool report_locked();

  ProgressTracker* tracker_;
  int first_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Part> parts_;
  std::int64_t& counted_;
  std::uint64_t unreported_ = 0;
  bool stopped_ = false;
};
void stop_helpers(UploadStateMonitor* monitor, UpdateMultipartUploadDataWorker* worker);

// Runs one store call, logged under its operation label.
template <typename Call>
auto labelled(const char* operation, ObjectStore& store, Call&& call) {
  log()->info("Executing Cask operation: {}", operation);
  return call(store);
}

}  // namespace veldra::job_attachments::upload_internal

namespace veldra::job_attachments {

// Folders of files to upload, each resolved and opened once by the thread that meets it: a
// file is opened relative to its open folder without following a final link, so each file costs
// one open and one status however deep it lies. One per thread.
class CaskAssetUploader::OpenFolders {
 public:
  struct Folder {
    std::string resolved;  // the folder's final path, no links
    UniqueFd fd;
  };
  // The open folder of `folder` (a path as given, "." for the working directory); null with
  // errno set when it cannot be resolved or opened.
  const Folder* open(const std::string& folder);

 private:
  std::string given_;
  Folder folder_;
  bool ok_ = false;
};

struct CaskAssetUploader::BucketStore {
  std::mutex mutex;
  std::shared_ptr<ObjectStore> store;
};

// Keys found by listing a prefix in key order. The pages cover every key up to `through` (all
// of them when it is absent): a key within that range exists exactly when it was listed.
struct CaskAssetUploader::ListedKeys {
  std::unordered_set<std::string> keys;
  std::optional<std::string> through;
  std::string prefix;
  bool answers(const std::string& key) const {
    return key.starts_with(prefix) && (!through || key <= *through);
  }
};

}  // namespace veldra::job_attachments
