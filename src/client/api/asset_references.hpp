#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/api/api_client.hpp"

namespace veldra::client::api {

// The local paths of a submission.
struct AssetReferences {
  std::set<std::string> input_filenames;     // files to hash and upload
  std::set<std::string> input_directories;   // directories the user gave
  std::set<std::string> output_directories;  // never filled by this program's commands
  std::set<std::string> referenced_paths;    // recorded without content

  explicit operator bool() const {
    return !input_filenames.empty() || !input_directories.empty() || !output_directories.empty() ||
           !referenced_paths.empty();
  }
  AssetReferences union_(const AssetReferences& other) const;

  // {"assetReferences": {"inputs": {"directories", "filenames"}, "outputs": {"directories"},
  // "referencedPaths"}}, every sequence sorted.
  Json to_dict() const;
  // The serialised form back, every path normalised; absent members give empty sets.
  static AssetReferences from_dict(const Json& dict);

  bool operator==(const AssetReferences&) const = default;
};

// The path with "." components, ".." components and repeated separators collapsed, lexically
// (no file-system access): "a//b/./c/../d" → "a/b/d", "" → ".".
std::string normalize_path(const std::string& path);
// The path made absolute against the working directory and normalised, links not resolved.
std::string absolute_path(const std::string& path);
// Every symbolic link followed, component by component; a part that does not exist is kept as
// written (a dangling link resolves to its target).
std::string resolve_path(const std::string& path);

// Refuses a directory holding anything (file, directory, symbolic link at any depth) that
// resolves outside it, with VeldraMgmtOperationError naming the entry and where it resolves to.
// Linked directories are checked but not walked into. A path that is not a directory is refused.
void validate_directory_symlink_containment(const std::string& directory);

// (files, directories) in the given order, each as given: a path whose normalised form is an
// existing directory is a directory, anything else (missing paths too) a file.
std::pair<std::vector<std::string>, std::vector<std::string>> separate_files_and_directories(
    const std::vector<std::string>& paths);

// A directory adds its absolute path to the input directories and every regular file below it
// (links to files included, linked directories not walked) by its resolved path to the input
// files; anything else adds its absolute path to the input files. Never fails on a missing path.
void apply_asset_references(const std::string& path, AssetReferences& references);

}  // namespace veldra::client::api
