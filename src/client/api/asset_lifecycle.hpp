#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/object_store.hpp"
#include "job_attachments/progress_tracker.hpp"

// The client side of an asset's life cycle: downloading a version's files, deleting (softly or
// for good), listing and restoring soft-deleted assets, and temporary read credentials for one
// file.
namespace veldra::client::api {

using PathsByRoot = std::map<std::string, std::vector<std::string>>;

// Called with the paths about to be downloaded (by root) and the JSON flag.
using FileSummaryCallback = std::function<void(const PathsByRoot&, bool json)>;
// Called with the resolution text ("SKIP", ... or "NOT_SELECTED"), the auto-accept flag and the
// paths by root; answers the resolution, or nothing to cancel the download.
using ConflictCallback = std::function<std::optional<job_attachments::FileConflictResolution>(
    const std::string& conflict_resolution, bool auto_accept, const PathsByRoot& files)>;

struct DownloadOptions {
  std::optional<std::string> version_id;
  FileSummaryCallback file_summary_callback;
  job_attachments::ProgressCallback progress_callback;
  std::optional<std::string> conflict_resolution;
  ConflictCallback conflict_callback;
  // Only manifest entries with one of these paths are downloaded; empty: all.
  std::vector<std::string> content;
  bool auto_accept = false;
  bool json = false;
  bool include_hidden_files = false;
  const IniConfig* config = nullptr;
};

// Downloads the version's files below `destination` (an absolute directory). The internal
// files are left out unless hidden files are asked for (or named in `content`). Returns the
// summary, or nothing when the conflict question was answered with cancel (nothing is written
// then). Files that could not be brought whole fail the download after the others have
// arrived, naming them (AssetSyncError).
std::optional<job_attachments::DownloadSummaryStatistics> download(
    const std::string& asset_id, const std::string& destination,
    const std::optional<std::string>& project_id, const DownloadOptions& options = {});

// An object store that reads exactly the data objects of `file_hashes`, on credentials the
// service issues for this batch. A context without "project_id" raises
// VeldraMgmtOperationError "Internal error occurred while getting project and info for download
// operation".
// `session` (the engine's own store) is not used; `bucket` is the asset's.
std::shared_ptr<job_attachments::ObjectStore> create_download_session_for_hashes(
    const std::vector<std::string>& file_hashes,
    const std::shared_ptr<job_attachments::ObjectStore>& session,
    const std::map<std::string, std::string>& download_context, const std::string& bucket,
    const IniConfig* config = nullptr);

// DELETE of the asset; with `force` for good, otherwise it waits in PENDING_DELETE.
Json delete_asset(const std::string& asset_id, const std::string& project_id, bool force = false,
                  const IniConfig* config = nullptr);
// Brings a soft-deleted asset back as DRAFT.
Json restore_deleted_assets(const std::string& project_id, const std::string& asset_id,
                            const IniConfig* config = nullptr);
// The assets waiting in PENDING_DELETE, in the project or library-wide; the answer unchanged.
Json list_soft_deleted_assets(const std::optional<std::string>& project_id = std::nullopt,
                              const IniConfig* config = nullptr);

// Temporary credentials that read exactly the object of one file of the version:
// {accessKeyId, secretAccessKey, sessionToken, hash, path, caskBucket, objectKey}.
Json get_file_credentials(const std::string& asset_id, const std::string& project_id,
                          const std::string& file_path,
                          const std::optional<std::string>& version_id = std::nullopt,
                          const IniConfig* config = nullptr);

}  // namespace veldra::client::api
