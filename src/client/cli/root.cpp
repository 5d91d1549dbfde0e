#include "client/cli/root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/cli/command_tree.hpp"
#include "client/cli/completion.hpp"
#include "client/cli/error_handler.hpp"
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
  // A word where a sub-command belongs that names none: the closest names, if any is close.
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    for (const auto& word : command->remaining()) {
      if (word.empty() || word[0] == '-') continue;
      if (auto hint = did_you_mean(*command, word); !hint.empty()) std::cerr << hint << std::endl;
      break;
    }
  }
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

namespace {

constexpr std::string_view COMPLETION = "completion";

// The commands of the root, in the order help lists them. Each group is named as its register
// function names it (build_command_tree checks that they agree).
struct RootCommand {
  std::string_view name;
  CLI::App* (*add)(CLI::App&, CommandTable&);
};
constexpr RootCommand ROOT_COMMANDS[] = {
    {"asset", groups::register_asset_group},
    {"asset-template", groups::register_asset_template_group},
    {"audit", groups::register_audit_group},
    {"auth", groups::register_auth_group},
    {COMPLETION, nullptr},
    {"config", groups::register_config_group},
    {"connector", groups::register_connector_group},
    {"library", groups::register_library_group},
    {"project", groups::register_project_group},
};

bool names_group(std::string_view word) {
  return word != COMPLETION && std::any_of(std::begin(ROOT_COMMANDS), std::end(ROOT_COMMANDS),
                                           [&](const RootCommand& c) { return c.name == word; });
}

void add_completion_command(CommandTree& tree) {
  tree.completion = tree.root.add_subcommand(
      std::string(COMPLETION),
      "Print the shell completion script for bash, zsh or fish. Load it with: source <(" +
          tree.root.get_name() + " completion bash)");
  std::vector<std::string> shells(std::begin(COMPLETION_SHELLS), std::end(COMPLETION_SHELLS));
  tree.completion->add_option("shell", tree.shell, "The shell: bash, zsh or fish.")
      ->required()
      ->check(CLI::IsMember(shells));
}

// What the start of the command line asks for, read the way the parser reads it: the root's own
// options (--log-level takes the next word whatever it is), then the first other word.
struct CommandLineStart {
  bool version = false;
  std::string_view command;
};

CommandLineStart read_start(int argc, char** argv) {
  CommandLineStart start;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") break;
    if (word == "--version") {
      start.version = true;
    } else if (word == "--log-level") {
      ++i;
    } else if (word.empty() || word[0] != '-') {
      start.command = word;
      break;
    }
  }
  return start;
}

// A parse that ends in an answer (help, version) or a usage error is kept to be handled after.
std::exception_ptr parse(CLI::App& root, int argc, char** argv) {
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    return std::current_exception();
  }
  return nullptr;
}

// A tree without some groups answers only for the groups it has: an outcome of the root itself
// (its help, its usage errors) or one that entered a left-out group needs the whole tree.
bool needs_whole_tree(const CommandTree& tree) {
  if (tree.whole()) return false;
  if (chosen_command(tree.root) == &tree.root) return true;
  return std::any_of(tree.left_out.begin(), tree.left_out.end(),
                     [](const CLI::App* group) { return group->parsed(); });
}

}  // namespace

CommandTree::CommandTree(std::string program_name)
    : root(
          "The command-line client of Veldra Management on Nimbra: create, update, compare, list, "
          "search, validate and download versioned data assets, and administer projects, "
          "members, templates, connectors and libraries.",
          std::move(program_name)) {}

std::unique_ptr<CommandTree> build_command_tree(
    std::string_view program_name, std::string log_level,
    const std::function<bool(std::string_view)>& wanted) {
  auto tree = std::make_unique<CommandTree>(std::string(program_name));
  CLI::App& root = tree->root;
  tree->log_level = std::move(log_level);
  root.set_version_flag("--version", std::string(VERSION_TEXT), "Show the version and exit.");
  root.set_help_flag("-h,--help", "Show this message and exit.");
  std::vector<std::string> levels(std::begin(logging::LEVEL_NAMES), std::end(logging::LEVEL_NAMES));
  root.add_option("--log-level", tree->log_level, "Set the logging level.")
      ->transform(CLI::IsMember(levels, CLI::ignore_case))
      ->capture_default_str();
  // From here on Ctrl+C only asks long operations to stop (the asset group relies on it; every
  // command of the program runs with it).
  bool any = std::any_of(std::begin(ROOT_COMMANDS), std::end(ROOT_COMMANDS),
                         [&](const RootCommand& c) { return c.add && wanted(c.name); });
  if (any) SigIntHandler::instance();
  for (const auto& command : ROOT_COMMANDS) {
    if (!command.add) {
      add_completion_command(*tree);
    } else if (wanted(command.name)) {
      const CLI::App* group = command.add(root, tree->table);
      if (group->get_name() != command.name)
        throw std::logic_error("the group " + group->get_name() + " is listed as " +
                               std::string(command.name));
    } else {
      tree->left_out.push_back(root.add_subcommand(std::string(command.name)));
    }
  }
  return tree;
}

int main_entry(int argc, char** argv, std::string_view program_name) {
  use_system_trust_store();
  const CommandLineStart start = read_start(argc, argv);

  // --version needs neither the settings nor any group.
  if (start.version) {
    auto tree = build_command_tree(program_name, "WARNING", [](std::string_view) { return false; });
    try {
      tree->root.parse(argc, argv);
    } catch (const CLI::CallForVersion& version) {
      std::cout << version.what() << std::endl;
      return 0;
    } catch (const CLI::ParseError&) {
      // Answered below with the whole tree.
    }
  }

  // `completion` reads no settings; a command line naming a group builds only that group.
  bool read_settings = start.command != COMPLETION;
  auto wanted = [&](std::string_view group) {
    return !names_group(start.command) || group == start.command;
  };
  std::unique_ptr<CommandTree> tree;
  std::exception_ptr outcome;
  std::string log_level = "WARNING";
  bool settings_read = false;
  for (bool whole = false;; whole = true) {
    if (read_settings && !settings_read) {
      settings_read = true;
      try {
        log_level = std::string(logging::level_name(default_log_level()));
      } catch (const std::exception& error) {
        // A settings file that cannot be read stops the program before any command runs.
        std::cerr << "Error: the settings file " << client::config::get_config_file_path().string()
                  << " cannot be read:\n"
                  << error.what() << std::endl;
        return 1;
      }
    }
    if (whole)
      tree = build_command_tree(program_name, log_level);
    else
      tree = build_command_tree(program_name, log_level, wanted);
    outcome = parse(tree->root, argc, argv);
    const bool completing = chosen_command(tree->root) == tree->completion;
    if (whole || (!needs_whole_tree(*tree) && (read_settings || completing))) break;
    read_settings = read_settings || !completing;
  }
  CLI::App& root = tree->root;
  const CLI::App* command = chosen_command(root);

  if (outcome) {
    try {
      std::rethrow_exception(outcome);
    } catch (const CLI::CallForHelp&) {
      // Help for a sub-command comes after the root command's own work, which can fail.
      if (command != &root && command != tree->completion) {
        try {
          start_invocation(*logging::parse_level(tree->log_level));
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
  }

  if (command == &root) {
    std::cout << root.help();
    return 0;
  }
  if (command == tree->completion) {
    std::cout << completion_script(root, tree->shell);
    return 0;
  }
  CommandContext context;
  try {
    context = start_invocation(*logging::parse_level(tree->log_level));
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
  const CommandHandler* handler = tree->table.find(command);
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
