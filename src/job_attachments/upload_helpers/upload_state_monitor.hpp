#pragma once

#include <spdlog/logger.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job_attachments/engine_context.hpp"

namespace veldra::job_attachments {

// The multipart-upload data record, keys in the order the service is sent them:
// "multipartUploadId", "caskUploadKey", "filePath", "fileSize", "completedParts"
// ([{"PartNumber", "ETag"}]), "partsSize", "totalParts", "lastCompletedPartNumber".
using MultipartUploadData = nlohmann::ordered_json;

// Smallest part of a multipart upload and the most parts one upload may have.
inline constexpr std::uint64_t MIN_MULTIPART_PART_SIZE = 268435456;  // 256 MiB
inline constexpr std::uint64_t MAX_MULTIPART_PARTS = 10000;

// The part size for a file: size / 10000 rounded up, at least 256 MiB, rounded up to whole MiB.
std::uint64_t calculate_part_size(std::uint64_t file_size);

// The store's own limits on a multipart upload: every part but the last holds at least
// STORE_MIN_PART_SIZE bytes and at most STORE_MAX_PART_SIZE; part numbers run 1..10000.
inline constexpr std::uint64_t STORE_MIN_PART_SIZE = 5242880;     // 5 MiB
inline constexpr std::uint64_t STORE_MAX_PART_SIZE = 5368709120;  // 5 GiB

// A multipart upload that a record allows the file to continue.
struct ResumableUpload {
  std::string upload_id;
  std::vector<CompletedPart> completed;  // parts 1..last_completed, each once
  std::uint64_t part_size = 0;
  int total_parts = 0;
  int last_completed = 0;
};

// What a saved record is checked against: the object being written, the file (its resolved
// path and its size now) and the smallest part size to accept (below the store's minimum only
// for uploads that were made with smaller parts on purpose).
struct MultipartRecordTarget {
  std::string key;
  std::string file_path;
  std::uint64_t file_size = 0;
  std::uint64_t min_part_size = STORE_MIN_PART_SIZE;
};

// The record read back from the service comes from outside the process: it is used only when
// every field describes an upload of exactly this file to exactly this key that the store can
// have made (an upload id; the key and path of `target`; its size; a part size within the
// limits giving at most 10000 parts; "totalParts" matching them; "lastCompletedPartNumber" in
// 0..totalParts; "completedParts" naming parts 1..lastCompletedPartNumber once each, with their
// ETags). `problem` says why a record is refused.
struct MultipartRecordCheck {
  std::optional<ResumableUpload> upload;
  std::string problem;
};
MultipartRecordCheck check_multipart_record(const MultipartUploadData& record,
                                            const MultipartRecordTarget& target);

// The asset's multipart-upload data as the service answers it, with each completed part
// rewritten from {"partNumber", "etag"} to the store's {"PartNumber", "ETag"}. Carries
// "filesToUpload", "uploadedFiles", "caskBucketName" and "multipartUploadData" when the service
// has them; an empty object when it has nothing.
nlohmann::ordered_json get_upload_data(const UploadServiceCalls& service,
                                       const std::string& project_id, const std::string& asset_id);

// PUT {"multipartUploadData": data}; an empty record clears the service's copy.
nlohmann::ordered_json update_multipart_upload_data(const UploadServiceCalls& service,
                                                    const std::string& project_id,
                                                    const std::string& asset_id,
                                                    const MultipartUploadData& data);

// A stop signal that is set once and never reset, waitable with a time-out.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits `seconds` or until set; true when set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Polls the asset's "uploadState" on a background thread (first poll at once, then every
// `check_interval` seconds) so an upload notices a pause or cancel requested elsewhere. A poll
// that fails is logged at debug level and leaves the flags as they were.
class UploadStateMonitor {
 public:
  // Reads the asset record: an empty object when the asset is gone.
  using AssetFetcher = std::function<nlohmann::ordered_json()>;

  // std::invalid_argument without `fetch_asset`.
  UploadStateMonitor(std::shared_ptr<spdlog::logger> logger, std::string project_id,
                     std::string asset_id, double check_interval, AssetFetcher fetch_asset);
  // Polls through the service's get_asset.
  UploadStateMonitor(std::shared_ptr<spdlog::logger> logger, std::string project_id,
                     std::string asset_id, const UploadServiceCalls& service,
                     double check_interval = 5.0);
  // Stops the thread if it still runs.
  ~UploadStateMonitor();
  UploadStateMonitor(const UploadStateMonitor&) = delete;
  UploadStateMonitor& operator=(const UploadStateMonitor&) = delete;

  // Starts the background thread once; after stop() the thread ends at once without polling.
  void start();
  // Signals stop (for good) and waits for the thread to end.
  void stop();

  bool is_paused_or_cancelled() const;
  bool is_cancelled() const;
  bool is_paused() const;
  std::optional<std::string> get_last_state() const;

  // One poll, as the thread makes it.
  void check_once();

 private:
  void run();

  std::shared_ptr<spdlog::logger> logger_;
  std::string project_id_;
  std::string asset_id_;
  double check_interval_;
  AssetFetcher fetch_asset_;
  StopSignal stop_;
  mutable std::mutex mutex_;  // guards the three below
  bool paused_ = false;
  bool cancelled_ = false;
  std::optional<std::string> last_state_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

// Pushes the multipart-upload data of the large file in flight to the service on a background
// thread (first push at once, then every `update_interval` seconds, and once more on stop when
// the record changed since), so a paused upload can resume from the parts already stored. A push
// that fails is logged at debug level.
class UpdateMultipartUploadDataWorker {
 public:
  // Sends one record to the service.
  using Pusher = std::function<void(const MultipartUploadData&)>;

  // std::invalid_argument without `push`.
  UpdateMultipartUploadDataWorker(std::shared_ptr<spdlog::logger> logger, std::string project_id,
                                  std::string asset_id, double update_interval, Pusher push);
  // Pushes through the service's put_multipart_upload_data.
  UpdateMultipartUploadDataWorker(std::shared_ptr<spdlog::logger> logger, std::string project_id,
                                  std::string asset_id, const UploadServiceCalls& service,
                                  double update_interval = 5.0);
  ~UpdateMultipartUploadDataWorker();
  UpdateMultipartUploadDataWorker(const UpdateMultipartUploadDataWorker&) = delete;
  UpdateMultipartUploadDataWorker& operator=(const UpdateMultipartUploadDataWorker&) = delete;

  void start();
  void stop();
  // Replaces the record sent at the next tick.
  void update_payload(const MultipartUploadData& data);
  // Replaces the record and sends it now from the calling thread; a failure is logged only.
  void update_multipart_upload_data_immediately(const MultipartUploadData& data);
  MultipartUploadData payload() const;

 private:
  void run();
  void push(const MultipartUploadData& data);

  std::shared_ptr<spdlog::logger> logger_;
  std::string project_id_;
  std::string asset_id_;
  double update_interval_;
  Pusher push_;
  StopSignal stop_;
  mutable std::mutex mutex_;
  MultipartUploadData payload_ = MultipartUploadData::object();
  std::mutex send_mutex_;                      // one push at a time; guards the one below
  std::optional<MultipartUploadData> pushed_;  // the last record the service took
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace veldra::job_attachments
