#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_auth_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand(
      "auth", "Commands to sign in and out through the Veldra Portal and check authentication.");
}

}  // namespace veldra::cli::groups
