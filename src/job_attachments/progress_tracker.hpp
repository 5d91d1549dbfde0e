#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::job_attachments {

inline constexpr double CALLBACK_INTERVAL = 1.0;
inline constexpr std::int64_t MAX_FILES_IN_CHUNK = 50;
inline constexpr double LOG_INTERVAL = 300.0;
inline constexpr double LOG_PERCENTAGE_THRESHOLD = 10.0;

enum class ProgressStatus { NONE, PREPARING_IN_PROGRESS, UPLOAD_IN_PROGRESS, DOWNLOAD_IN_PROGRESS };

std::string_view progress_status_title(ProgressStatus status);
// "Processed", "Uploaded", "Downloaded"; empty for NONE.
std::string_view progress_status_verb(ProgressStatus status);

struct SummaryStatistics {
  double total_time = 0.0;
  std::int64_t total_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t processed_files = 0;
  std::int64_t processed_bytes = 0;
  std::int64_t skipped_files = 0;
  std::int64_t skipped_bytes = 0;
  double transfer_rate = 0.0;

  virtual ~SummaryStatistics() = default;

  // Adds every counter and time of `other` and recomputes the rate. `other` must be of this
  // summary's kind or derived from it (std::invalid_argument otherwise).
  virtual SummaryStatistics& aggregate(const SummaryStatistics& other);
  // Three lines: processed, skipped and time with rate, each ending in a line break.
  std::string to_string() const;

  bool operator==(const SummaryStatistics&) const = default;
};

struct DownloadSummaryStatistics : SummaryStatistics {
  std::map<std::string, std::int64_t> file_counts_by_root_directory;

  SummaryStatistics& aggregate(const SummaryStatistics& other) override;
  SummaryStatistics convert_to_summary_statistics() const;
};

struct ProgressReportMetadata {
  ProgressStatus status = ProgressStatus::NONE;
  double progress = 0.0;      // percent, one decimal
  double transferRate = 0.0;  // bytes per second
  std::string progressMessage;
  // The counts behind `progress` (processed and skipped together), for displays that show more
  // than the percentage.
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  std::int64_t completedFiles = 0;
  std::int64_t totalFiles = 0;
};

// Answers true to go on, false to stop the run.
using ProgressCallback = std::function<bool(const ProgressReportMetadata&)>;

struct ProgressTrackerOptions {
  double callback_interval = CALLBACK_INTERVAL;
  std::int64_t max_files_in_chunk = MAX_FILES_IN_CHUNK;
  // Receives a progress line at INFO every `log_interval` seconds or `log_percentage_threshold`
  // points of progress; none when absent.
  std::shared_ptr<spdlog::logger> logger;
  double log_interval = LOG_INTERVAL;
  double log_percentage_threshold = LOG_PERCENTAGE_THRESHOLD;
  // Monotonic seconds; the steady clock when empty.
  std::function<double()> clock;
};

// Counts the files and bytes of one run and hands throttled reports to the callback. Every
// counting call takes one (non-reentrant) mutex and the callback runs under it: it must not call
// back into the same tracker. Once the callback answers stop, the tracker stays stopped.
class ProgressTracker {
 public:
  ProgressTracker(ProgressStatus status, std::int64_t total_files, std::int64_t total_bytes,
                  ProgressCallback on_progress = {}, ProgressTrackerOptions options = {});

  // Not locked: call when no worker is running.
  void set_total_files(std::int64_t files, std::int64_t bytes);
  void increase_processed(std::int64_t files = 1, std::int64_t bytes = 0);
  void increase_skipped(std::int64_t files = 1, std::int64_t bytes = 0);
  // The byte-progress entry point handed to transfers.
  bool track_progress_callback(std::int64_t bytes, bool file_done = false);
  bool report_progress();

  bool continue_reporting() const;
  ProgressStatus status() const { return status_; }

  // The counters as they stand; safe while workers run (it takes the mutex), so never from
  // inside the progress callback.
  SummaryStatistics get_summary_statistics() const;
  DownloadSummaryStatistics get_download_summary_statistics(
      const std::map<std::string, std::vector<std::string>>& paths_by_root) const;

  double total_time = 0.0;  // set by the run's owner before taking the summary
  std::int64_t total_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t processed_files = 0;
  std::int64_t processed_bytes = 0;
  std::int64_t skipped_files = 0;
  std::int64_t skipped_bytes = 0;

 private:
  double now() const;
  void start_clocks_if_unset();
  bool report_locked();
  ProgressReportMetadata build_metadata() const;
  void log_locked();

  ProgressStatus status_;
  ProgressCallback on_progress_;
  ProgressTrackerOptions options_;
  bool continue_reporting_ = true;
  std::int64_t reporting_files_per_chunk_ = 1;
  std::int64_t completed_files_in_chunk_ = 0;
  std::optional<double> last_report_time_;
  std::optional<double> last_logged_time_;
  std::int64_t last_report_processed_bytes_ = 0;
  std::int64_t last_report_completed_bytes_ = 0;
  std::int64_t last_logged_completed_bytes_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace veldra::job_attachments
