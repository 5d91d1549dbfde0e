#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/cli/root.hpp"
#include "common/ini.hpp"

namespace veldra::cli {

// The values of the shared option sets of one command.
struct CommandOptions {
  std::optional<std::string> profile;
  bool yes = false;
  std::optional<std::string> output;  // "VERBOSE" or "JSON"
  std::optional<std::string> project_id;
  std::optional<std::string> conflict_resolution;
  // Asset validation set.
  std::string asset_name;
  std::optional<std::string> asset_metadata_file;
  std::optional<std::string> asset_metadata_json;
  std::optional<std::string> template_id;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  // Asset search set.
  std::optional<std::string> operator_;
  std::optional<std::string> natural_language_prompt;
  std::optional<std::string> pattern;
  std::vector<std::vector<std::string>> filters;
  std::optional<int> item_offset;
  std::optional<int> page_size;
  std::optional<std::string> sort;
  std::optional<bool> sort_descending;

  bool requires_project = false;
  bool json() const { return output && *output == "JSON"; }
};

// The sets a command can carry. PROFILE: --profile alone; STANDARD: --yes and --output;
// BASE: both; ASSET: BASE plus --project-id (a project is required); DOWNLOAD: STANDARD plus
// --conflict-resolution, --project-id and --profile (a project is required).
enum class OptionSet { PROFILE, STANDARD, BASE, ASSET, DOWNLOAD, VALIDATION, SEARCH };

void add_option_set(CLI::App& command, OptionSet set, CommandOptions& options);

// A usage error found after parsing (a missing project id): status 2 with the usage text in
// verbose mode, an "error" line and status 1 in JSON mode.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies --profile, --project-id, --yes, --output and --conflict-resolution to the process-wide
// configuration in memory (nothing is saved). Returns `config` unchanged when no option has a
// value. A required project id that ends up empty raises UsageError.
std::shared_ptr<IniConfig> _apply_cli_options_to_config(std::shared_ptr<IniConfig> config,
                                                        const std::set<std::string>& required,
                                                        const CommandOptions& options);

// What a command body returns: the value to print, or nothing.
using CommandBody = std::function<std::optional<nlohmann::ordered_json>(
    const std::shared_ptr<IniConfig>& config, CommandOptions& options)>;

// Runs a command inside its layers: the error handler, the standard input/output layer (the
// "Command executed" log line, silence in JSON mode, printing the result as YAML or one JSON
// line, an "error" line in JSON mode) and the options layer.
int run_command(CommandContext& context, const CLI::App& command, CommandOptions& options,
                const CommandBody& body);

// {"parameter": value} for every option and argument of `command` (absent as null, flags as
// booleans, repeatable options as arrays).
nlohmann::ordered_json command_parameters(const CLI::App& command);

}  // namespace veldra::cli
