// `asset download`: the files of an asset (or of one of its versions) into a directory, with the
// question about files that are already there.
#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/api/asset_lifecycle.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/telemetry.hpp"
#include "client/cli/groups/asset_ids.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/reporting.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/models.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;
using Result = std::optional<OrderedJson>;

// Used only in JSON mode with no terminal on standard input; it names the options that settle the
// question without asking.
constexpr const char* NO_TERMINAL =
    "Files to download already exist and no terminal is attached to ask what to do with them: "
    "choose with --conflict-resolution (SKIP, OVERWRITE or CREATE_COPY), or pass --yes to keep "
    "both copies.";

// Asks which resolution to use when files to download are already there; nothing cancels. In
// JSON mode standard output carries JSON lines only: the question goes to standard error, and
// with no terminal to answer it the command fails at once, naming the options that answer it.
std::optional<ja::FileConflictResolution> ask_conflict_choice(
    const std::vector<std::string>& conflicting, bool json) {
  // isatty returns 1 only for a terminal. Outside JSON mode a missing terminal still asks, and end
  // of input then aborts below.
  if (json && ::isatty(STDIN_FILENO) != 1) throw client::VeldraMgmtOperationError(NO_TERMINAL);
  // In JSON mode the question and every reply go to standard error, keeping standard output for
  // JSON lines.
  std::ostream& out = json ? std::cerr : std::cout;
  out << _get_conflict_resolution_selection_message(conflicting) << std::endl;
  while (true) {
    out << "> Please enter your choice (1, 2, 3, or n to cancel the download) [3]: " << std::flush;
    std::string answer;
    // End of input or a read error aborts instead of repeating the prompt forever.
    if (!std::getline(std::cin, answer)) {
      out << std::endl;
      throw client::VeldraMgmtOperationError("Aborted!");
    }
    auto first = answer.find_first_not_of(" \t\r");
    auto last = answer.find_last_not_of(" \t\r");
    // Trims spaces, tabs and carriage returns at both ends, so " 2\r" becomes "2"; an all-blank
    // line becomes empty.
    answer = first == std::string::npos ? "" : answer.substr(first, last - first + 1);
    // An empty answer takes the default shown in brackets.
    if (answer.empty()) answer = "3";
    if (answer == "n") {
      out << "Download canceled." << std::endl;
      return std::nullopt;
    }
    if (answer == "1" || answer == "2" || answer == "3")
      return ja::file_conflict_resolution_from_number(answer[0] - '0');
    // Any other answer, such as "4" or "yes", prints this and loops to ask again.
    out << "Error: '" << answer << "' is not one of '1', '2', '3', 'n'." << std::endl;
  }
}

// The failure's type without its namespaces ("AssetSyncError").
std::string exception_type_name(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(error).name();
  std::free(demangled);
  auto colon = name.rfind("::");
  // rfind finds the last "::", so "a::b::AssetSyncError" yields "AssetSyncError"; a name with no
  // namespace comes back whole.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void record_download_error(const std::string& type, const IniConfig* config) {
  try {
    // Records the failure's type under the scope on_download.
    api::get_library_telemetry_client(config).record_error(
        OrderedJson{{"exception_scope", "on_download"}}, type);
  } catch (const std::exception&) {
    // Telemetry never changes how a command ends.
  }
}

}  // namespace

// Decides in this order: a configured resolution wins, then auto-accept, then CREATE_COPY when no
// file conflicts, and only then the question; nullopt means the user answered n.
std::optional<ja::FileConflictResolution> _handle_conflict_resolution(
    const std::string& conflict_resolution, bool auto_accept,
    const std::map<std::string, std::vector<std::string>>& files_by_root, bool json) {
  // NOT_SELECTED means no resolution was chosen; any other value must be a name the library knows,
  // or the command fails naming it.
  if (conflict_resolution != "NOT_SELECTED") {
    auto named = ja::file_conflict_resolution_from_name(conflict_resolution);
    if (!named)
      throw client::VeldraMgmtOperationError(
          fmt::format("Unknown choice for file conflict resolution: {}", conflict_resolution));
    return named;
  }
  // Auto-accept skips the conflict scan altogether.
  if (auto_accept) return ja::FileConflictResolution::CREATE_COPY;
  const auto conflicting = _get_conflicting_filenames(files_by_root);
  // No file is already there, so there is nothing to ask.
  if (conflicting.empty()) return ja::FileConflictResolution::CREATE_COPY;
  return ask_conflict_choice(conflicting, json);
}

void register_asset_download_command(CLI::App& asset, CommandTable& table) {
  // Adds the destination, the two flags and the positional paths to the asset and version ids.
  struct DownloadValues : AssetIdValues {
    std::optional<std::string> destination;
    bool retry = false, include_hidden_files = false;
    std::vector<std::string> paths;
  };
  add_command<DownloadValues>(
      asset, table, "download", "Download the files of an asset (or of one of its versions).",
      OptionSet::DOWNLOAD,
      [](CLI::App& command, DownloadValues& values) {
        add_asset_id(command, values, "The Veldra Management Asset to obtain.",
                     "The version of the asset to download from");
        command.add_option("--destination", values.destination, "The directory to download to.");
        command.footer(
            "Example: veldra-mgmt asset download --asset-id ASSET_ID --destination "
            "\"$PWD/restored\" --conflict-resolution SKIP");
        command.add_flag("--retry", values.retry,
                         "Retry the download by skipping previously downloaded files");
        command.add_flag("--include-hidden-files", values.include_hidden_files,
                         "Download all files including Veldra Management hidden files.");
        // Positional arguments, passed to the download as its content list.
        command.add_option("paths", values.paths);
      },
      [](DownloadValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) -> Result {
        const IniConfig* config = configuration.get();
        const bool json = options.json();
        std::string conflict = client::config::get_setting("settings.conflict_resolution", config);
        // Resolution and auto-accept both come from the configuration's settings, not from options
        // of this command.
        const bool auto_accept =
            client::config::str2bool(client::config::get_setting("settings.auto_accept", config));
        const std::string destination =
            values.destination.value_or(std::filesystem::current_path().string());
        // --retry replaces whatever resolution the settings give with SKIP.
        if (values.retry) conflict = "SKIP";
        // Built in both modes but fed only outside JSON mode.
        _ProgressBarCallbackManager bar(100, "Downloading Asset Contents");
        // In JSON mode the first line is a "title" line carrying the asset id.
        if (json)
          std::cout << _get_json_line("title", values.asset_id) << std::endl;
        else
          std::cout << "Downloading files from Asset " << values.asset_id << std::endl;
        std::optional<ja::DownloadSummaryStatistics> summary;
        try {
          // Designated initializers must name the members in their declared order, so this list
          // follows the options struct.
          summary = api::download(
              values.asset_id, destination, options.project_id,
              {.version_id = values.version_id,
               .file_summary_callback =
                   [](const api::PathsByRoot& paths, bool as_json) {
                     std::cout << _get_summary_of_files_to_download_message(paths, as_json)
                               << std::endl;
                   },
               .progress_callback =
                   [json, &bar](const ja::ProgressReportMetadata& metadata) {
                     // Each report goes to one writer only: JSON lines in JSON mode, the bar
                     // otherwise; its return value goes back to the download.
                     return json ? _update_progress_json(metadata) : bar.callback(metadata);
                   },
               .conflict_resolution = conflict,
               .conflict_callback =
                   [json](const std::string& resolution, bool accept,
                          const api::PathsByRoot& files) {
                     // json is captured so that the question goes to standard error in JSON mode.
                     return _handle_conflict_resolution(resolution, accept, files, json);
                   },
               .content = values.paths,
               .auto_accept = auto_accept,
               .json = json,
               .include_hidden_files = values.include_hidden_files,
               .config = config});
        } catch (const ja::AssetSyncInsufficientStorage& error) {
          // In JSON mode this failure prints its own "error" line; in plain mode it is recorded to
          // telemetry instead. Both rethrow.
          if (json)
            std::cout << _get_json_line("error", error.what()) << std::endl;
          else
            record_download_error("AssetSyncInsufficientStorage", config);
          throw;
        } catch (const client::FatalApiClientError&) {
          // Rethrown before the generic clause, so fatal client errors are never recorded as
          // download errors.
          throw;
        } catch (const std::exception& error) {
          // Telemetry only outside JSON mode; the failure is rethrown unchanged either way.
          if (!json) record_download_error(exception_type_name(error), config);
          throw;
        }
        // An empty summary is passed as a null pointer for the message function to handle.
        std::cout << _get_download_summary_message(summary ? &*summary : nullptr, json)
                  << std::endl;
        // Returns nothing: all output has been written above.
        return std::nullopt;
      });
}

}  // namespace veldra::cli::groups
