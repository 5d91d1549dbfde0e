#include <fmt/format.h>

#include "client/api/libraries.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/options.hpp"
#include "client/exceptions.hpp"
#include "vireo/errors.hpp"

namespace veldra::cli::groups {
namespace {

// An SDK request error becomes the command's message, a line break and the error's text.
template <typename Call>
std::optional<nlohmann::ordered_json> reporting(const char* message, Call&& call) {
  try {
    return call();
  } catch (const vireo::RequestError& error) {
    throw client::VeldraMgmtOperationError(fmt::format("{}\n{}", message, error.what()));
  }
}

}  // namespace

CLI::App* register_library_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("library", "Commands to work with libraries.");

  auto list_options = std::make_shared<CommandOptions>();
  auto* list = group->add_subcommand("list", "List the libraries of the account.");
  add_option_set(*list, OptionSet::BASE, *list_options);
  table.add(list, [list, list_options](CommandContext& context) {
    return run_command(context, *list, *list_options, [](const auto& configuration, auto&) {
      return reporting("Failed to get libraries from Veldra Management:",
                       [&] { return client::api::list_libraries(configuration.get()); });
    });
  });

  auto get_options = std::make_shared<CommandOptions>();
  auto library_id = std::make_shared<std::string>();
  auto* get = group->add_subcommand("get", "Get one library.");
  get->add_option("--library-id", *library_id, "The Veldra Management Library ID to obtain.")
      ->required();
  add_option_set(*get, OptionSet::BASE, *get_options);
  table.add(get, [get, get_options, library_id](CommandContext& context) {
    return run_command(context, *get, *get_options, [library_id](const auto& configuration, auto&) {
      return reporting("Failed to get library:", [&]() -> std::optional<nlohmann::ordered_json> {
        return client::api::get_library(*library_id, configuration.get());
      });
    });
  });
  return group;
}

}  // namespace veldra::cli::groups
