/*
 * Supports resumable multipart uploads. It sizes the parts of a large file, reads the saved
 * multipart record back from the service and decides whether it may be reused, and sends that
 * record. Two background helpers share one pattern: start() launches a thread once, stop() sets a
 * StopSignal and joins, and each destructor calls stop(). The monitor polls the asset's upload
 * state into flags that upload threads read under a lock. The worker pushes the payload that
 * upload threads keep replacing, and it makes a final push as it stops.
 */
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

namespace veldra::job_attachments {

std::uint64_t calculate_part_size(std::uint64_t file_size) {
  constexpr std::uint64_t MiB = 1048576;
  // Ceiling division: a 3298534883328-byte file gives 329853488.3, rounded up to 329853489 bytes
  // per part. That is above 256 MiB, so the next line rounds it to 315 MiB (330301440).
  std::uint64_t size = file_size / MAX_MULTIPART_PARTS + (file_size % MAX_MULTIPART_PARTS != 0);
  // Small files, and a size of 0, get the minimum of 268435456 bytes, which is already a whole
  // number of MiB.
  if (size < MIN_MULTIPART_PART_SIZE) return MIN_MULTIPART_PART_SIZE;
  return (size + MiB - 1) / MiB * MiB;
}

namespace {

// A JSON integer within lo..hi (no fractions, no text).
std::optional<std::uint64_t> whole_number(const nlohmann::ordered_json* value, std::uint64_t lo,
                                          std::uint64_t hi) {
  // is_number_integer is false for floating-point values such as 3.0, so those are refused like
  // text.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
  }
  // A signed value is checked for being negative before the cast, which would otherwise turn -1
  // into 18446744073709551615 and could pass a wide range.
  auto n = value->get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) < lo || static_cast<std::uint64_t>(n) > hi)
    return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& record, const char* name) {
  auto found = record.find(name);
  // Null when the name is absent, so callers test presence and type in one place.
  return found == record.end() ? nullptr : &*found;
}

}  // namespace

MultipartRecordCheck check_multipart_record(const MultipartUploadData& record,
                                            const MultipartRecordTarget& target) {
  // A refusal carries no upload and a reason. Acceptance is told apart by `upload` being set, with
  // an empty `problem`.
  auto refuse = [](std::string why) { return MultipartRecordCheck{std::nullopt, std::move(why)}; };
  if (!record.is_object()) return refuse("it is not an object");
  ResumableUpload upload;
  const auto* id = member(record, "multipartUploadId");
  if (!id || !id->is_string() || id->get<std::string>().empty())
    return refuse("it has no upload id");
  upload.upload_id = id->get<std::string>();
  const auto* key = member(record, "caskUploadKey");
  if (!key || !key->is_string() || key->get<std::string>() != target.key)
    return refuse("it is for another object");
  const auto* path = member(record, "filePath");
  if (!path || !path->is_string() || path->get<std::string>() != target.file_path)
    return refuse("it is for another file");
  auto size = whole_number(member(record, "fileSize"), 0, UINT64_MAX);
  if (!size || *size != target.file_size) return refuse("the file's size has changed");
  // With size 0 the part count below would be zero, which no recorded total in 1..10000 could
  // match.
  if (target.file_size == 0) return refuse("the file is empty");

  // The lower bound of 1 keeps the divisions on the next line clear of zero.
  auto part_size = whole_number(member(record, "partsSize"), 1, STORE_MAX_PART_SIZE);
  if (!part_size) return refuse("its part size is out of range");
  // For example, 1000 MiB in 256 MiB parts is 3 full parts plus a remainder, so 4 parts.
  const std::uint64_t total =
      target.file_size / *part_size + (target.file_size % *part_size != 0 ? 1 : 0);
  // Every part but the last holds at least the minimum: with one part there is only the last.
  if (total > MAX_MULTIPART_PARTS || (total > 1 && *part_size < target.min_part_size))
    return refuse("its part size does not suit the file");
  upload.part_size = *part_size;
  upload.total_parts = static_cast<int>(total);
  // The recorded total is only a cross-check. The count used is the one derived from the file's
  // current size.
  auto recorded_total = whole_number(member(record, "totalParts"), 1, MAX_MULTIPART_PARTS);
  if (!recorded_total || *recorded_total != total)
    return refuse("its number of parts does not match the file");
  // 0 means that no part has been stored yet. In that case the range 1..0 used for part numbers
  // below refuses any entry, so the list must be empty.
  auto last = whole_number(member(record, "lastCompletedPartNumber"), 0, total);
  if (!last) return refuse("its last completed part is out of range");
  upload.last_completed = static_cast<int>(*last);

  const auto* parts = member(record, "completedParts");
  if (!parts || !parts->is_array()) return refuse("it lists no completed parts");
  // Indexed by part number, so slot 0 stays unused.
  std::vector<bool> seen(static_cast<std::size_t>(*last) + 1, false);
  for (const auto& part : *parts) {
    if (!part.is_object()) return refuse("a completed part is not an object");
    auto number = whole_number(member(part, "PartNumber"), 1, *last);
    // A number seen twice is refused here, so the count check below cannot be met by duplicates.
    if (!number || seen[*number]) return refuse("a completed part's number is out of place");
    seen[*number] = true;
    const auto* etag = member(part, "ETag");
    if (!etag || !etag->is_string() || etag->get<std::string>().empty())
      return refuse("a completed part has no ETag");
    // Parts are kept in the record's order, not sorted by number.
    upload.completed.push_back({static_cast<int>(*number), etag->get<std::string>()});
  }
  // Parts 1..last were all stored: a gap would leave its bytes out of the object.
  if (upload.completed.size() != *last) return refuse("completed parts are missing");
  // Every number here is distinct and within 1..last, and there are `last` of them, so together
  // they are exactly 1..last.
  return {std::move(upload), ""};
}

nlohmann::ordered_json get_upload_data(const UploadServiceCalls& service,
                                       const std::string& project_id, const std::string& asset_id) {
  // Throws rather than returning an empty answer, so a missing call is not taken for "nothing
  // saved".
  if (!service.get_multipart_upload_data)
    throw std::invalid_argument("No service call reads the multipart-upload data");
  auto answer = service.get_multipart_upload_data(project_id, asset_id);
  // Any answer of an unexpected shape is returned as it is, and check_multipart_record is left to
  // refuse it.
  if (!answer.is_object()) return answer;
  auto data = answer.find("multipartUploadData");
  if (data == answer.end() || !data->is_object()) return answer;
  auto parts = data->find("completedParts");
  if (parts == data->end() || !parts->is_array()) return answer;
  auto rewritten = nlohmann::ordered_json::array();
  for (const auto& part : *parts) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // A part that is not an object, or lacks a field, gets null there. check_multipart_record then
    // refuses it, because neither check accepts null.
    entry["PartNumber"] = part.is_object() ? part.value("partNumber", nlohmann::ordered_json())
                                           : nlohmann::ordered_json();
    entry["ETag"] =
        part.is_object() ? part.value("etag", nlohmann::ordered_json()) : nlohmann::ordered_json();
    rewritten.push_back(std::move(entry));
  }
  *parts = std::move(rewritten);
  // `parts` pointed into `answer`, so the rewritten list is already in place.
  return answer;
}

nlohmann::ordered_json update_multipart_upload_data(const UploadServiceCalls& service,
                                                    const std::string& project_id,
                                                    const std::string& asset_id,
                                                    const MultipartUploadData& data) {
  if (!service.put_multipart_upload_data)
    throw std::invalid_argument("No service call sends the multipart-upload data");
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // A null record is sent as an empty object, which the service takes as clearing its copy.
  payload["multipartUploadData"] = data.is_null() ? MultipartUploadData::object() : data;
  return service.put_multipart_upload_data(project_id, asset_id, payload);
}

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notified after the lock is released. notify_all wakes every thread waiting in wait_for.
  changed_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // The predicate makes spurious wake-ups wait on. The result is the flag at return, so a set that
  // lands as the time runs out still counts.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
}

UploadStateMonitor::UploadStateMonitor(std::shared_ptr<spdlog::logger> logger,
                                       std::string project_id, std::string asset_id,
                                       double check_interval, AssetFetcher fetch_asset)
    : logger_(std::move(logger)),
      project_id_(std::move(project_id)),
      asset_id_(std::move(asset_id)),
      check_interval_(check_interval),
      fetch_asset_(std::move(fetch_asset)) {
  if (!fetch_asset_) throw std::invalid_argument("The upload state monitor needs an asset fetcher");
}

UploadStateMonitor::UploadStateMonitor(std::shared_ptr<spdlog::logger> logger,
                                       std::string project_id, std::string asset_id,
                                       const UploadServiceCalls& service, double check_interval)
    : UploadStateMonitor(std::move(logger), project_id, asset_id, check_interval,
                         service.get_asset
                             ? AssetFetcher([get = service.get_asset, project_id, asset_id] {
                                 // project_id and asset_id were copied, not moved, into the
                                 // delegated call, so the capture still holds their values.
                                 // Without get_asset an empty fetcher is passed on, and the target
                                 // constructor throws.
                                 return get(project_id, asset_id);
                               })
                             : AssetFetcher()) {}

// The thread uses `this`, so it must be joined before the members go away.
UploadStateMonitor::~UploadStateMonitor() { stop(); }

void UploadStateMonitor::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) return;
  // A thread that was joined is no longer joinable, so start() after stop() makes a thread whose
  // run() exits at its first check.
  thread_ = std::thread([this] { run(); });
}

void UploadStateMonitor::stop() {
  // The signal is set before the thread lock is taken, so a thread waiting in wait_for wakes at
  // once. A second stop() then finds the thread already joined.
  stop_.set();
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void UploadStateMonitor::run() {
  while (!stop_.is_set()) {
    check_once();
    // A true return means stop was set, so the loop ends without another poll.
    if (stop_.wait_for(check_interval_)) break;
  }
}

void UploadStateMonitor::check_once() {
  nlohmann::ordered_json asset;
  try {
    // Fetched outside `mutex_`, so a slow service call never blocks the upload threads reading the
    // flags.
    asset = fetch_asset_();
  } catch (const std::exception& error) {
    if (logger_) logger_->debug("Error checking upload state: {}", error.what());
    return;
  }
  std::lock_guard lock(mutex_);
  // A fetch that returns no record counts as a cancel: the asset is gone.
  if (!asset.is_object() || asset.empty()) {
    last_state_ = "CANCELED";
    cancelled_ = true;
    paused_ = false;
    return;
  }
  auto state = asset.find("uploadState");
  if (state != asset.end() && state->is_string()) {
    last_state_ = state->get<std::string>();
  } else {
    // A missing or non-text state clears the saved one. The comparisons below then match nothing,
    // so both flags are cleared.
    last_state_.reset();
  }
  // An empty optional compares unequal to every string here.
  if (last_state_ == "CANCELED" || last_state_ == "CANCELING") {
    cancelled_ = true;
    paused_ = false;
  } else if (last_state_ == "PAUSED") {
    paused_ = true;
    cancelled_ = false;
  } else {
    paused_ = false;
    cancelled_ = false;
  }
}

bool UploadStateMonitor::is_paused_or_cancelled() const {
  std::lock_guard lock(mutex_);
  return paused_ || cancelled_;
}

bool UploadStateMonitor::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool UploadStateMonitor::is_paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

std::optional<std::string> UploadStateMonitor::get_last_state() const {
  std::lock_guard lock(mutex_);
  return last_state_;
}

UpdateMultipartUploadDataWorker::UpdateMultipartUploadDataWorker(
    std::shared_ptr<spdlog::logger> logger, std::string project_id, std::string asset_id,
    double update_interval, Pusher push)
    : logger_(std::move(logger)),
      project_id_(std::move(project_id)),
      asset_id_(std::move(asset_id)),
      update_interval_(update_interval),
      push_(std::move(push)) {
  if (!push_)
    throw std::invalid_argument("The multipart-upload data worker needs a way to send the data");
}

UpdateMultipartUploadDataWorker::UpdateMultipartUploadDataWorker(
    std::shared_ptr<spdlog::logger> logger, std::string project_id, std::string asset_id,
    const UploadServiceCalls& service, double update_interval)
    : UpdateMultipartUploadDataWorker(
          std::move(logger), project_id, asset_id, update_interval,
          service.put_multipart_upload_data
              ? Pusher([service, project_id, asset_id](const MultipartUploadData& data) {
                  // The service's answer is dropped. A throw from the call reaches push(), which
                  // logs it.
                  update_multipart_upload_data(service, project_id, asset_id, data);
                })
              : Pusher()) {}

// stop() runs the final push in run() before the join returns, so destroying the worker sends the
// last record.
UpdateMultipartUploadDataWorker::~UpdateMultipartUploadDataWorker() { stop(); }

void UpdateMultipartUploadDataWorker::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void UpdateMultipartUploadDataWorker::stop() {
  stop_.set();
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void UpdateMultipartUploadDataWorker::run() {
  while (!stop_.is_set()) {
    {
      // The copy is taken under the send lock, so a push of an older record never lands after
      // a one-off push of a newer one.
      std::lock_guard sending(send_mutex_);
      // The lock order is `send_mutex_`, then `mutex_` inside payload(). The immediate update
      // takes them in the same order, so they cannot deadlock.
      push(payload());
    }
    if (stop_.wait_for(update_interval_)) break;
  }
  // Parts completed since the last tick (a pause noticed right after a batch) would otherwise
  // never reach the service, and a resume would send them again.
  std::lock_guard sending(send_mutex_);
  const MultipartUploadData last = payload();
  // If the previous push failed, `pushed_` still holds an older record, so the current one is sent
  // again here.
  if (!pushed_ || *pushed_ != last) push(last);
}

void UpdateMultipartUploadDataWorker::push(const MultipartUploadData& data) {
  try {
    // `pushed_` changes only when the service took the record. Every caller holds `send_mutex_`,
    // which guards it.
    push_(data);
    pushed_ = data;
  } catch (const std::exception& error) {
    if (logger_) logger_->debug("Error updating multipart upload data: {}", error.what());
  }
}

void UpdateMultipartUploadDataWorker::update_payload(const MultipartUploadData& data) {
  std::lock_guard lock(mutex_);
  // Takes only `mutex_`, so a push already under way sends the older copy, and the next tick sends
  // this one.
  payload_ = data;
}

void UpdateMultipartUploadDataWorker::update_multipart_upload_data_immediately(
    const MultipartUploadData& data) {
  std::lock_guard sending(send_mutex_);
  // `send_mutex_` is held across both steps, so the background thread cannot take a copy between
  // them and push it afterwards.
  update_payload(data);
  push(data);
}

MultipartUploadData UpdateMultipartUploadDataWorker::payload() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so a push works on a snapshot while upload threads keep replacing the
  // payload.
  return payload_;
}

}  // namespace veldra::job_attachments
