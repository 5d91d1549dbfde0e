#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_connector_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("connector", "Commands to manage connectors to outside systems.");
}

}  // namespace veldra::cli::groups
