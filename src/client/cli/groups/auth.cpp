/*
 * Registers the "auth" group with three commands: login, logout and status. Each command runs
 * through run_with_error_handler. login and logout take no options and print a fixed confirmation
 * after the api call returns. status looks up the authentication state of the configured profile
 * or of a --profile override, then prints it as one JSON line or as aligned text. The status
 * options live in shared_ptrs that the table's lambda captures, so the storage CLI11 writes into
 * outlives register_auth_group.
 */
#include "client/api/auth.hpp"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/options.hpp"
#include "client/config/config_file.hpp"
#include "common/json_text.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace config = client::config;

// The help of the shared --output option.
constexpr const char* OUTPUT_HELP =
    "Specifies the output format of the messages printed to stdout.\n"
    "VERBOSE: Displays messages in a human-readable text format.\n"
    "JSON: Displays messages in JSON line format, so that the info can be easily parsed/consumed "
    "by custom scripts.";

int login() {
  // The profile name shown comes from the stored setting, not from the login result.
  std::cout << "Logging into Nimbra Profile '"
            << config::get_setting("defaults.nimbra_profile_name") << "' for Veldra Management"
            << std::endl;
  std::string message =
      api::login({.on_pending_authorization = [](api::NimbraCredentialsSource source) {
        if (source == api::NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN)
          std::cout << "Opening Veldra Portal desktop. Please log in and then return here."
                    << std::endl;
      }});
  std::cout << "\nSuccessfully logged in: " << message << "\n" << std::endl;
  return 0;
}

int logout() {
  api::logout();
  std::cout << "Successfully logged out of all Veldra Portal desktop Nimbra profiles" << std::endl;
  return 0;
}

int status(const std::optional<std::string>& profile, const std::string& output) {
  std::shared_ptr<IniConfig> configuration;
  // Without --profile the pointer stays null, and get_auth_status receives nullptr.
  if (profile) configuration = _apply_cli_options_to_config(nullptr, {}, {.profile = profile});
  auto found = api::get_auth_status(configuration.get());
  // The --output transform stores the lowercase member, so "JSON" also reaches this branch.
  if (output == "json") {
    nlohmann::ordered_json line = {{"profile_name", found.profile_name},
                                   {"source", api::source_name(found.source)},
                                   {"status", api::status_name(found.status)},
                                   {"api_availability", found.api_available}};
    std::cout << to_message_json(line) << std::endl;
    return 0;
  }
  // A width of 17 is the length of "API Availability:", so every label's colon lines up; for
  // example, "Status:" is padded with 10 spaces.
  std::cout << fmt::format("{:>17} {}\n", "Profile Name:", found.profile_name)
            << fmt::format("{:>17} {}\n", "Source:", api::source_name(found.source))
            << fmt::format("{:>17} {}\n", "Status:", api::status_name(found.status))
            << fmt::format("{:>17} {}\n",
                           "API Availability:", found.api_available ? "True" : "False")
            << std::flush;
  return 0;
}

}  // namespace

CLI::App* register_auth_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand(
      "auth", "Commands to sign in and out through the Veldra Portal and check authentication.");

  auto* login_command = group->add_subcommand(
      "login", "Log into the configured Nimbra profile through Veldra Portal desktop.");
  login_command->footer(
      "Example: veldra-mgmt config set defaults.nimbra_profile_name desk && veldra-mgmt auth "
      "login");
  table.add(login_command,
            [](CommandContext& context) { return run_with_error_handler(context, login); });

  auto* logout_command = group->add_subcommand(
      "logout", "Log the configured Nimbra profile out of Veldra Portal desktop.");
  table.add(logout_command,
            [](CommandContext& context) { return run_with_error_handler(context, logout); });

  auto profile = std::make_shared<std::optional<std::string>>();
  // The default is verbose, so status prints text unless --output json is given.
  auto output = std::make_shared<std::string>("verbose");
  auto* status_command = group->add_subcommand(
      "status", "Show the profile, where its credentials come from, and whether they work.");
  status_command->add_option("--output", *output, OUTPUT_HELP)
      ->transform(CLI::IsMember({"verbose", "json"}, CLI::ignore_case));
  status_command->add_option("--profile", *profile, "The Nimbra profile to use.");
  // The shared_ptrs are captured by value, which keeps the strings bound to the options alive as
  // long as this lambda.
  table.add(status_command, [profile, output](CommandContext& context) {
    return run_with_error_handler(context, [&] { return status(*profile, *output); });
  });
  return group;
}

}  // namespace veldra::cli::groups
