#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client/cli/options.hpp"
#include "client/exceptions.hpp"
#include "vireo/errors.hpp"

namespace veldra::cli::groups {

// Runs one administration call: an SDK request error becomes VeldraMgmtOperationError with the
// command's message, a line break and the error's text; every other error passes unchanged.
template <typename Call>
std::optional<nlohmann::ordered_json> reporting(const std::string& message, Call&& call) {
  try {
    return call();
  } catch (const vireo::RequestError& error) {
    throw client::VeldraMgmtOperationError(fmt::format("{}\n{}", message, error.what()));
  }
}

// Adds a command whose option values live as long as the command tree and whose body runs inside
// the shared layers. `declare` adds the command's own options to the command and to the state.
template <typename State, typename Declare, typename Body>
CLI::App* add_command(CLI::App& group, CommandTable& table, const std::string& name,
                      const std::string& help, OptionSet set, Declare&& declare, Body body) {
  auto state = std::make_shared<State>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* command = group.add_subcommand(name, help);
  declare(*command, *state);
  add_option_set(*command, set, *options);
  table.add(command, [command, state, options, body](CommandContext& context) {
    return run_command(context, *command, *options,
                       [&](const std::shared_ptr<IniConfig>& configuration,
                           CommandOptions& values) { return body(*state, configuration, values); });
  });
  return command;
}

}  // namespace veldra::cli::groups
