#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/api/api_client.hpp"
#include "client/api/asset_create.hpp"
#include "common/ini.hpp"

// New versions of an existing asset from local files, and the dry run that says, file by file,
// what such an update would change.
namespace veldra::client::api {

struct UpdateAssetOptions {
  SubmissionCallbacks callbacks;  // the output callback is never called on update
  std::optional<std::string> asset_metadata_file_path;
  std::optional<std::string> asset_metadata_json;
  std::optional<std::string> comment;
  std::optional<std::string> thumbnail_path;
  // Not sent to the service: "DELETED" (exactly) records no event and makes the consistency wait
  // wait for the asset to disappear.
  std::optional<std::string> asset_state;
  std::optional<std::string> asset_name;  // a new name
  bool yes = false;
  bool remove = false;                          // the content paths are the paths to remove
  std::vector<std::string> remove_content;      // asset paths to remove
  bool sync = false;                            // remove the asset's files this update leaves out
  std::optional<std::string> destination_path;  // accepted, without effect
  const IniConfig* config = nullptr;
  bool is_json_format = false;
  bool require_paths_exist = false;
};

// Records a new version of `asset_id` from `asset_files_and_dirs`. "Asset {asset_id} not found"
// and "Asset names must be unique" (MisconfiguredInputsError) come before anything is hashed.
// Returns the asset id, or nothing when the submission was cancelled at the confirmation.
std::optional<std::string> update_asset(const std::vector<std::string>& asset_files_and_dirs,
                                        const std::string& asset_id, const std::string& project_id,
                                        const UpdateAssetOptions& options = {});

struct DiffAssetOptions {
  std::vector<std::string> remove_content;
  const IniConfig* config = nullptr;
  bool is_json_format = false;
};

// What an update with these paths would record, one entry per file of the would-be version
// ("added", "modified", "unmodified") and per removed path ("deleted", size and mtime 0), sorted
// by path. Hashes the content (the local hash cache learns it); registers and uploads nothing.
Json diff_asset(const std::vector<std::string>& asset_files_and_dirs, const std::string& asset_id,
                const std::string& project_id, const DiffAssetOptions& options = {});

}  // namespace veldra::client::api
