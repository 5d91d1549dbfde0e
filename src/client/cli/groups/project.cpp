#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_project_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("project", "Commands to work with projects and their members.");
}

}  // namespace veldra::cli::groups
