#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace veldra::cli::groups {

// The asset (and version) an asset command works on.
struct AssetIdValues {
  std::string asset_id;
  std::optional<std::string> version_id;
};

inline void add_asset_id(CLI::App& command, AssetIdValues& values, const char* help,
                         const char* version_help = "The version of the asset to retrieve") {
  command.add_option("--asset-id", values.asset_id, help)->required();
  command.add_option("--version-id", values.version_id, version_help);
}

}  // namespace veldra::cli::groups
