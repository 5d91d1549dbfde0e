// The asset commands that write asset versions: create, update and diff.
#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

void register_asset_write_commands(CLI::App& /*asset*/, CommandTable& /*table*/) {}

}  // namespace veldra::cli::groups
