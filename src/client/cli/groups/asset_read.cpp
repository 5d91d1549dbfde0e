// The asset commands that read and manage assets: list, get, search, file, download, delete,
// restore and validate.
#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

void register_asset_read_commands(CLI::App& /*asset*/, CommandTable& /*table*/) {}

}  // namespace veldra::cli::groups
