#include "job_attachments/progress_tracker.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <thread>

namespace veldra::job_attachments {
namespace {

// A tracker with a hand-driven clock that records every report.
struct Harness {
  double clock = 100.0;
  std::vector<ProgressReportMetadata> reports;
  bool answer = true;

  ProgressTracker make(ProgressStatus status, std::int64_t files, std::int64_t bytes,
                       ProgressTrackerOptions options = {}) {
    options.clock = [this] { return clock; };
    return ProgressTracker(
        status, files, bytes,
        [this](const ProgressReportMetadata& report) {
          reports.push_back(report);
          return answer;
        },
        std::move(options));
  }
};

TEST(progress_tracker, small_runs_report_every_file) {
  Harness h;
  auto tracker = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 10, 10'000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tracker.track_progress_callback(1000, true));
  EXPECT_EQ(h.reports.size(), 10u);
  EXPECT_EQ(h.reports.back().progress, 100.0);
  EXPECT_EQ(h.reports.back().progressMessage,
            "Uploaded 10.0 KB / 10.0 KB of 10 files (Transfer rate: 0.0 B/s)");
}

TEST(progress_tracker, large_runs_report_per_chunk_or_per_second) {
  Harness h;
  auto tracker = h.make(ProgressStatus::DOWNLOAD_IN_PROGRESS, 120, 120);
  for (int i = 0; i < 49; ++i) tracker.track_progress_callback(1, true);
  EXPECT_EQ(h.reports.size(), 0u);
  tracker.track_progress_callback(1, true);
  EXPECT_EQ(h.reports.size(), 1u);  // the 50th file
  h.clock += 1.0;
  tracker.track_progress_callback(1, false);
  ASSERT_EQ(h.reports.size(), 2u);  // a second has passed
  EXPECT_EQ(h.reports[1].transferRate, 1.0);
  for (int i = 0; i < 70; ++i) tracker.track_progress_callback(0, true);
  EXPECT_EQ(h.reports.size(), 4u);  // the 100th file, then the last one
  EXPECT_EQ(tracker.processed_files, 120);
}

// One large file: within a second, a report every 1/32 of the total (at least 8 MiB).
TEST(progress_tracker, a_large_file_reports_as_its_bytes_go) {
  constexpr std::int64_t MiB = 1 << 20;
  for (const auto& [total, step] :
       {std::pair{1024 * MiB, 32 * MiB}, std::pair{64 * MiB, 8 * MiB}}) {
    Harness h;
    auto tracker = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 1, total);
    tracker.track_progress_callback(MiB, false);  // the first report comes at once
    const auto first = h.reports.size();
    for (std::int64_t sent = MiB; sent + MiB < total; sent += MiB)
      tracker.track_progress_callback(MiB, false);
    EXPECT_EQ(h.reports.size() - first, static_cast<std::size_t>((total - 2 * MiB) / step))
        << total;
    tracker.track_progress_callback(MiB, true);
    EXPECT_EQ(h.reports.back().progress, 100.0);
  }
}

TEST(progress_tracker, chunk_grows_when_totals_arrive_late) {
  Harness h;
  auto tracker = h.make(ProgressStatus::PREPARING_IN_PROGRESS, 0, 0);
  tracker.set_total_files(60, 600);
  for (int i = 0; i < 10; ++i) tracker.track_progress_callback(10, true);
  EXPECT_EQ(h.reports.size(), 0u);
}

TEST(progress_tracker, skips_alone_report_at_once_without_a_rate) {
  Harness h;
  auto tracker = h.make(ProgressStatus::PREPARING_IN_PROGRESS, 100, 2000);
  tracker.increase_skipped(1, 1536);
  EXPECT_TRUE(tracker.report_progress());
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].transferRate, 0.0);
  EXPECT_EQ(h.reports[0].progress, 76.8);
  EXPECT_EQ(h.reports[0].progressMessage,
            "Processed 1.54 KB / 2.0 KB of 100 files (Hashing speed: 0.0 B/s)");
}

TEST(progress_tracker, done_runs_report_on_every_call_until_stopped) {
  Harness h;
  auto tracker = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 1, 0);
  tracker.increase_processed(1, 0);
  tracker.report_progress();
  tracker.report_progress();
  EXPECT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[0].progress, 0.0);  // no bytes in the run: no division
  EXPECT_EQ(h.reports[0].progressMessage,
            "Uploaded 0.0 B / 0.0 B of 1 file (Transfer rate: 0.0 B/s)");

  h.answer = false;
  EXPECT_FALSE(tracker.report_progress());
  EXPECT_FALSE(tracker.report_progress());
  EXPECT_FALSE(tracker.track_progress_callback(5, true));
  EXPECT_FALSE(tracker.continue_reporting());
  EXPECT_EQ(h.reports.size(), 3u);  // never called again after the stop
}

TEST(progress_tracker, log_lines_are_throttled_by_time_and_percentage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("progress", sink);
  Harness h;
  ProgressTrackerOptions options;
  options.logger = logger;
  auto tracker = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 1000, 1000, options);
  auto lines = [&] {
    auto text = out.str();
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 99; ++i) tracker.track_progress_callback(1, false);  // 9.9 points
  EXPECT_EQ(lines(), 0);
  tracker.track_progress_callback(1, false);  // 10 points
  EXPECT_EQ(lines(), 1);
  tracker.track_progress_callback(1, false);
  EXPECT_EQ(lines(), 1);
  h.clock += 300;
  tracker.track_progress_callback(1, false);
  EXPECT_EQ(lines(), 2);
  EXPECT_NE(out.str().find("Uploaded 100.0 B / 1.0 KB of 1000 files"), std::string::npos)
      << out.str();

  auto empty = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 5, 0, options);
  empty.track_progress_callback(0, false);  // zero total bytes: no division, no line
  EXPECT_EQ(lines(), 2);
}

TEST(progress_tracker, counters_stay_exact_under_concurrent_workers) {
  ProgressTracker tracker(ProgressStatus::UPLOAD_IN_PROGRESS, 8000, 8000 * 3);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        tracker.track_progress_callback(2, true);
        tracker.increase_skipped(0, 1);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(tracker.processed_files, 8000);
  EXPECT_EQ(tracker.processed_bytes, 16000);
  EXPECT_EQ(tracker.skipped_bytes, 8000);
}

TEST(summary_statistics, text_form_and_rates) {
  Harness h;
  auto tracker = h.make(ProgressStatus::UPLOAD_IN_PROGRESS, 3, 3000);
  tracker.increase_processed(1, 1536);
  tracker.increase_skipped(1, 512);
  tracker.total_time = 2.123456789;
  auto summary = tracker.get_summary_statistics();
  EXPECT_DOUBLE_EQ(summary.transfer_rate, 1536 / 2.123456789);
  EXPECT_EQ(summary.to_string(),
            "Processed 1 file totaling 1.54 KB.\n"
            "Skipped re-processing 1 files totaling 512.0 B.\n"
            "Total processing time of 2.12346 seconds at 723.0 B/s.\n");
  EXPECT_EQ(SummaryStatistics{}.to_string(),
            "Processed 0 files totaling 0.0 B.\nSkipped re-processing 0 files totaling 0.0 B.\n"
            "Total processing time of 0.0 seconds at 0.0 B/s.\n");
}

TEST(summary_statistics, aggregate_adds_and_keeps_kinds_apart) {
  SummaryStatistics a;
  a.total_time = 1.0;
  a.processed_bytes = 100;
  a.processed_files = 1;
  DownloadSummaryStatistics b;
  b.total_time = 3.0;
  b.processed_bytes = 300;
  b.file_counts_by_root_directory = {{"/r1", 2}, {"/r2", 1}};
  a.aggregate(b);  // a derived kind adds into a plain summary
  EXPECT_EQ(a.processed_bytes, 400);
  EXPECT_EQ(a.transfer_rate, 100.0);

  DownloadSummaryStatistics c;
  c.file_counts_by_root_directory = {{"/r1", -2}, {"/r3", 4}};
  b.aggregate(c);
  EXPECT_EQ(b.file_counts_by_root_directory,
            (std::map<std::string, std::int64_t>{{"/r2", 1}, {"/r3", 4}}));
  EXPECT_EQ(b.transfer_rate, 100.0);
  try {
    b.aggregate(a);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Only instances of the same type can be aggregated.");
  }
  SummaryStatistics zero_time;
  zero_time.aggregate(SummaryStatistics{});
  EXPECT_EQ(zero_time.transfer_rate, 0.0);
  EXPECT_EQ(b.convert_to_summary_statistics().processed_bytes, 300);
}

TEST(summary_statistics, download_summary_counts_paths_per_root) {
  ProgressTracker tracker(ProgressStatus::DOWNLOAD_IN_PROGRESS, 3, 30);
  auto summary = tracker.get_download_summary_statistics({{"/a", {"x", "y"}}, {"/b", {"z"}}});
  EXPECT_EQ(summary.file_counts_by_root_directory,
            (std::map<std::string, std::int64_t>{{"/a", 2}, {"/b", 1}}));
}

}  // namespace
}  // namespace veldra::job_attachments
