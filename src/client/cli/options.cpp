/*
 * Defines the option sets commands share, folds parsed option values into the configuration,
 * records the parameters for the command log, and runs a command body inside the shared error
 * handling. add_option_set binds options into a CommandOptions the caller keeps alive; run_command
 * then logs the command through command_parameters, silences logging in JSON mode, applies the
 * options with _apply_cli_options_to_config, fills in the default project ID and runs the body. A
 * non-empty result prints as one JSON line or as text; an error becomes a JSON error line with
 * status 1, a usage message with status 2, or passes on to run_with_error_handler.
 */
#include "client/cli/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "client/cli/error_handler.hpp"
#include "client/cli/output.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"

namespace veldra::cli {
namespace {

namespace config = client::config;

constexpr const char* OUTPUT_HELP =
    "Specifies the output format of the messages printed to stdout.\n"
    "VERBOSE: Displays messages in a human-readable text format.\n"
    "JSON: Displays messages in JSON line format, so that the info can be easily parsed/consumed "
    "by custom scripts.";

constexpr const char* CONFLICT_HELP =
    "The resolution method to use when a file already exists.Please choose one from the following "
    "options. If it is not provided, it defaults to CREATE_COPY:\n"
    "[1] SKIP: Do not download these files\n"
    "[2] OVERWRITE: Download these files and overwrite existing files\n"
    "[3] CREATE_COPY: Download the file with a new name, appending '(1)' to the end";

// Joins the names with ", ": {"filters", "pattern"} gives "Option is mutually exclusive with
// filters, pattern."
std::string exclusion_sentence(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return "Option is mutually exclusive with " + joined + ".";
}

void add_profile(CLI::App& command, CommandOptions& options) {
  command.add_option("--profile", options.profile, "The Nimbra profile to use.");
}

void add_standard(CLI::App& command, CommandOptions& options) {
  command.add_flag("--yes", options.yes, "Skip any confirmation prompts");
  // Accepted in any case; as a transform, IsMember stores the listed spelling, so "json" is kept
  // as "JSON", which options.json() can then compare.
  command.add_option("--output", options.output, OUTPUT_HELP)
      ->transform(CLI::IsMember({"VERBOSE", "JSON"}, CLI::ignore_case));
}

void add_project(CLI::App& command, CommandOptions& options) {
  command.add_option("--project-id", options.project_id, "The Project for this asset.");
  // Adding the option is also what marks the command as needing a project, which run_command and
  // _apply_cli_options_to_config enforce.
  options.requires_project = true;
}

// The names become keys in the logged parameters: --file becomes "files", --directory
// "directories", and any other option its single name with dashes turned into underscores, so
// --asset-metadata-file becomes "asset_metadata_file".
std::string parameter_name(const CLI::Option* option) {
  // The repeatable paths are collected under plural names.
  if (option->check_lname("file")) return "files";
  if (option->check_lname("directory")) return "directories";
  std::string name = option->get_single_name();
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace

// Options are added in the order listed for each set, which is also the order the help shows them
// in; the caller must keep the command and options alive as long as the command tree.
void add_option_set(CLI::App& command, OptionSet set, CommandOptions& options) {
  switch (set) {
    case OptionSet::PROFILE:
      add_profile(command, options);
      return;
    case OptionSet::STANDARD:
      add_standard(command, options);
      return;
    case OptionSet::BASE:
      add_profile(command, options);
      add_standard(command, options);
      return;
    // ASSET is the BASE set plus --project-id, which also sets requires_project.
    case OptionSet::ASSET:
      add_project(command, options);
      add_profile(command, options);
      add_standard(command, options);
      return;
    // DOWNLOAD carries the same options as ASSET plus --conflict-resolution, added in a different
    // order.
    case OptionSet::DOWNLOAD:
      add_standard(command, options);
      command.add_option("--conflict-resolution", options.conflict_resolution, CONFLICT_HELP)
          ->transform(CLI::IsMember({"SKIP", "OVERWRITE", "CREATE_COPY"}, CLI::ignore_case));
      add_project(command, options);
      add_profile(command, options);
      return;
    // VALIDATION adds no profile or standard options, so a command using it must add those with
    // another set; only --asset-name is required.
    case OptionSet::VALIDATION:
      command.add_option("--asset-name", options.asset_name, "The name of the asset.")->required();
      command.add_option("--asset-metadata-file", options.asset_metadata_file,
                         "File path of asset level metadata.");
      command.add_option("--asset-metadata-json", options.asset_metadata_json,
                         "Asset level metadata in json format.");
      command.add_option("--template-id", options.template_id,
                         "The ID of the template the asset should conform to.");
      command.add_option("--file", options.files, "File to validate within the asset.");
      command.add_option("--directory", options.directories,
                         "Directory to validate within the asset.");
      return;
    case OptionSet::SEARCH: {
      add_profile(command, options);
      add_standard(command, options);
      command
          .add_option(
              "--operator", options.operator_,
              "Specify the logic operator. Supported operators are 'or' and 'and'. These work with "
              "--fiters. The same logical operator is applied on all the filters.")
          ->transform(CLI::IsMember({"and", "or"}, CLI::ignore_case));
      command.add_option(
          "--natural-language-prompt", options.natural_language_prompt,
          "Specify Natural language query. ex: Find assets that were created last week." +
              exclusion_sentence({"filters", "pattern"}));
      command.add_option("--pattern", options.pattern,
                         "The pattern string to search. ex: --pattern 'search string'. Regex based "
                         "search patterns "
                         "are also supported." +
                             exclusion_sentence({"natural-language-prompt"}));
      // Each occurrence takes exactly three values, FIELD OP VALUE, and allow_extra_args(false)
      // keeps a fourth word from joining it.
      command
          .add_option("--filters", options.filters,
                      "The filters to search. The filters should be specific in the following "
                      "format, 'field to "
                      "search for' 'conditional operator' 'value'  ex: --filters createdBy eq "
                      "user1. Multiple "
                      "filters can be added. 'OR' condition is applied when multiple filters are "
                      "specified." +
                          exclusion_sentence({"natural-language-prompt"}))
          ->expected(3)
          ->allow_extra_args(false);
      command.add_option("--item-offset", options.item_offset,
                         "The starting offset of the search results.");
      command.add_option("--page-size", options.page_size,
                         "Specify the number of results to return.");
      command.add_option("--sort", options.sort, "Property to search the results based one.");
      command.add_option("--sort-descending", options.sort_descending,
                         "Whether to sort the results in descending order.");
      // Only the natural-language prompt checks its exclusions; --pattern with --filters is fine.
      command.parse_complete_callback([&command, &options] {
        // Without a prompt nothing is checked, so --pattern and --filters may be given together.
        if (!options.natural_language_prompt) return;
        for (const char* other : {"filters", "pattern"})
          if (command.count("--" + std::string(other)) > 0)
            throw CLI::ValidationError(
                fmt::format("natural_language_prompt' is mutually exclusive with {}.", other));
      });
      return;
    }
  }
}

// A null configuration is read from the configuration file first; the options are then written
// into it, and the same object is returned for the command to use.
std::shared_ptr<IniConfig> _apply_cli_options_to_config(std::shared_ptr<IniConfig> configuration,
                                                        const std::set<std::string>& required,
                                                        const CommandOptions& options) {
  // Flags are values too (false included), so a command with the standard set always gets here.
  if (!configuration) configuration = config::read_config();
  auto apply = [&](const char* setting, const std::optional<std::string>& value) {
    // Unset and empty values are both skipped, so "--profile ''" leaves the configured profile in
    // place.
    if (value && !value->empty()) config::set_setting(setting, *value, configuration.get());
  };
  apply("defaults.nimbra_profile_name", options.profile);
  apply("defaults.project_id", options.project_id);
  // Only --yes writes; without it the auto_accept value already in the configuration stays
  // unchanged.
  if (options.yes) config::set_setting("settings.auto_accept", "true", configuration.get());
  apply("settings.output", options.output);
  apply("settings.conflict_resolution", options.conflict_resolution);
  // When a project is required and neither --project-id nor a configured default supplies one,
  // this UsageError ends the command; run_command turns it into a usage message with status 2 in
  // verbose mode.
  if (required.count("project_id") &&
      config::get_setting("defaults.project_id", configuration.get()).empty())
    throw UsageError("Missing '--project-id' or configuration to derive it");
  return configuration;
}

namespace {

// One value as the command receives it: integers, numbers and booleans as such, the rest as text.
nlohmann::ordered_json typed_value(const CLI::Option* option, const std::string& text) {
  // The type name prefix picks the conversion: "INT" to long long, "UINT" to unsigned long long,
  // "FLOAT" to double, "BOOLEAN" to bool.
  const std::string type = option->get_type_name();
  if (type.starts_with("INT")) {
    long long value = 0;
    if (CLI::detail::lexical_cast(text, value)) return value;
  } else if (type.starts_with("UINT")) {
    unsigned long long value = 0;
    if (CLI::detail::lexical_cast(text, value)) return value;
  } else if (type.starts_with("FLOAT")) {
    double value = 0;
    if (CLI::detail::lexical_cast(text, value)) return value;
  } else if (type.starts_with("BOOLEAN")) {
    bool value = false;
    if (CLI::detail::lexical_cast(text, value)) return value;
  }
  // Any other type, or text that fails its conversion, stays a string.
  return text;
}

}  // namespace

// Builds the parameter object written to the log: one key per option except the help options,
// keyed by parameter_name.
nlohmann::ordered_json command_parameters(const CLI::App& command) {
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  for (const CLI::Option* option : command.get_options()) {
    if (option == command.get_help_ptr() || option == command.get_help_all_ptr()) continue;
    std::string name = parameter_name(option);
    const auto& results = option->results();
    // A flag is recorded as true or false according to whether it appeared, never as null.
    if (option->get_expected_max() == 0) {  // a flag
      parameters[name] = option->count() > 0;
    } else if (option->get_type_size_max() > 1) {
      // Several values per occurrence (--filters FIELD OP VALUE): one array per occurrence;
      // the framework separates occurrences with an empty item.
      nlohmann::ordered_json groups = nlohmann::ordered_json::array();
      nlohmann::ordered_json group = nlohmann::ordered_json::array();
      // With "--filters a eq x --filters b ne y" the results read a, eq, x, "", b, ne, y, which
      // gives [["a","eq","x"],["b","ne","y"]]; the check at the end keeps a last occurrence that
      // no empty item follows.
      for (const auto& item : results) {
        if (item.empty()) {
          if (!group.empty())
            groups.push_back(std::exchange(group, nlohmann::ordered_json::array()));
          continue;
        }
        group.push_back(typed_value(option, item));
      }
      if (!group.empty()) groups.push_back(std::move(group));
      parameters[name] = std::move(groups);
    } else if (option->get_items_expected_max() > 1) {  // repeatable
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const auto& item : results) items.push_back(typed_value(option, item));
      parameters[name] = std::move(items);
    } else if (results.empty()) {
      parameters[name] = nullptr;
    } else {
      // When a single-valued option was given several times, only the last value is recorded.
      parameters[name] = typed_value(option, results.back());
    }
  }
  return parameters;
}

int run_command(CommandContext& context, const CLI::App& command, CommandOptions& options,
                const CommandBody& body) {
  // The lambda's int is the command's exit status; exceptions rethrown below are left to
  // run_with_error_handler.
  return run_with_error_handler(context, [&]() -> int {
    logging::logger()->info("Command executed: {} with parameters: {}", command_path(&command),
                            to_message_json(command_parameters(command)));
    std::optional<logging::SilenceGuard> silence;
    if (options.json()) silence.emplace();
    context.json_output = options.json();
    try {
      std::set<std::string> required;
      // Only ASSET and DOWNLOAD commands require a project, through add_project.
      if (options.requires_project) required.insert("project_id");
      auto configuration = _apply_cli_options_to_config(nullptr, required, options);
      // When --project-id was omitted the default from the configuration fills it, and
      // _apply_cli_options_to_config has already made sure that default is not empty.
      if (options.requires_project && !options.project_id)
        options.project_id = config::get_setting("defaults.project_id", configuration.get());
      auto result = body(configuration, options);
      // null, {} and [] print nothing, while any other value, a string or a number included,
      // prints as one JSON line or as text.
      if (result && !result->is_null() && !(result->is_structured() && result->empty())) {
        if (options.json())
          std::cout << to_message_json(*result) << std::endl;
        else
          std::cout << _cli_object_repr(*result) << std::flush;
      }
      return 0;
    } catch (const client::FatalApiClientError&) {
      throw;
    } catch (const std::exception& error) {
      // In JSON mode every other error, a usage error included, becomes one error line with status
      // 1.
      if (options.json()) {
        std::cout << _get_json_line("error", error.what()) << std::endl;
        return 1;
      }
      // In verbose mode a usage error prints the usage line, a help hint and the message to stderr
      // and ends with status 2.
      if (dynamic_cast<const UsageError*>(&error)) {
        std::cerr << usage_line(&command) << "\nTry '" << command_path(&command)
                  << " --help' for help.\n\nError: " << error.what() << std::endl;
        return 2;
      }
      // Any other error in verbose mode goes on to run_with_error_handler.
      throw;
    }
  });
}

}  // namespace veldra::cli
