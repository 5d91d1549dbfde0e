#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veldra::client::utils {

// `path` relative to `root` with "/" separators: "" for the root itself, and the absolute path
// (again with "/") when the path lies outside the root or no relative path exists.
std::string path_relative_to_root(const std::string& path, const std::string& root);

// Drops ".DS_Store" files and files ending in "<asset_name>.json"; keeps the order.
std::vector<std::string> filter_system_files(const std::vector<std::string>& file_names,
                                             const std::string& asset_name);

// The root directory a new asset's inputs share (see the rules in the source).
std::string predictable_root_path(const std::set<std::string>& input_files,
                                  const std::set<std::string>& input_directories,
                                  const std::optional<std::string>& metadata_file = std::nullopt);

// Checks that the configured desktop-portal executable is safe to start; raises
// VeldraMgmtOperationError naming the first check that fails.
void validate_portal_desktop_path(const std::string& executable_path);

// The portal executable's file name on this platform.
std::string expected_portal_executable_name();

}  // namespace veldra::client::utils
