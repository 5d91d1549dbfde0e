/*
 * Registers the "library" command group with its list and get commands, each built by add_command
 * so that its own option values sit in a LibraryState that lives as long as the command tree. Each
 * body runs one administration call inside reporting, which turns an SDK request error into an
 * operation error led by the command's message.
 */
#include "client/api/libraries.hpp"
#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/reporting.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;

struct LibraryState {
  std::string library_id;
};

}  // namespace

CLI::App* register_library_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("library", "Commands to work with libraries.");

  add_command<LibraryState>(
      *group, table, "list", "List the libraries of the account.", OptionSet::BASE,
      [](CLI::App&, LibraryState&) {},
      [](LibraryState&, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting("Failed to get libraries from Veldra Management:",
                         [&] { return api::list_libraries(configuration.get()); });
      });

  add_command<LibraryState>(
      *group, table, "get", "Get one library.", OptionSet::BASE,
      [](CLI::App& command, LibraryState& state) {
        command
            .add_option("--library-id", state.library_id,
                        "The Veldra Management Library ID to obtain.")
            ->required();
      },
      [](LibraryState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting("Failed to get library:", [&] {
          auto library = api::get_library(state.library_id, configuration.get());
          // An empty answer means the library is absent, so get raises NotFoundError with "this
          // account" as the place instead of printing nothing.
          if (!library) throw NotFoundError("Library " + state.library_id, "this account");
          return library;
        });
      });
  return group;
}

}  // namespace veldra::cli::groups
