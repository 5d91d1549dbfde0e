#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_asset_group(CLI::App& root, CommandTable& table) {
  // From here on Ctrl+C asks long asset operations to stop: transfers in flight stop within a
  // chunk, the others at their next progress report.
  SigIntHandler::instance();
  CLI::App* asset = root.add_subcommand("asset", "Commands to work with Veldra Management Assets.");
  register_asset_write_commands(*asset, table);
  register_asset_read_commands(*asset, table);
  register_asset_upload_control_commands(*asset, table);
  register_asset_import_command(*asset, table);
  return asset;
}

}  // namespace veldra::cli::groups
