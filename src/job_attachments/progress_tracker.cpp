/*
 * Counts the files and bytes of an upload, download or hashing run and turns them into throttled
 * progress callbacks, log lines and end-of-run summaries. Workers add counts through
 * increase_processed, increase_skipped or track_progress_callback, all under one mutex; only the
 * last also logs and reports, while the first two wait for a later report_progress. A report fires
 * when enough time, files or bytes have passed since the previous one, and a callback answering
 * false stops all later reports. Summaries copy the counters and derive the rate from total_time,
 * which this file reads but never sets.
 */
#include "job_attachments/progress_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/float_format.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments {
namespace {

double rate_of(std::int64_t bytes, double seconds) {
  // A zero duration gives a rate of 0 instead of a division by zero.
  return seconds == 0.0 ? 0.0 : static_cast<double>(bytes) / seconds;
}

// Rates are shown cut to whole bytes.
std::string display_rate(double rate) {
  // A rate of 1536.9 is shown as the size of 1536 bytes.
  return _human_readable_file_size(static_cast<std::int64_t>(rate));
}

void add_counters(SummaryStatistics& into, const SummaryStatistics& other) {
  into.total_time += other.total_time;
  into.total_files += other.total_files;
  into.total_bytes += other.total_bytes;
  into.processed_files += other.processed_files;
  into.processed_bytes += other.processed_bytes;
  into.skipped_files += other.skipped_files;
  into.skipped_bytes += other.skipped_bytes;
  // The rate is recomputed from the summed bytes and time, not averaged: 100 MB in 10 s plus 50 MB
  // in 5 s gives 150 MB over 15 s, 10 MB/s.
  into.transfer_rate = rate_of(into.processed_bytes, into.total_time);
}

}  // namespace

std::string_view progress_status_title(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::NONE:
      return "NONE";
    case ProgressStatus::PREPARING_IN_PROGRESS:
      return "PREPARING_IN_PROGRESS";
    case ProgressStatus::UPLOAD_IN_PROGRESS:
      return "UPLOAD_IN_PROGRESS";
    case ProgressStatus::DOWNLOAD_IN_PROGRESS:
      return "DOWNLOAD_IN_PROGRESS";
  }
  // Values outside the enum read as "NONE" here and as an empty verb below.
  return "NONE";
}

std::string_view progress_status_verb(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::NONE:
      return "";
    case ProgressStatus::PREPARING_IN_PROGRESS:
      return "Processed";
    case ProgressStatus::UPLOAD_IN_PROGRESS:
      return "Uploaded";
    case ProgressStatus::DOWNLOAD_IN_PROGRESS:
      return "Downloaded";
  }
  return "";
}

SummaryStatistics& SummaryStatistics::aggregate(const SummaryStatistics& other) {
  // Every summary derives from this one, so any kind may be added into a plain summary.
  add_counters(*this, other);
  return *this;
}

SummaryStatistics& DownloadSummaryStatistics::aggregate(const SummaryStatistics& other) {
  auto* download = dynamic_cast<const DownloadSummaryStatistics*>(&other);
  // Any other type is refused before anything is added.
  if (!download) throw std::invalid_argument("Only instances of the same type can be aggregated.");
  add_counters(*this, other);
  for (const auto& [root, count] : download->file_counts_by_root_directory)
    file_counts_by_root_directory[root] += count;
  // Roots whose count ends at zero or below are dropped, so adding negative counts can remove a
  // root.
  std::erase_if(file_counts_by_root_directory, [](const auto& item) { return item.second <= 0; });
  return *this;
}

SummaryStatistics DownloadSummaryStatistics::convert_to_summary_statistics() const {
  SummaryStatistics plain;
  // Copies only the base part; file_counts_by_root_directory is left behind.
  static_cast<SummaryStatistics&>(plain) = static_cast<const SummaryStatistics&>(*this);
  return plain;
}

std::string SummaryStatistics::to_string() const {
  // Only the processed count is pluralized; the time is rounded to five decimals and printed in
  // its shortest form.
  return fmt::format(
      "Processed {} file{} totaling {}.\nSkipped re-processing {} files totaling {}.\nTotal "
      "processing time of {} seconds at {}/s.\n",
      processed_files, processed_files == 1 ? "" : "s", _human_readable_file_size(processed_bytes),
      skipped_files, _human_readable_file_size(skipped_bytes),
      format_float_shortest(round_decimal(total_time, 5)), display_rate(transfer_rate));
}

ProgressTracker::ProgressTracker(ProgressStatus status, std::int64_t total_files_,
                                 std::int64_t total_bytes_, ProgressCallback on_progress,
                                 ProgressTrackerOptions options)
    : total_files(total_files_),
      total_bytes(total_bytes_),
      status_(status),
      on_progress_(std::move(on_progress)),
      options_(std::move(options)) {
  // The per-chunk file trigger is capped at max_files_in_chunk only when the run has at least that
  // many files; otherwise the member keeps its initial value.
  if (total_files >= options_.max_files_in_chunk)
    reporting_files_per_chunk_ = options_.max_files_in_chunk;
}

double ProgressTracker::now() const {
  // A clock from the options, when given, replaces the steady clock; both count seconds as a
  // double.
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ProgressTracker::set_total_files(std::int64_t files, std::int64_t bytes) {
  total_files = files;
  total_bytes = bytes;
  if (total_files >= options_.max_files_in_chunk)
    reporting_files_per_chunk_ = options_.max_files_in_chunk;
}

void ProgressTracker::start_clocks_if_unset() {
  // Both clocks start with the first byte; a run that only skips reports at once.
  if (!last_report_time_) last_report_time_ = now();
  if (!last_logged_time_) last_logged_time_ = now();
}

void ProgressTracker::increase_processed(std::int64_t files, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  start_clocks_if_unset();
  processed_files += files;
  processed_bytes += bytes;
  // Neither increase_* call reports or logs; the counts surface on the next report_progress or
  // track_progress_callback.
  completed_files_in_chunk_ += files;
}

void ProgressTracker::increase_skipped(std::int64_t files, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  skipped_files += files;
  skipped_bytes += bytes;
  completed_files_in_chunk_ += files;
}

bool ProgressTracker::track_progress_callback(std::int64_t bytes, bool file_done) {
  std::lock_guard lock(mutex_);
  start_clocks_if_unset();
  processed_bytes += bytes;
  if (file_done) {
    processed_files += 1;
    completed_files_in_chunk_ += 1;
  }
  // Logging runs first, so a log line's rate still measures from the previous report.
  log_locked();
  return report_locked();
}

bool ProgressTracker::report_progress() {
  std::lock_guard lock(mutex_);
  return report_locked();
}

bool ProgressTracker::continue_reporting() const {
  std::lock_guard lock(mutex_);
  return continue_reporting_;
}

bool ProgressTracker::report_locked() {
  // Once a callback has answered false the tracker stays stopped: no further callbacks, and every
  // caller is told false.
  if (!continue_reporting_) return false;
  double current = now();
  // A large file on the wire is reported as it goes, not only once a second.
  const std::int64_t completed = processed_bytes + skipped_bytes;
  // One 32nd of the total, at least 8 MiB: a 1 GiB run reports every 32 MiB, a 100 MiB run every 8
  // MiB.
  const std::int64_t byte_step = std::max<std::int64_t>(total_bytes / 32, 8 << 20);
  // The all-files condition holds on every call once every file is counted, so each later call
  // reports.
  bool due = !last_report_time_ || current - *last_report_time_ >= options_.callback_interval ||
             completed_files_in_chunk_ >= reporting_files_per_chunk_ ||
             processed_files + skipped_files == total_files ||
             completed - last_report_completed_bytes_ >= byte_step;
  if (!due) return continue_reporting_;
  ProgressReportMetadata metadata = build_metadata();
  // With no callback set the run always continues.
  continue_reporting_ = on_progress_ ? on_progress_(metadata) : true;
  last_report_processed_bytes_ = processed_bytes;
  last_report_completed_bytes_ = completed;
  // Read again after the callback, so time spent inside it is not counted in the next interval.
  last_report_time_ = now();
  completed_files_in_chunk_ = 0;
  return continue_reporting_;
}

ProgressReportMetadata ProgressTracker::build_metadata() const {
  std::int64_t completed = processed_bytes + skipped_bytes;
  // Percent of total bytes with one decimal: 1 of 3 bytes gives 33.3; an empty run reads 0.
  double progress =
      total_bytes == 0
          ? 0.0
          : round_decimal(static_cast<double>(completed) / static_cast<double>(total_bytes) * 100,
                          1);
  // The rate covers only bytes processed since the last report, over the seconds since it rounded
  // to hundredths; skipped bytes raise the percentage but not the rate.
  double seconds = last_report_time_ ? round_decimal(now() - *last_report_time_, 2) : 0.0;
  double rate = rate_of(processed_bytes - last_report_processed_bytes_, seconds);
  std::string message = fmt::format(
      "{} {} / {} of {} file{} ({}: {}/s)", progress_status_verb(status_),
      _human_readable_file_size(completed), _human_readable_file_size(total_bytes), total_files,
      total_files == 1 ? "" : "s",
      status_ == ProgressStatus::PREPARING_IN_PROGRESS ? "Hashing speed" : "Transfer rate",
      display_rate(rate));
  return {status_,
          progress,
          rate,
          std::move(message),
          completed,
          total_bytes,
          processed_files + skipped_files,
          total_files};
}

void ProgressTracker::log_locked() {
  if (!options_.logger) return;
  std::int64_t completed = processed_bytes + skipped_bytes;
  // Percentage gained since the last log line: with a threshold of 10 and 1000 total bytes, 100
  // more bytes force a line.
  double gained = total_bytes == 0 ? 0.0
                                   : static_cast<double>(completed - last_logged_completed_bytes_) /
                                         static_cast<double>(total_bytes) * 100;
  double current = now();
  bool due = !last_logged_time_ || current - *last_logged_time_ >= options_.log_interval ||
             gained >= options_.log_percentage_threshold ||
             processed_files + skipped_files == total_files;
  if (!due) return;
  options_.logger->info(build_metadata().progressMessage);
  last_logged_completed_bytes_ = completed;
  // Stores the time read before logging, unlike report_locked.
  last_logged_time_ = current;
}

SummaryStatistics ProgressTracker::get_summary_statistics() const {
  // Error paths take the summary while other workers may still be counting.
  std::lock_guard lock(mutex_);
  SummaryStatistics summary;
  summary.total_time = total_time;
  summary.total_files = total_files;
  summary.total_bytes = total_bytes;
  summary.processed_files = processed_files;
  summary.processed_bytes = processed_bytes;
  summary.skipped_files = skipped_files;
  summary.skipped_bytes = skipped_bytes;
  // Rate over the whole run, from total_time as last set on the tracker; 0 while it is still zero.
  summary.transfer_rate = rate_of(processed_bytes, total_time);
  return summary;
}

DownloadSummaryStatistics ProgressTracker::get_download_summary_statistics(
    const std::map<std::string, std::vector<std::string>>& paths_by_root) const {
  DownloadSummaryStatistics summary;
  // The base counters come from get_summary_statistics, which takes the mutex; each root's count
  // is just the number of paths listed under it.
  static_cast<SummaryStatistics&>(summary) = get_summary_statistics();
  for (const auto& [root, paths] : paths_by_root)
    summary.file_counts_by_root_directory[root] = static_cast<std::int64_t>(paths.size());
  return summary;
}

}  // namespace veldra::job_attachments
