#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_asset_template_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("asset-template",
                             "Commands to manage asset templates and their projects.");
}

}  // namespace veldra::cli::groups
