#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/file_status.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/progress_tracker.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"

namespace veldra::job_attachments {

// The upload side's front door: groups an asset's paths under roots, hashes the inputs in
// parallel (with the local hash cache) into one manifest per root, and drives the uploader.
class CaskAssetManager {
 public:
  // MissingCaskBucketError / MissingCaskRootPrefixError for empty project settings, then
  // std::invalid_argument without an uploader (the caller builds it from its engine context).
  explicit CaskAssetManager(ProjectSettings project_settings,
                            std::shared_ptr<CaskAssetUploader> uploader = nullptr,
                            std::optional<AssetManifest> existing_manifest = std::nullopt,
                            ManifestWriteHook pre_manifest_write_hook = {},
                            ManifestWriteHook post_manifest_write_hook = {},
                            ManifestVersion manifest_version = ManifestVersion::v2023_03_03);
  // The same checks, then an uploader built from `context`.
  CaskAssetManager(ProjectSettings project_settings, EngineContext context,
                   std::optional<AssetManifest> existing_manifest = std::nullopt,
                   ManifestWriteHook pre_manifest_write_hook = {},
                   ManifestWriteHook post_manifest_write_hook = {},
                   ManifestVersion manifest_version = ManifestVersion::v2023_03_03);

  // Statuses of the inputs read moments before by the caller's walk of them: grouping and
  // hashing take a file's kind, size, time and final path from there instead of reading them
  // again. Null (the default) reads every status. The caller keeps `known` alive while the
  // manager uses it, and passes null once the files may have changed since (after a prompt).
  void use_known_statuses(const KnownFileStatuses* known) { known_statuses_ = known; }

  // The root groups of the paths, with the number and total size of their non-internal inputs.
  // MisconfiguredInputsError for missing inputs (with `require_paths_exist`) and directories.
  AssetUploadGroup prepare_paths_for_upload(
      const std::vector<std::string>& input_paths, const std::vector<std::string>& output_paths,
      const std::vector<std::string>& referenced_paths,
      const std::optional<StorageProfile>& storage_profile = std::nullopt,
      bool require_paths_exist = false, const std::optional<std::string>& root_path = std::nullopt);

  // One manifest per group with inputs; entries in descending path order.
  std::pair<SummaryStatistics, std::vector<AssetRootManifest>> hash_assets_and_create_manifest(
      const std::vector<AssetRootGroup>& asset_groups, std::int64_t total_input_files,
      std::int64_t total_input_bytes,
      const std::optional<std::filesystem::path>& hash_cache_dir = std::nullopt,
      const ProgressCallback& on_preparing_to_submit = {});

  std::pair<SummaryStatistics, Attachments> upload_assets(std::vector<AssetRootManifest> manifests,
                                                          const UploadAssetsOptions& options = {});

  // `asset_root`: where the asset's files lie on this computer, as the caller knows it (never
  // from the service); the uploader refuses files outside it.
  SummaryStatistics resume_upload_asset(
      const std::filesystem::path& asset_root, const std::vector<FileToUpload>& files_to_upload,
      const std::vector<FileToUpload>& uploaded_files, const std::string& cask_bucket,
      const std::optional<MultipartUploadData>& existing_multipart_upload_data,
      const std::optional<std::filesystem::path>& cask_check_cache_dir = std::nullopt,
      const ProgressCallback& on_uploading_assets = {}, UploadStateMonitor* state_monitor = nullptr,
      UpdateMultipartUploadDataWorker* multipart_upload_data_worker = nullptr);

  const ProjectSettings& project_settings() const { return project_settings_; }
  CaskAssetUploader& uploader() { return *asset_uploader_; }

 private:
  AssetManifest create_manifest_for_single_root(
      const std::vector<std::string>& files, const std::string& root_path, ProgressTracker& tracker,
      const std::optional<std::filesystem::path>& cache_dir);

  // The settings, once checked.
  static ProjectSettings checked(ProjectSettings settings);

  ProjectSettings project_settings_;
  std::shared_ptr<CaskAssetUploader> asset_uploader_;
  std::optional<AssetManifest> existing_manifest_;
  ManifestWriteHook pre_manifest_write_hook_;
  ManifestWriteHook post_manifest_write_hook_;
  ManifestVersion manifest_version_;
  const KnownFileStatuses* known_statuses_ = nullptr;
};

}  // namespace veldra::job_attachments
