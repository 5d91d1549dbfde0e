#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_asset_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("asset", "Commands to create, update, compare, list, search, validate and download assets.");
}

}  // namespace veldra::cli::groups
