/*
 * Builds a CaskAssetManager by moving its project settings, uploader, optional existing manifest,
 * pre and post manifest write hooks and manifest version into members.
 */
#include "job_attachments/asset_manager.hpp"

#include <stdexcept>

namespace veldra::job_attachments {

CaskAssetManager::CaskAssetManager(ProjectSettings project_settings,
                                   std::shared_ptr<CaskAssetUploader> uploader,
                                   std::optional<StoreSession>, SessionRefresh,
                                   std::optional<AssetManifest> existing_manifest,
                                   ManifestWriteHook pre, ManifestWriteHook post,
                                   ManifestVersion manifest_version, const IniConfig*)
    : project_settings_(std::move(project_settings)),
      asset_uploader_(std::move(uploader)),
      existing_manifest_(std::move(existing_manifest)),
      pre_manifest_write_hook_(std::move(pre)),
      post_manifest_write_hook_(std::move(post)),
      manifest_version_(manifest_version) {}

AssetUploadGroup CaskAssetManager::prepare_paths_for_upload(const std::vector<std::string>&,
                                                            const std::vector<std::string>&,
                                                            const std::vector<std::string>&,
                                                            const std::optional<StorageProfile>&,
                                                            bool,
                                                            const std::optional<std::string>&) {
  throw std::logic_error("not yet");
}
std::pair<SummaryStatistics, std::vector<AssetRootManifest>>
CaskAssetManager::hash_assets_and_create_manifest(const std::vector<AssetRootGroup>&, std::int64_t,
                                                  std::int64_t,
                                                  const std::optional<std::filesystem::path>&,
                                                  const ProgressCallback&) {
  throw std::logic_error("not yet");
}
std::pair<SummaryStatistics, Attachments> CaskAssetManager::upload_assets(
    std::vector<AssetRootManifest>, const ManagerUploadOptions&) {
  throw std::logic_error("not yet");
}
SummaryStatistics CaskAssetManager::resume_upload_asset(
    const std::vector<FileToUpload>&, const std::vector<FileToUpload>&, const std::string&,
    const std::optional<MultipartUploadData>&, const std::optional<std::filesystem::path>&,
    const ProgressCallback&, UploadStateMonitor*, UpdateMultipartUploadDataWorker*) {
  throw std::logic_error("not yet");
}
AssetManifest CaskAssetManager::create_manifest_for_single_root(
    const std::vector<std::string>&, const std::string&, ProgressTracker&,
    const std::optional<std::filesystem::path>&) {
  throw std::logic_error("not yet");
}

}  // namespace veldra::job_attachments
