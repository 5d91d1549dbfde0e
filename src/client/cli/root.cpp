#include "client/cli/root.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <vector>

#include "client/cli/groups/groups.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"

namespace veldra::cli {
std::string command_path(const CLI::App* command) {
  std::vector<std::string> names;
  for (auto* at = command; at; at = at->get_parent()) names.push_back(at->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : " ") + *it;
  return path;
}

std::string usage_line(const CLI::App* command) {
  std::string usage = "Usage: " + command_path(command) + " [OPTIONS]";
  if (!command->get_subcommands({}).empty()) return usage + " COMMAND [ARGS]...";
  for (const auto* option : command->get_options())
    if (option->get_positional()) usage += " " + ascii_upper(option->get_name());
  return usage;
}

namespace {

// The command the user chose: the deepest one parsed.
const CLI::App* chosen_command(const CLI::App& root) {
  const CLI::App* at = &root;
  for (auto subcommands = at->get_subcommands(); !subcommands.empty();
       subcommands = at->get_subcommands())
    at = subcommands.front();
  return at;
}

std::string help_text(const CLI::App* command) {
  auto* parent = const_cast<CLI::App*>(command)->get_parent();
  return command->help(parent ? command_path(parent) : "");
}

// Usage errors go to standard error with status 2, the way scripts expect of a CLI.
int report_usage_error(const CLI::App& root, const CLI::ParseError& error) {
  const CLI::App* command = chosen_command(root);
  std::cerr << usage_line(command) << "\nTry '" << command_path(command)
            << " --help' for help.\n\nError: " << error.what() << std::endl;
  return 2;
}

// The root command's own work before any sub-command: logging and the invocation context.
CommandContext start_invocation(logging::Level level) {
  logging::configure(level, client::config::get_log_directory());
  auto log = logging::logger();
  if (level == logging::Level::DEBUG)
    log->debug("Debug logging is on");
  else
    log->info("Logging initialized");
  CommandContext context;
  context.obj["PROMPT_WHEN_COMPLETE"] = false;
  return context;
}

// A case the client library cannot go on from ends the invocation here, past the command's error
// handler: its text as one CRITICAL log line (silent in JSON mode, as every log line is there)
// and status 1.
int report_fatal_error(const CommandContext& context, const client::FatalApiClientError& error) {
  std::optional<logging::SilenceGuard> silence;
  if (context.json_output) silence.emplace();
  logging::logger()->critical(error.what());
  logging::logger()->flush();
  return 1;
}

}  // namespace

logging::Level default_log_level() {
  std::string stored = ascii_upper(client::config::get_setting("settings.log_level"));
  if (auto level = logging::parse_level(stored)) return *level;
  logging::logger()->warn(
      "Log Level '{}' not in ['ERROR', 'WARNING', 'INFO', 'DEBUG']. Defaulting to WARNING", stored);
  return logging::Level::WARNING;
}

int main_entry(int argc, char** argv, std::string_view program_name) {
  use_system_trust_store();

  CLI::App root(
      "The command-line client of Veldra Management on Nimbra: create, update, compare, list, "
      "search, validate and download versioned data assets, and administer projects, members, "
      "templates, connectors and libraries.",
      std::string(program_name));
  CommandTable table;
  std::string log_level;
  try {
    log_level = std::string(logging::level_name(default_log_level()));
  } catch (const std::exception& error) {
    // A settings file that cannot be read stops the program before any command runs.
    std::cerr << "Error: the settings file " << client::config::get_config_file_path().string()
              << " cannot be read:\n"
              << error.what() << std::endl;
    return 1;
  }

  root.set_version_flag("--version", std::string(VERSION_TEXT), "Show the version and exit.");
  root.set_help_flag("-h,--help", "Show this message and exit.");
  std::vector<std::string> levels(std::begin(logging::LEVEL_NAMES), std::end(logging::LEVEL_NAMES));
  root.add_option("--log-level", log_level, "Set the logging level.")
      ->transform(CLI::IsMember(levels, CLI::ignore_case))
      ->capture_default_str();

  // Help lists the groups in alphabetical order.
  groups::register_asset_group(root, table);
  groups::register_asset_template_group(root, table);
  groups::register_audit_group(root, table);
  groups::register_auth_group(root, table);
  groups::register_config_group(root, table);
  groups::register_connector_group(root, table);
  groups::register_library_group(root, table);
  groups::register_project_group(root, table);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* command = chosen_command(root);
    // Help for a sub-command comes after the root command's own work, which can fail.
    if (command != &root) {
      try {
        start_invocation(*logging::parse_level(log_level));
      } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
      }
    }
    std::cout << help_text(command);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& error) {
    return report_usage_error(root, error);
  }

  const CLI::App* command = chosen_command(root);
  if (command == &root) {
    std::cout << root.help();
    return 0;
  }
  CommandContext context;
  try {
    context = start_invocation(*logging::parse_level(log_level));
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
  const CommandHandler* handler = table.find(command);
  if (!handler) {
    std::cout << help_text(command);
    return 0;
  }
  try {
    return (*handler)(context);
  } catch (const client::FatalApiClientError& error) {
    return report_fatal_error(context, error);
  } catch (const client::VeldraMgmtOperationError& error) {
    std::cout << error.what() << std::endl;
    return 1;
  } catch (const std::exception& error) {
    logging::logger()->error("Unexpected error: {}", error.what());
    std::cout << error.what() << std::endl;
    return 1;
  }
}

}  // namespace veldra::cli
