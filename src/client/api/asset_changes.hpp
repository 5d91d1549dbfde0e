#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/api/asset_common.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/file_status.hpp"

// What changed between local content and an asset's current version, and the metadata document
// (with its one new history event) of the next version.
namespace veldra::client::api {

// The candidates that changed against `existing_manifest`, in the given order: paths relative
// to `root_path` ("/" separators), except a candidate that is not a regular file, which is kept
// as given. With `removal` every candidate counts. A file counts as unchanged when its
// modification time (whole microseconds) equals the manifest's, or when its content hash does.
// A candidate found in `known` is taken as the regular file it says with its time, unread.
std::vector<std::string> get_paths_of_modified_files(
    const std::string& root_path, const std::vector<std::string>& candidates,
    const std::optional<job_attachments::AssetManifest>& existing_manifest, bool removal,
    const job_attachments::KnownFileStatuses* known = nullptr);

struct FileMetadataChanges {
  std::vector<std::string> added;     // "<path>: <attribute>"
  std::vector<std::string> modified;  // "<path>: <attribute>"
  std::vector<std::string> deleted;   // "<path>: <attribute>"
  std::vector<std::string> files;     // each file with any change, once
};

// File-level attribute changes of the files of the existing manifest (internal files aside)
// between the old file metadata and the new document. Files without new attributes are not
// compared. Nothing without both an existing manifest and old file metadata.
FileMetadataChanges handle_changes_in_file_metadata(
    const job_attachments::AssetMetadata& new_metadata,
    const std::optional<job_attachments::AssetManifest>& existing_manifest,
    const std::optional<job_attachments::FileMetadataMap>& existing_file_metadata);

struct UpdatedMetadataInputs {
  std::string asset_name;
  std::string asset_id;
  std::string project_id;
  std::string root_path;
  std::vector<std::string> changed_content;  // candidate paths (or the paths to remove)
  bool removal = false;                      // the candidates are to be removed
  bool sync = false;                         // existing files not given are removed
  int next_version = 1;
  std::optional<std::string> comment;
  std::optional<std::string> template_id;
  std::optional<std::string> metadata_file_path;
  std::optional<std::string> metadata_json;
  std::optional<std::string> asset_state;
  std::optional<job_attachments::AssetMetadata> existing_metadata;
  std::optional<job_attachments::AssetManifest> existing_manifest;
  std::vector<std::string> remove_content;
  // Statuses of the candidates read moments before by the walk of the inputs, if any.
  const job_attachments::KnownFileStatuses* known_statuses = nullptr;
  const IniConfig* config = nullptr;
  // Who and when, for the stamps; the signed-in identity and the clock when empty.
  std::function<std::string()> user_id;
  std::function<std::int64_t()> now;
};

// The working metadata file and the next version's document: the event
// "<asset_id>-version-<n>" with its file and attribute changes, the stamps of a creation or an
// update, and the file metadata entries of changed, added and removed files. A requested state
// of "DELETED" (any case) returns the merged document without an event.
MetadataObject get_updated_asset_metadata(const UpdatedMetadataInputs& inputs);

}  // namespace veldra::client::api
