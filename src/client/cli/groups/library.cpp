#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_library_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("library", "Commands to work with libraries.");
}

}  // namespace veldra::cli::groups
