#include "client/cli/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.hpp"

namespace {

namespace cli = veldra::cli;
namespace ja = veldra::job_attachments;

ja::ProgressReportMetadata at(double percent) {
  ja::ProgressReportMetadata report;
  report.progress = percent;
  return report;
}

TEST(ProgressBar, AppearsOnFirstReportNeverMovesBackAndClosesAtTheEnd) {
  std::ostringstream out;
  bool go_on = true;
  cli::_ProgressBarCallbackManager bar(
      100, "Hashing Attachments", [&] { return go_on; }, &out, true);
  EXPECT_EQ(bar.state(), cli::_ProgressBarCallbackManager::BAR_NOT_CREATED);
  EXPECT_TRUE(bar.callback(at(42.9)));
  EXPECT_EQ(bar.state(), cli::_ProgressBarCallbackManager::BAR_CREATED);
  EXPECT_EQ(bar.position(), 42);
  EXPECT_TRUE(bar.callback(at(40)));
  EXPECT_EQ(bar.position(), 42);
  EXPECT_NE(out.str().find("Hashing Attachments"), std::string::npos);
  EXPECT_NE(out.str().find(" 42%"), std::string::npos);

  EXPECT_TRUE(bar.callback(at(100)));
  EXPECT_EQ(bar.state(), cli::_ProgressBarCallbackManager::BAR_CLOSED);
  const std::string closed = out.str();
  // Redrawn in place (ESC [K clears the rest of the line), ended by a line break.
  EXPECT_TRUE(closed.ends_with("100%\x1b[K\n")) << closed;
  // Once closed, calls only answer the interrupt flag and draw nothing.
  go_on = false;
  EXPECT_FALSE(bar.callback(at(100)));
  EXPECT_EQ(out.str(), closed);
}

TEST(ProgressBar, InterruptClosesTheBarAndStopsTheTransfer) {
  std::ostringstream out;
  bool go_on = true;
  cli::_ProgressBarCallbackManager bar(
      100, "Uploading Attachments", [&] { return go_on; }, &out, false);
  EXPECT_TRUE(bar.callback(at(10)));
  go_on = false;
  EXPECT_FALSE(bar.callback(at(20)));
  EXPECT_EQ(bar.state(), cli::_ProgressBarCallbackManager::BAR_CLOSED);
  EXPECT_EQ(bar.position(), 20);
  // Without redrawing, the label and the final line are written once each.
  EXPECT_EQ(out.str(), "Uploading Attachments\n  [" + std::string(7, '#') + std::string(29, '-') +
                           "]   20%\n");
}

// 2,500,000 of 10,000,000 bytes, 1,200 of 5,000 files.
ja::ProgressReportMetadata quarter() {
  ja::ProgressReportMetadata report = at(25);
  report.completedBytes = 2'500'000;
  report.totalBytes = 10'000'000;
  report.completedFiles = 1200;
  report.totalFiles = 5000;
  report.transferRate = 500'000;
  return report;
}

TEST(ProgressBar, TheTerminalLineShowsSizesFilesRateAndTimeLeftWithinTheWidth) {
  const std::string details = " 25%  2.5 MB / 10.0 MB  1200/5000 files  500.0 KB/s  0:15 left";
  // 7,500,000 bytes to go at 500,000 a second: 15 seconds.
  EXPECT_EQ(cli::progress_bar_line("Up", 25, quarter(), 500'000, 15.0, 200),
            "Up  [" + std::string(9, '#') + std::string(27, '-') + "]  " + details);
  // A narrow terminal narrows the bar, a narrower one drops it; the line never reaches the edge.
  const std::string narrow = cli::progress_bar_line("Up", 25, quarter(), 500'000, 15.0, 84);
  EXPECT_EQ(narrow, "Up  [###" + std::string(10, '-') + "]  " + details);
  EXPECT_LT(narrow.size(), 84u);
  EXPECT_EQ(cli::progress_bar_line("Up", 25, quarter(), 500'000, 15.0, 40), "Up  " + details);
  // Hours, and an unknown rate.
  EXPECT_NE(cli::progress_bar_line("Up", 25, quarter(), 1, 3723.2, 200).find("  1:02:04 left"),
            std::string::npos);
  EXPECT_NE(cli::progress_bar_line("Up", 25, quarter(), 0, std::nullopt, 200).find("--:-- left"),
            std::string::npos);
  // A report without counts (an import's phases) shows the percentage alone.
  EXPECT_EQ(cli::progress_bar_line("Up", 25, at(25), 0, std::nullopt, 60),
            "Up  [" + std::string(9, '#') + std::string(27, '-') + "]   25%");
}

TEST(ProgressBar, EveryFileDoneEndsTheBarOnItsOwnLineBeforeTheSummary) {
  std::ostringstream out;
  cli::_ProgressBarCallbackManager bar(
      100, "Uploading Attachments", [] { return true; }, &out, true, 120);
  EXPECT_TRUE(bar.callback(quarter()));
  EXPECT_TRUE(out.str().starts_with("\rUploading Attachments  [")) << out.str();
  EXPECT_FALSE(out.str().ends_with("\n"));
  // The last file is done but the bytes stop at 98% (a file shrank while it was read).
  ja::ProgressReportMetadata last = quarter();
  last.progress = 98.4;
  last.completedBytes = 9'840'000;
  last.completedFiles = 5000;
  EXPECT_TRUE(bar.callback(last));
  EXPECT_EQ(bar.state(), cli::_ProgressBarCallbackManager::BAR_CLOSED);
  const std::string text = out.str();
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_NE(text.rfind("\rUploading Attachments"), std::string::npos);
  EXPECT_NE(text.find(" 98%  9.84 MB / 10.0 MB  5000/5000 files"), std::string::npos) << text;
}

ja::AssetUploadGroup group_with(int inputs, int outputs, int references) {
  ja::AssetRootGroup root;
  root.root_path = "/data/shots";
  for (int i = 0; i < inputs; ++i) root.inputs.insert("/data/shots/f" + std::to_string(i));
  root.inputs.insert("/data/shots/.veldra_mgmt_asset_metadata.json");  // never counted
  for (int i = 0; i < outputs; ++i) root.outputs.insert("/o" + std::to_string(i));
  for (int i = 0; i < references; ++i) root.references.insert("/r" + std::to_string(i));
  ja::AssetUploadGroup group;
  group.asset_groups.push_back(root);
  group.total_input_files = inputs;
  group.total_input_bytes = 1540;
  return group;
}

TEST(Confirmation, WarningAndQuestionTexts) {
  EXPECT_EQ(cli::submission_warning(group_with(0, 0, 1)),
            "\n\nUnder the directory '/data/shots':\n\t1 referenced file and/or directory");
  EXPECT_EQ(cli::submission_warning(group_with(2, 1, 3)),
            "\n\nUnder the directory '/data/shots':\n\t2 input files\n\t1 output directory"
            "\n\t3 referenced files and/or directories");
  EXPECT_EQ(cli::submission_warning(group_with(1, 2, 0)),
            "\n\nUnder the directory '/data/shots':\n\t1 input file\n\t2 output directories");

  auto group = group_with(2, 0, 0);
  EXPECT_EQ(cli::submission_question(group, cli::submission_warning(group)),
            "Asset submission contains 2 input files totaling 1.54 KB.  All input files will be "
            "uploaded to Cask if they are not already present in the assets bucket.\n\n"
            "Files were specified outside of the configured storage profile location(s).  Please "
            "confirm that you intend to submit a job that uses files from the following "
            "directories:\n\nUnder the directory '/data/shots':\n\t2 input files\n\n"
            "To permanently remove this warning you must only use files located within a storage "
            "profile location.\n\nDo you wish to proceed?");
  EXPECT_TRUE(cli::submission_question(group, "").ends_with("bucket.\n\nDo you wish to proceed?"));
}

TEST(Confirmation, AsksWithDefaultNoAndCancelsOnNo) {
  veldra::testing::ScopedHome home;
  auto group = group_with(2, 0, 0);
  struct Case {
    const char* answers;
    bool cancels;
  };
  for (const Case& c :
       {Case{"\n", true}, Case{"y\n", false}, Case{"maybe\nYES\n", false}, Case{"no\n", true}}) {
    std::istringstream in(c.answers);
    std::ostringstream out;
    EXPECT_EQ(cli::_decide_cancel_submission(group, true, nullptr, &in, &out), c.cancels)
        << c.answers;
    EXPECT_NE(out.str().find("Do you wish to proceed? [y/N]: "), std::string::npos);
  }
  // Nothing to upload: no question.
  std::istringstream none;
  std::ostringstream quiet;
  EXPECT_FALSE(cli::_decide_cancel_submission(group_with(0, 0, 1), false, nullptr, &none, &quiet));
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
