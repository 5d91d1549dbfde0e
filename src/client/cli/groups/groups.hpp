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

}  // namespace veldra::cli::groups
