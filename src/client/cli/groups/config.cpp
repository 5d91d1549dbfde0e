/*
 * Registers the "config" group, whose commands show, get and set named settings of the local
 * configuration file. show prints the file path and then every setting in the registry with its
 * current value. A setting is labelled "(default)" when its value equals the default. get prints
 * one setting by name and set stores one. The positional arguments of get and set are held in
 * shared_ptrs captured by their run lambdas, so they stay alive after registration.
 */
#include <iostream>

#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/config/config_file.hpp"

namespace veldra::cli::groups {
namespace {

namespace config = client::config;

// This is the group's help text, so the list shows only under "veldra-mgmt config --help" and is
// not checked against the registry.
constexpr const char* GROUP_HELP =
    "Manage the local configuration of veldra-mgmt. Settings are named section.key; the main "
    "ones:\n"
    "  defaults.nimbra_profile_name  The Nimbra profile to use by default. Empty means the "
    "default credentials; other settings are saved per profile.\n"
    "  settings.auto_accept          Confirm prompts automatically (true or false).\n"
    "  settings.log_level            One of ERROR, WARNING, INFO, DEBUG.\n"
    "  defaults.job_attachments_file_system  One of COPIED, VIRTUAL.\n"
    "  telemetry.opt_out             Opt out of telemetry (true or false).";

int show() {
  std::cout << "Nimbra veldra-mgmt configuration file:\n   "
            << config::get_config_file_path().string() << "\n\n";
  // The file is read once and passed to every lookup, so all settings come from the same snapshot.
  auto current = config::read_config();
  for (const auto& entry : config::setting_registry()) {
    std::string value = config::get_setting(entry.name, current.get());
    std::string fallback = config::get_setting_default(entry.name, current.get());
    // "(default)" depends only on equality, so a value stored explicitly that matches the default
    // is labelled as default too.
    std::cout << entry.name << (value == fallback ? ": (default)" : ":") << "\n   " << value
              << "\n\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace

CLI::App* register_config_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("config", GROUP_HELP);

  auto* show_command = group->add_subcommand(
      "show", "Show the settings file's path and every setting with its value.");
  table.add(show_command,
            [](CommandContext& context) { return run_with_error_handler(context, show); });

  auto name = std::make_shared<std::string>();
  // Only set uses value; get has a single positional argument.
  auto value = std::make_shared<std::string>();
  auto* get_command = group->add_subcommand(
      "get",
      "Print the value of one setting.\n\nExample: veldra-mgmt config get settings.log_level\n"
      "See 'veldra-mgmt config --help' for the list of settings.");
  // A name without dashes makes this a positional argument, for example "config get
  // settings.log_level".
  get_command->add_option("setting_name", *name, "The setting, as section.key.")->required();
  table.add(get_command, [name](CommandContext& context) {
    return run_with_error_handler(context, [&] {
      // No configuration is passed, so get_setting resolves the name on its own.
      std::cout << config::get_setting(*name) << std::endl;
      return 0;
    });
  });

  auto set_name = std::make_shared<std::string>();
  auto* set_command = group->add_subcommand(
      "set",
      "Store the value of one setting.\n\nExample: veldra-mgmt config set settings.log_level INFO\n"
      "See 'veldra-mgmt config --help' for the list of settings.");
  set_command->add_option("setting_name", *set_name, "The setting, as section.key.")->required();
  set_command->add_option("setting_value", *value, "The value to store.")->required();
  table.add(set_command, [set_name, value](CommandContext& context) {
    return run_with_error_handler(context, [&] {
      // This file neither checks the name nor checks the value before storing.
      config::set_setting(*set_name, *value);
      return 0;
    });
  });
  return group;
}

}  // namespace veldra::cli::groups
