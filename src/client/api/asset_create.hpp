#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/api/api_client.hpp"
#include "client/api/asset_common.hpp"
#include "client/api/asset_references.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/progress_tracker.hpp"

// Creating an asset from local files, and the construct-and-upload flow that creation, update
// and the dry-run comparison share: check the inputs, compute the version's metadata document,
// hash every file, register the version with the service, then store the metadata document,
// the manifest and every file the bucket does not hold yet.
namespace veldra::client::api {

// Called with "Hashing" or "Upload" and the summary without the asset's internal files.
using SummaryCallback =
    std::function<void(const std::string& title, const job_attachments::SummaryStatistics&)>;
// Called once with the asset id before anything is read or written (never on a dry run).
using OutputCallback = std::function<void(const std::string& text)>;
// Answers true to cancel the submission.
using DecideCancelCallback = std::function<bool(const job_attachments::AssetUploadGroup& group,
                                                bool yes, const IniConfig* config)>;

// What the commands hand the flow to report and to ask with; every member may be empty.
struct SubmissionCallbacks {
  SummaryCallback summary_callback;
  OutputCallback output_callback;
  DecideCancelCallback decide_cancel_submission_callback;
  job_attachments::ProgressCallback hashing_progress_callback;
  job_attachments::ProgressCallback upload_progress_callback;
};

struct CreateAssetOptions {
  std::string asset_name;
  std::optional<std::string> asset_metadata_file_path;
  std::optional<std::string> asset_metadata_json;
  std::optional<std::string> thumbnail_path;
  bool yes = false;
  const IniConfig* config = nullptr;
  SubmissionCallbacks callbacks;
  bool is_json_format = false;
  bool require_paths_exist = false;
  std::optional<std::string> template_id;
  bool dry_run = false;
};

// Checks the directories' links, the name's uniqueness in the project ("Asset names must be
// unique") and the thumbnail ("Thumbnail rejected: ...", both MisconfiguredInputsError), then
// creates the asset. Returns the new asset id; nothing for a dry run (which stops after the
// checks) or a submission the decide-cancel callback cancelled.
std::optional<std::string> create_asset(const std::vector<std::string>& asset_files_and_dirs,
                                        const std::string& project_id,
                                        const CreateAssetOptions& options);

// An asset as an update reads it: the service's record with its current manifest and metadata.
struct ExistingAsset {
  Json record;
  std::optional<job_attachments::AssetManifest> manifest;
  std::optional<job_attachments::AssetMetadata> metadata;
};

struct ConstructAndUploadInputs {
  std::vector<std::string> asset_files_and_dirs;
  std::string asset_name;
  std::string project_id;
  std::optional<std::string> template_id;
  std::optional<ExistingAsset> existing_asset;
  SubmissionCallbacks callbacks;
  std::optional<std::string> asset_metadata_file_path;
  std::optional<std::string> asset_metadata_json;
  std::optional<std::string> comment;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> asset_state;
  bool remove_target_files = false;             // the given paths are to be removed
  std::vector<std::string> remove_content;      // paths to remove from the asset
  bool remove_files_missing_locally = false;    // sync mode
  std::optional<std::string> destination_path;  // accepted, not used
  bool yes = false;
  bool dry_run = false;
  const IniConfig* config = nullptr;
  bool is_json_format = false;
  bool require_paths_exist = false;
  // Walks of the given directories already made (by the containment check); the flow walks
  // the others itself, and each directory only once.
  std::shared_ptr<DirectoryScans> scans;
};

struct ConstructAndUploadResult {
  std::optional<std::string> asset_id;
  std::optional<job_attachments::AssetMetadata> metadata;
  std::optional<job_attachments::AssetManifest> manifest;  // of the first root group
  // The path of the working metadata document in `manifest`, when the flow made one: it is no
  // file of the asset.
  std::optional<std::string> working_metadata_path;
};

// The shared flow (all three absent when the decide-cancel callback cancels). The working
// metadata file it creates is removed however it ends; a metadata file the caller named is
// rewritten with the complete document and kept. A registration the service refuses ends the
// flow with the service's message before anything is stored.
ConstructAndUploadResult _construct_and_upload_asset(const ConstructAndUploadInputs& inputs);

// The summary without `internal_count` internal files: taken off the skipped files first, the
// rest off the processed files; totals of time, bytes and rate unchanged.
job_attachments::SummaryStatistics _adjust_summary_for_display(
    const job_attachments::SummaryStatistics& summary, int internal_count);

// The write hooks of the flow, on a manifest: before encoding, the working metadata file and
// thumbnail take their internal names (older entries under those names and ".DS_Store" entries
// go, and so do the paths being removed); after encoding they get their own names back.
void apply_pre_manifest_write_hook(job_attachments::AssetManifest& manifest,
                                   const std::optional<std::string>& relative_metadata_path,
                                   const std::optional<std::string>& relative_thumbnail_path,
                                   const std::vector<std::string>& removed_paths,
                                   const std::vector<std::string>& remove_content);
void apply_post_manifest_write_hook(job_attachments::AssetManifest& manifest,
                                    const std::optional<std::string>& relative_metadata_path,
                                    const std::optional<std::string>& relative_thumbnail_path);

}  // namespace veldra::client::api
