#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/cli/options.hpp"
#include "client/cli/root.hpp"
#include "common/ini.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/progress_tracker.hpp"

// What the transfer commands (asset create, update, diff and the other long asset commands)
// share: the JSON progress printer, the terminal progress bar, the confirmation before an
// upload, the summary printer and the way their failures end.
namespace veldra::cli {

// Prints one line to standard output under the lock that progress printers share, so lines
// from engine workers never interleave.
void print_line(const std::string& text);

// One "progress" line with the whole-number percentage as text; answers true (go on).
bool _update_progress_json(const job_attachments::ProgressReportMetadata& report);

// The line a progress bar redraws in a terminal of `columns` columns: the label, the bar, the
// percentage and, when the report carries its counts, the sizes done and in all, the files done
// and in all, the rate and the time left (unknown without a rate). The bar narrows, then goes,
// so that the line never wraps; the details go after it when the label alone fills the width.
std::string progress_bar_line(const std::string& label, int percent,
                              const job_attachments::ProgressReportMetadata& report, double rate,
                              std::optional<double> seconds_left, int columns);

// A progress bar for one transfer phase, drawn on standard error. It appears on the first
// report, only moves forward, and closes for good at 100, when every file is done or when Ctrl+C
// was pressed; then every call only answers the interrupt flag. Engine workers call it
// concurrently. A line printed with print_line while a bar is open starts on a line of its own.
class _ProgressBarCallbackManager {
 public:
  enum State { BAR_NOT_CREATED = 0, BAR_CREATED = 1, BAR_CLOSED = 2 };

  // `continue_operation` reads the interrupt flag (SigIntHandler's by default); `out` is where
  // the bar is drawn (standard error by default) and `redraw` whether it is redrawn in place
  // (by default when standard error is a terminal; otherwise the label is written at the first
  // report and the bar with its percentage at the end, one line each). `columns` is the width
  // a redrawn line keeps within (the terminal's by default).
  _ProgressBarCallbackManager(int length, std::string label,
                              std::function<bool()> continue_operation = {},
                              std::ostream* out = nullptr, std::optional<bool> redraw = {},
                              std::optional<int> columns = {});
  bool callback(const job_attachments::ProgressReportMetadata& report);

  State state() const;
  int position() const;

 private:
  void draw_locked(const job_attachments::ProgressReportMetadata& report);
  void close_locked(const job_attachments::ProgressReportMetadata& report);

  int length_;
  std::string label_;
  std::function<bool()> continue_operation_;
  std::ostream* out_;
  bool redraw_;
  std::optional<int> columns_;
  mutable std::mutex mutex_;
  State state_ = BAR_NOT_CREATED;
  int position_ = 0;
  // The rate is the average since the first report: steadier than the engine's between-reports
  // rate, and what the time left is reckoned from.
  std::chrono::steady_clock::time_point started_;
  std::int64_t started_bytes_ = 0;
};

// The warning about files outside storage-profile locations: per root group a blank line,
// "Under the directory '<root>':" and the non-zero counts of input files (internal files left
// out), output directories and references.
std::string submission_warning(const job_attachments::AssetUploadGroup& group);
// The confirmation question for the group and warning (ends with "Do you wish to proceed?").
std::string submission_question(const job_attachments::AssetUploadGroup& group,
                                const std::string& warning);

// Asks before an upload; true cancels. No question when the warning is empty and `yes` is set,
// when `settings.auto_accept` is true, or when there is no input file. The default answer is yes
// without a warning and no with one. `in` and `out` default to standard input and output.
bool _decide_cancel_submission(const job_attachments::AssetUploadGroup& group, bool yes,
                               const IniConfig* config, std::istream* in = nullptr,
                               std::ostream* out = nullptr);

// A yes/no question in the terminal's usual form ("[Y/n]: " or "[y/N]: "), asked again on
// anything else; an empty answer or the end of input takes the default.
bool confirm(const std::string& question, bool default_yes, std::istream& in, std::ostream& out);

// The summary printer of the transfer commands: in JSON mode a "progress" line "100" first,
// then the summary message of the title.
void print_transfer_summary(const std::string& title,
                            const job_attachments::SummaryStatistics& summary, bool json);

// How a transfer command's body runs: inside the error handler, with the "Command executed" log
// line, silence in JSON mode and the options layer; its result is printed as for every command.
// Failures of the body end as the transfer commands report them:
//  - JSON mode: one "error" line (line breaks become ". ") and status 1; a cancellation not
//    asked for by Ctrl+C ends silently with status 1;
//  - verbose: an unexpected cancellation, an upload failure and an SDK request failure become
//    VeldraMgmtOperationError with their lead texts (status 1); a cancellation by Ctrl+C prints
//    `cancel_text` (status 0); MisconfiguredInputsError prints its text and `cancel_text`
//    (status 1); anything else is recorded and reaches the error handler (status 1).
using TransferBody = std::function<std::optional<nlohmann::ordered_json>(
    const std::shared_ptr<IniConfig>& config, CommandOptions& options)>;
int run_transfer_command(CommandContext& context, const CLI::App& command, CommandOptions& options,
                         const std::string& cancel_text, const TransferBody& body);

}  // namespace veldra::cli
