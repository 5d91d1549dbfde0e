#pragma once

#include <CLI/CLI.hpp>

#include "client/cli/root.hpp"

namespace veldra::cli::groups {

// Each adds its group (and its commands) to the root command.
CLI::App* register_asset_group(CLI::App& root, CommandTable& table);
CLI::App* register_asset_template_group(CLI::App& root, CommandTable& table);
CLI::App* register_audit_group(CLI::App& root, CommandTable& table);
CLI::App* register_auth_group(CLI::App& root, CommandTable& table);
CLI::App* register_config_group(CLI::App& root, CommandTable& table);
CLI::App* register_connector_group(CLI::App& root, CommandTable& table);
CLI::App* register_library_group(CLI::App& root, CommandTable& table);
CLI::App* register_project_group(CLI::App& root, CommandTable& table);

// The asset group is large, so its commands live in several units: those that write asset
// versions (create, update, diff; asset_write.cpp), download (asset_download.cpp), delete
// (asset_delete.cpp) and the rest (queries, files, restore and validation; asset_read.cpp, which
// registers download and delete in their place in the help).
void register_asset_write_commands(CLI::App& asset, CommandTable& table);
void register_asset_read_commands(CLI::App& asset, CommandTable& table);
void register_asset_download_command(CLI::App& asset, CommandTable& table);
void register_asset_delete_command(CLI::App& asset, CommandTable& table);
// `asset import` (asset_import.cpp).
void register_asset_import_command(CLI::App& asset, CommandTable& table);
// `asset pause-upload`, `asset cancel-upload`, `asset resume-upload` (asset_upload_control.cpp).
void register_asset_upload_control_commands(CLI::App& asset, CommandTable& table);

}  // namespace veldra::cli::groups
