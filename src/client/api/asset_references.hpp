#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/api/api_client.hpp"
#include "job_attachments/file_status.hpp"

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

// One walk of a directory given as input, with what the containment check, the references and
// the expansion into files each take from it. Each folder is listed and opened once, relative to
// its parent; each regular file's status is read once (a link's twice: itself and its target);
// folders cost no status read beyond their listing.
struct DirectoryScan {
  std::string top;           // absolute and lexically normal, links not resolved
  std::string resolved_top;  // every link resolved (resolve_path)
  bool is_directory = false;
  // Regular files below, links to files included, linked directories not walked: by final path
  // (what apply_asset_references adds) and by `top` and the path below it (what the expansion
  // of the input directory adds). The two forms are equal when `top` holds no link.
  std::vector<std::string> resolved_files;
  std::vector<std::string> listed_files;
  // The containment violation found first in the order of a depth-first walk over names sorted
  // within each folder, folders taken last pushed first.
  std::optional<std::string> escape;
  // The first folder that could not be listed (it and what is below it are left out).
  std::error_code listing_error;
};

// The walks of a submission's input directories, by absolute path, and the statuses of the
// files they met, by both of each file's forms.
struct DirectoryScans {
  std::map<std::string, DirectoryScan> by_top;
  job_attachments::KnownFileStatuses statuses;

  // The walk of `directory` (any form), made at the first request.
  const DirectoryScan& scan(const std::string& directory);
};

// Walks `directory` as described at DirectoryScan, adding the statuses it reads to `statuses`.
// Never fails: what cannot be read is recorded in the result.
DirectoryScan scan_directory(const std::string& directory,
                             job_attachments::KnownFileStatuses& statuses);

// Raises what validate_directory_symlink_containment raises, from a walk already made of
// `directory` (given as the caller gave it).
void check_symlink_containment(const DirectoryScan& scan, const std::string& directory);
// The same from the walk in `scans` (made there when missing), which the submission then takes
// its files from.
void check_symlink_containment(DirectoryScans& scans, const std::string& directory);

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
// With `scans`, a directory's walk is taken from there (made there when missing).
void apply_asset_references(const std::string& path, AssetReferences& references,
                            DirectoryScans* scans = nullptr);

}  // namespace veldra::client::api
