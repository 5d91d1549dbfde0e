#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_config_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("config", "Commands to view and change the local veldra-mgmt configuration.");
}

}  // namespace veldra::cli::groups
