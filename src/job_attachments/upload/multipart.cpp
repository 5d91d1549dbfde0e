#include "job_attachments/upload.hpp"

// Large files by multipart upload: parts in batches on a pool of their own, the record of the
// completed parts pushed to the service so that a paused upload can resume.

#include <algorithm>
#include <exception>
#include <utility>

#include "common/thread_pool.hpp"
#include "job_attachments/upload/upload_internal.hpp"

namespace veldra::job_attachments::upload_internal {

nlohmann::ordered_json parts_json(const std::vector<CompletedPart>& parts) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& part : parts) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["PartNumber"] = part.part_number;
    item["ETag"] = part.etag;
    list.push_back(std::move(item));
  }
  return list;
}

PartProgress::PartProgress(ProgressTracker* tracker, std::pair<int, int> numbers,
                           std::int64_t& counted)
    : tracker_(tracker),
      first_(numbers.first),
      parts_(static_cast<std::size_t>(numbers.second - numbers.first + 1)),
      counted_(counted) {}

bool PartProgress::sent(int number, std::uint64_t length, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Part& part = parts_.at(static_cast<std::size_t>(number - first_));
  // A retried attempt sends the part again from its start: what was counted stays counted.
  part.seen += bytes;
  const std::uint64_t now = std::min(part.seen, length);
  unreported_ += now - part.counted;
  part.counted = now;
  if (unreported_ < PROGRESS_STEP) return !stopped_;
  return report_locked();
}

bool PartProgress::finished(int number, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  Part& part = parts_.at(static_cast<std::size_t>(number - first_));
  unreported_ += length - part.counted;
  part.counted = length;
  return report_locked();
}

bool PartProgress::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool PartProgress::report_locked() {
  if (stopped_) return false;
  const auto bytes = static_cast<std::int64_t>(unreported_);
  unreported_ = 0;
  counted_ += bytes;
  if (tracker_ && !tracker_->track_progress_callback(bytes)) stopped_ = true;
  return !stopped_;
}

}  // namespace veldra::job_attachments::upload_internal

namespace veldra::job_attachments {
namespace fs = std::filesystem;
using namespace upload_internal;

void CaskAssetUploader::upload_large_file(const FileUpload& request, const LargeFileSource& source,
                                          std::int64_t& counted) {
  const std::string& key = request.key;
  ProgressTracker* tracker = request.tracker;
  UploadStateMonitor* monitor = request.monitor;
  const std::optional<MultipartUploadData>& existing = *request.existing;
  std::optional<std::string> upload_id;
  bool created_here = false;
  auto store = store_for(request.bucket);
  try {
    std::uint64_t part_size = 0;
    int next_part = 1;
    std::vector<CompletedPart> parts;
    // The record comes back from the service: continued only when it describes an upload of
    // this very file to this key, else the file starts afresh (its old upload, if any, is left
    // to the store's expiry: an id from a record that is not ours is not ours to abort).
    std::optional<ResumableUpload> resumed;
    if (existing && !existing->is_null() && !(existing->is_object() && existing->empty())) {
      auto check = check_multipart_record(*existing, {.key = key,
                                                      .file_path = source.file_path,
                                                      .file_size = source.size,
                                                      .min_part_size = min_part_size()});
      if (check.upload)
        resumed = std::move(check.upload);
      else
        log()->warn(
            "The saved multipart upload of {} is not continued ({}): the file is "
            "uploaded from its start",
            source.file_path, check.problem);
    }
    if (resumed) {
      upload_id = resumed->upload_id;
      parts = std::move(resumed->completed);
      part_size = resumed->part_size;
      next_part = resumed->last_completed + 1;
    } else {
      upload_id = labelled("create_multipart_upload", *store,
                           [&](ObjectStore& s) { return s.create_multipart(key); });
      created_here = true;
      part_size = part_size_override_ ? part_size_override_ : calculate_part_size(source.size);
    }
    const int total_parts = static_cast<int>((source.size + part_size - 1) / part_size);

    MultipartUploadData record = MultipartUploadData::object();
    record["multipartUploadId"] = *upload_id;
    record["caskUploadKey"] = key;
    record["filePath"] = source.file_path;
    record["fileSize"] = source.size;
    record["completedParts"] = parts_json(parts);
    record["partsSize"] = part_size;
    record["totalParts"] = total_parts;
    record["lastCompletedPartNumber"] = next_part - 1;

    while (next_part <= total_parts) {
      int last = std::min(next_part + MULTIPART_BATCH_SIZE - 1, total_parts);
      log()->info("Starting batch");
      auto batch = upload_part_batch(request, source, *store, *upload_id, part_size,
                                     {next_part, last}, counted);
      log()->info("Completed batch");
      parts.insert(parts.end(), batch.begin(), batch.end());
      record["completedParts"] = parts_json(parts);
      record["lastCompletedPartNumber"] = last;
      if (request.worker) request.worker->update_payload(record);
      next_part = last + 1;
    }

    std::sort(parts.begin(), parts.end(), [](const CompletedPart& a, const CompletedPart& b) {
      return a.part_number < b.part_number;
    });
    // The completion's answer carries the XXH128 of the whole object: what the parts held, as
    // they were read for sending, is compared with the key there (the parts travel out of order,
    // so no whole hash can be taken of them here).
    const std::string etag = labelled("complete_multipart_upload", *store, [&](ObjectStore& s) {
      return s.complete_multipart(key, *upload_id, parts, true);
    });
    upload_id.reset();
    check_stored_digest(key, etag);
    if (request.worker)
      request.worker->update_multipart_upload_data_immediately(MultipartUploadData::object());
    if (tracker) tracker->increase_processed(1, 0);
  } catch (const std::exception& error) {
    log()->error("Error uploading large file: {}", error.what());
    // Expired credentials: the caller starts the file over with a new upload, so one this call
    // created is abandoned. A cancel asked by the service ends the upload for good. A pause, or
    // any other failure, keeps it for the resume that the pushed record allows.
    const auto* store_error = dynamic_cast<const ObjectStoreError*>(&error);
    const bool abandoned =
        created_here && store_error && store_error->kind() == ObjectStoreErrorKind::EXPIRED_TOKEN;
    // Parts that do not assemble the content the key names are of no use to a resume either.
    const bool bad_digest = store_error && is_bad_digest(*store_error);
    if (bad_digest && request.worker)
      request.worker->update_multipart_upload_data_immediately(MultipartUploadData::object());
    if (upload_id && (abandoned || bad_digest || (monitor && monitor->is_cancelled()))) {
      try {
        labelled("abort_multipart_upload", *store, [&](ObjectStore& s) {
          s.abort_multipart(key, *upload_id);
          return 0;
        });
      } catch (const std::exception& abort_error) {
        log()->warn("Could not abort the multipart upload of {}: {}", key, abort_error.what());
      }
    }
    throw;
  }
}

std::vector<CompletedPart> CaskAssetUploader::upload_part_batch(
    const FileUpload& request, const LargeFileSource& source, ObjectStore& store,
    const std::string& upload_id, std::uint64_t part_size, std::pair<int, int> numbers,
    std::int64_t& counted) {
  struct Outcome {
    int number;
    std::uint64_t length;
    std::optional<CompletedPart> part;
    std::exception_ptr error;
  };
  // Everything a part's task refers to is declared before the pool: the pool is destroyed
  // first, and its destructor waits for the tasks still running (a part still on the wire when
  // another failed reports its bytes to `progress` and its outcome to `completed`).
  PartProgress progress(request.tracker, numbers, counted);
  CompletionQueue<Outcome> completed;
  std::vector<CompletedPart> batch;
  ThreadPool pool(
      ThreadPoolOptions{.threads = static_cast<std::size_t>(MULTIPART_BATCH_SIZE),
                        .queue_capacity = static_cast<std::size_t>(MULTIPART_BATCH_SIZE),
                        .name = "part",
                        .parent = request.cancel});
  int submitted = 0;
  try {
    for (int number = numbers.first; number <= numbers.second; ++number) {
      if (request.monitor && request.monitor->is_paused_or_cancelled())
        throw Cancelled("Upload paused or cancelled between parts.");
      std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * part_size;
      if (offset >= source.size) break;
      std::uint64_t length = std::min(part_size, source.size - offset);
      pool.submit([&, number, offset, length] {
        Outcome outcome{number, length, std::nullopt, nullptr};
        try {
          log()->info("Uploading part number {} {}", number, length);
          TransferOptions transfer{
              .progress = [&, number, length](
                              std::uint64_t bytes) { return progress.sent(number, length, bytes); },
              .cancel = &pool.cancel_token()};
          std::string etag = labelled("upload_part", store, [&](ObjectStore& s) {
            return s.upload_part(request.key, upload_id, number,
                                 FileSlice{source.body_path, offset, length, source.fd}, transfer);
          });
          log()->info("Uploaded part number {}", number);
          outcome.part = CompletedPart{number, etag};
        } catch (const std::exception& error) {
          log()->error("Error uploading part {}: {}", number, error.what());
          outcome.error = std::current_exception();
        }
        completed.push(std::move(outcome));
      });
      ++submitted;
    }
    for (int taken = 0; taken < submitted; ++taken) {
      Outcome outcome = completed.pop();
      if (progress.stopped()) throw Cancelled("File upload cancelled.");
      if (outcome.error) {
        try {
          std::rethrow_exception(outcome.error);
        } catch (const std::exception& error) {
          log()->error("Error processing part {}: {}", outcome.number, error.what());
          throw;
        }
      }
      batch.push_back(*outcome.part);
      if (!progress.finished(outcome.number, outcome.length))
        throw Cancelled("File upload cancelled.");
    }
  } catch (...) {
    // Parts still on the wire read the pool's token per chunk and stop within one; the batch
    // ends once they have.
    pool.cancel();
    pool.wait();
    throw;
  }
  return batch;
}

}  // namespace veldra::job_attachments
