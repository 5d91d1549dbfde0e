/*
 * Prints progress and prompts for the transfer commands, and runs their bodies. One shared output
 * mutex, together with open_bar_line, lets any printed line first end a progress bar that is being
 * redrawn in place. _ProgressBarCallbackManager turns progress reports either into a single
 * redrawn line on a terminal, or into a label line followed by one closing bar line.
 * _decide_cancel_submission decides whether to ask the user before uploading. run_transfer_command
 * wraps a command body: it logs, silences logging in JSON mode, applies the options, maps
 * exceptions to messages and exit statuses, and prints the result.
 */
#include "client/cli/progress.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "client/api/telemetry.hpp"
#include "client/cli/error_handler.hpp"
#include "client/cli/output.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/utils.hpp"
#include "vireo/errors.hpp"

namespace veldra::cli {
namespace {

namespace ja = job_attachments;

// The widest bar drawn. The non-redrawing close always uses this full width.
constexpr int BAR_WIDTH = 36;

// A function-local static, created on first use. It guards std::cout and std::cerr writing as well
// as open_bar_line.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Where a redrawn bar left its line unfinished (under output_mutex): the next printed line
// first ends it, so that nothing is glued to a bar.
std::ostream* open_bar_line = nullptr;

// Callers must hold output_mutex.
void end_open_bar_line_locked() {
  if (!open_bar_line) return;
  *open_bar_line << std::endl;
  open_bar_line = nullptr;
}

// The width of the terminal on standard error; 80 when it cannot be told.
int terminal_columns() {
  winsize size{};
  // Asks about standard error even when the bar is written to another stream. A width of 0 or a
  // failing call, for example when standard error is not a terminal, falls back to 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// 0:07, 12:34, 1:02:03.
std::string duration_text(double seconds) {
  // Rounds up to whole seconds and treats negatives as 0: 61.2 gives "1:02", and 3723 gives
  // "1:02:03".
  const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  const long long hours = total / 3600, minutes = total / 60 % 60, rest = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, rest);
  return fmt::format("{}:{:02}", minutes, rest);
}

// Only exactly 1 is singular; 0 takes the plural form.
std::string plural(std::int64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// The standard input ended before the question was answered.
class PromptAborted : public std::runtime_error {
 public:
  PromptAborted() : std::runtime_error("Aborted!") {}
};

// Demangles the dynamic type with the Itanium ABI, falling back to the mangled name, then keeps
// the part after the last "::". For example, a::b::Err gives "Err".
std::string type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Lines joined as sentences: a line that already ends a sentence gets a blank only.
std::string one_line(std::string text) {
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    const bool ends_sentence = at > 0 && (text[at - 1] == '.' || text[at - 1] == ':');
    text.replace(at, 1, ends_sentence ? " " : ". ");
  }
  return text;
}

}  // namespace

// std::endl flushes, so lines reach a pipe in order with the bars written to the other stream.
void print_line(const std::string& text) {
  std::lock_guard lock(output_mutex());
  end_open_bar_line_locked();
  std::cout << text << std::endl;
}

// The value is a string: a progress of 42.9 prints "42", and 130 prints "100". The return value is
// the interrupt handler's answer on whether to go on.
bool _update_progress_json(const ja::ProgressReportMetadata& report) {
  const auto percent = std::clamp(static_cast<long long>(std::floor(report.progress)), 0LL, 100LL);
  print_line(_get_json_line("progress", std::to_string(percent)));
  return SigIntHandler::instance().continue_operation();
}

// ---- Progress bar ----

std::string progress_bar_line(const std::string& label, int percent,
                              const ja::ProgressReportMetadata& report, double rate,
                              std::optional<double> seconds_left, int columns) {
  // The byte, file, rate and time-left details appear only when the report has a byte or file
  // total.
  std::string details = fmt::format("{:>3}%", percent);
  if (report.totalBytes > 0 || report.totalFiles > 0) {
    details += fmt::format("  {} / {}", ja::_human_readable_file_size(report.completedBytes),
                           ja::_human_readable_file_size(report.totalBytes));
    details += fmt::format("  {}/{} file{}", report.completedFiles, report.totalFiles,
                           report.totalFiles == 1 ? "" : "s");
    details += fmt::format(
        "  {}/s", ja::_human_readable_file_size(static_cast<std::int64_t>(std::max(rate, 0.0))));
    details +=
        "  " + (seconds_left ? duration_text(*seconds_left) : std::string("--:--")) + " left";
  }
  // label, two blanks, [bar], two blanks, details; one column spare so the cursor never wraps.
  const int room = columns - 1 - static_cast<int>(label.size() + details.size()) - 6;
  const int width = std::min(BAR_WIDTH, room);
  if (width < 10) return label + "  " + details;
  // Integer division: 50% of 36 gives 18 '#' characters.
  const int filled = std::clamp(percent, 0, 100) * width / 100;
  return label + "  [" + std::string(filled, '#') + std::string(width - filled, '-') + "]  " +
         details;
}

// The redraw default depends on whether standard error is a terminal, even when out is another
// stream. Without columns, the terminal width is read again at each draw.
_ProgressBarCallbackManager::_ProgressBarCallbackManager(int length, std::string label,
                                                         std::function<bool()> continue_operation,
                                                         std::ostream* out,
                                                         std::optional<bool> redraw,
                                                         std::optional<int> columns)
    : length_(length),
      label_(std::move(label)),
      continue_operation_(std::move(continue_operation)),
      out_(out ? out : &std::cerr),
      redraw_(redraw.value_or(::isatty(STDERR_FILENO) == 1)),
      columns_(columns) {
  // An empty function falls back to the process-wide interrupt handler.
  if (!continue_operation_)
    continue_operation_ = [] { return SigIntHandler::instance().continue_operation(); };
}

_ProgressBarCallbackManager::State _ProgressBarCallbackManager::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int _ProgressBarCallbackManager::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// The percentage comes from position_ against length_, and a length of 0 shows 100. Time left is 0
// once the completed bytes reach the total; with no known rate it is absent and shows "--:--". The
// caller holds both mutex_ and output_mutex.
void _ProgressBarCallbackManager::draw_locked(const ja::ProgressReportMetadata& report) {
  const int percent = length_ > 0 ? position_ * 100 / length_ : 100;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const auto done = static_cast<double>(report.completedBytes - started_bytes_);
  // Below a second the average says little: the engine's own rate stands in.
  const double rate = elapsed >= 1.0 && done > 0 ? done / elapsed : report.transferRate;
  std::optional<double> left;
  if (report.completedBytes >= report.totalBytes)
    left = 0.0;
  else if (rate > 0)
    left = static_cast<double>(report.totalBytes - report.completedBytes) / rate;
  // "\x1b[K" clears what a longer earlier line left to the right.
  *out_ << "\r"
        << progress_bar_line(label_, percent, report, rate, left,
                             columns_.value_or(terminal_columns()))
        << "\x1b[K" << std::flush;
  // The next print_line or bar close ends this unfinished line.
  open_bar_line = out_;
}

// After this, callback ignores every report. The non-redrawing form prints the final bar on its
// own line: position 50 of length 100 gives 18 '#' characters and " 50%".
void _ProgressBarCallbackManager::close_locked(const ja::ProgressReportMetadata& report) {
  state_ = BAR_CLOSED;
  if (redraw_) {
    draw_locked(report);
    end_open_bar_line_locked();
    return;
  }
  // The label went out with the first report; the end is the bar and its percentage.
  const int filled = length_ > 0 ? position_ * BAR_WIDTH / length_ : BAR_WIDTH;
  const int percent = length_ > 0 ? position_ * 100 / length_ : 100;
  *out_ << "  [" << std::string(filled, '#') << std::string(BAR_WIDTH - filled, '-') << "]  "
        << fmt::format("{:>3}%", percent) << std::endl;
}

// The continue check runs before any lock is taken. The locks are always taken in the order
// mutex_, then output_mutex. The first report fixes the start time and byte count for the rate,
// and without redraw it prints the label line. position_ only rises: floor(progress) is capped at
// length_, so 99.7 gives 99, and a lower report leaves the bar where it is.
bool _ProgressBarCallbackManager::callback(const ja::ProgressReportMetadata& report) {
  const bool go_on = continue_operation_();
  std::lock_guard lock(mutex_);
  std::lock_guard output(output_mutex());
  if (state_ == BAR_CLOSED) return go_on;
  if (state_ == BAR_NOT_CREATED) {
    state_ = BAR_CREATED;
    started_ = std::chrono::steady_clock::now();
    started_bytes_ = report.completedBytes;
    if (!redraw_) {
      end_open_bar_line_locked();
      *out_ << label_ << std::endl;
    }
  }
  long long total = static_cast<long long>(std::floor(report.progress));
  if (total > length_) total = length_;
  if (total > position_) position_ = static_cast<int>(total);
  // Every file done ends the phase even when the bytes fall short of 100 (a file that shrank
  // while it was read, say): the bar ends on its own line before the summary comes.
  const bool all_files = report.totalFiles > 0 && report.completedFiles >= report.totalFiles;
  // An operation that should stop also closes the bar, so nothing is drawn after the interrupt.
  if (total == length_ || all_files || !go_on) {
    close_locked(report);
  } else if (redraw_) {
    draw_locked(report);
  }
  return go_on;
}

// ---- Confirmation ----

std::string submission_warning(const ja::AssetUploadGroup& group) {
  // Roots with a file_system_location_name are skipped, and internal paths do not count as inputs.
  // A listed root whose counts are all zero shows only its heading. Examples: "1 input file", "3
  // output directories".
  std::string warning;
  for (const auto& root : group.asset_groups) {
    if (root.file_system_location_name) continue;
    warning += fmt::format("\n\nUnder the directory '{}':", root.root_path);
    std::int64_t inputs = 0;
    for (const auto& input : root.inputs)
      if (!ja::_is_internal_path(input)) ++inputs;
    const auto outputs = static_cast<std::int64_t>(root.outputs.size());
    const auto references = static_cast<std::int64_t>(root.references.size());
    if (inputs > 0) warning += fmt::format("\n\t{} input file{}", inputs, plural(inputs, "", "s"));
    if (outputs > 0)
      warning += fmt::format("\n\t{} output director{}", outputs, plural(outputs, "y", "ies"));
    if (references > 0)
      warning += fmt::format("\n\t{} referenced file{} and/or director{}", references,
                             plural(references, "", "s"), plural(references, "y", "ies"));
  }
  return warning;
}

std::string submission_question(const ja::AssetUploadGroup& group, const std::string& warning) {
  std::string question = fmt::format(
      "Asset submission contains {} input files totaling {}.  All input files will be uploaded "
      "to Cask if they are not already present in the assets bucket.",
      group.total_input_files, ja::_human_readable_file_size(group.total_input_bytes));
  if (!warning.empty())
    question +=
        "\n\nFiles were specified outside of the configured storage profile location(s).  Please "
        "confirm that you intend to submit a job that uses files from the following "
        "directories:" +
        warning +
        "\n\nTo permanently remove this warning you must only use files located within a "
        "storage profile location.";
  return question + "\n\nDo you wish to proceed?";
}

// Asks until a valid answer comes. Matching is on ascii_lower of the whole line, and an empty line
// takes the default. End of input ends the prompt line and throws PromptAborted, which
// run_transfer_command turns into "Aborted!" and status 1.
bool confirm(const std::string& question, bool default_yes, std::istream& in, std::ostream& out) {
  for (;;) {
    out << question << (default_yes ? " [Y/n]: " : " [y/N]: ") << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) {
      out << std::endl;
      throw PromptAborted();
    }
    const std::string word = ascii_lower(answer);
    if (word.empty()) return default_yes;
    if (word == "y" || word == "yes") return true;
    if (word == "n" || word == "no") return false;
    out << "Error: invalid input" << std::endl;
  }
}

// Returns true to cancel. --yes skips the question only when there is no warning, while the
// auto_accept setting or zero input files always skip it. The default answer is yes only without a
// warning. output_mutex stays held while waiting, so progress output pauses until the answer.
bool _decide_cancel_submission(const ja::AssetUploadGroup& group, bool yes, const IniConfig* config,
                               std::istream* in, std::ostream* out) {
  const std::string warning = submission_warning(group);
  if ((warning.empty() && yes) ||
      client::config::str2bool(client::config::get_setting("settings.auto_accept", config)) ||
      group.total_input_files == 0)
    return false;
  std::lock_guard lock(output_mutex());
  end_open_bar_line_locked();
  return !confirm(submission_question(group, warning), warning.empty(), in ? *in : std::cin,
                  out ? *out : std::cout);
}

void print_transfer_summary(const std::string& title, const ja::SummaryStatistics& summary,
                            bool json) {
  // In JSON mode a final progress of 100 always comes before the summary line.
  if (json) print_line(_get_json_line("progress", "100"));
  print_line(_get_summary_message(title, &summary, json));
}

// ---- Running a transfer command ----

int run_transfer_command(CommandContext& context, const CLI::App& command, CommandOptions& options,
                         const std::string& cancel_text, const TransferBody& body) {
  // The JSON flag is stored in the context, so the surrounding error handler can report failures
  // in the same mode.
  return run_with_error_handler(context, [&]() -> int {
    logging::logger()->info("Command executed: {} with parameters: {}", command_path(&command),
                            to_message_json(command_parameters(command)));
    const bool json = options.json();
    std::optional<logging::SilenceGuard> silence;
    if (json) silence.emplace();
    context.json_output = json;

    // JSON mode gets an "error" line and status 1. Verbose mode gets the usage line, the help hint
    // and the error on standard error, with status 2.
    auto report_usage_error = [&](const UsageError& error) {
      if (json) {
        print_line(_get_json_line("error", error.what()));
        return 1;
      }
      std::cerr << usage_line(&command) << "\nTry '" << command_path(&command)
                << " --help' for help.\n\nError: " << error.what() << std::endl;
      return 2;
    };
    std::shared_ptr<IniConfig> configuration;
    try {
      std::set<std::string> required;
      // The project id is required only for command sets that need one. When it is not given, it
      // is read from the configuration that the options were just applied to.
      if (options.requires_project) required.insert("project_id");
      configuration = _apply_cli_options_to_config(nullptr, required, options);
      if (options.requires_project && !options.project_id)
        options.project_id =
            client::config::get_setting("defaults.project_id", configuration.get());
    } catch (const UsageError& error) {
      return report_usage_error(error);
    }

    std::optional<nlohmann::ordered_json> result;
    try {
      result = body(configuration, options);
    } catch (const UsageError& error) {
      // Option combinations the body refuses before it makes any request.
      return report_usage_error(error);
    } catch (const client::FatalApiClientError&) {
      // Rethrown ahead of the generic clause, so the error handler sees it unchanged.
      throw;
    } catch (const PromptAborted& error) {
      std::cerr << error.what() << std::endl;
      return 1;
    } catch (const ja::AssetSyncCancelledError& error) {
      // A cancel counts as the user's stop only when the interrupt handler says to stop. In JSON
      // mode a cancel without an interrupt returns 1 with no line.
      const bool interrupted = !SigIntHandler::instance().continue_operation();
      const std::string step = error.next_step.empty() ? "" : "\n" + error.next_step;
      if (json) {
        if (interrupted) print_line(_get_json_line("error", one_line(error.what() + step)));
        return 1;
      }
      if (!interrupted)
        throw client::VeldraMgmtOperationError(
            fmt::format("Job submission unexpectedly canceled:\n{}{}", error.what(), step));
      // Stopped by the user: the cancel text, what is left to do, and a status that tells
      // scripts the command did not finish.
      print_line(cancel_text + step);
      return 1;
    } catch (const ja::AssetSyncPausedOrCancelledError& error) {
      // An expected end (a pause or cancel asked at the service): its message and the next step,
      // without a trace.
      logging::logger()->info("The upload stopped: {}", error.what());
      const std::string text =
          error.next_step.empty() ? error.what() : error.what() + ("\n" + error.next_step);
      print_line(json ? _get_json_line("error", one_line(text)) : text);
      return 1;
    } catch (const std::exception& error) {
      if (json) {
        print_line(_get_json_line("error", one_line(error.what())));
        return 1;
      }
      if (dynamic_cast<const ja::AssetSyncError*>(&error))
        throw client::VeldraMgmtOperationError(
            fmt::format("Failed to upload assets:\n{}", error.what()));
      if (dynamic_cast<const vireo::RequestError*>(&error))
        throw client::VeldraMgmtOperationError(
            fmt::format("Failed to submit the asset to Veldra Management:\n{}", error.what()));
      if (dynamic_cast<const ja::MisconfiguredInputsError*>(&error)) {
        print_line(error.what());
        print_line(cancel_text);
        return 1;
      }
      client::api::get_library_telemetry_client().record_error(
          client::api::Json{{"exception_scope", "on_submit"}, {"exception_type", type_name(error)}},
          type_name(error));
      throw;
    }

    // Null, {} and [] print nothing, and the status is still 0.
    if (result && !result->is_null() && !(result->is_structured() && result->empty())) {
      std::lock_guard lock(output_mutex());
      end_open_bar_line_locked();
      if (json)
        std::cout << to_message_json(*result) << std::endl;
      else
        std::cout << _cli_object_repr(*result) << std::flush;
    }
    return 0;
  });
}

}  // namespace veldra::cli
