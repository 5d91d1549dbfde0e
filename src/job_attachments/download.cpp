#include "job_attachments/download.hpp"

#include <stdexcept>

namespace veldra::job_attachments {
// FIXME: bodies follow in the next commit; the interface is settled.
namespace {
[[noreturn]] void pending() { throw std::logic_error("download engine: not built yet"); }
}  // namespace

DownloadIncompleteError::DownloadIncompleteError(std::vector<FailedDownload> failed,
                                                 std::shared_ptr<const SummaryStatistics> summary)
    : AssetSyncError("download incomplete"),
      failed_files(std::move(failed)),
      summary_statistics(std::move(summary)) {}

DownloadEngineOptions& download_engine_options() {
  static DownloadEngineOptions options;
  return options;
}
std::string get_string_from_cask_obj(const std::string&, const std::string&, ObjectStore&) {
  pending();
}
AssetManifest get_manifest_from_cask(const std::string&, const std::string&, ObjectStore&) {
  pending();
}
AssetMetadata get_metadata_from_cask(const std::string&, const std::string&, ObjectStore&) {
  pending();
}
std::optional<std::string> _get_asset_root_from_cask(const std::string&, const std::string&,
                                                     ObjectStore&) {
  pending();
}
ObjectsByRoot get_job_input_paths_by_asset_root(const ProjectSettings&, const Attachments&,
                                                ObjectStore&) {
  pending();
}
ObjectsByRoot get_paths_from_single_manifest_by_asset_root(
    const ProjectSettings&, const std::string&, const std::string&,
    const std::optional<std::set<std::string>>&, const std::set<std::string>&, ObjectStore&) {
  pending();
}
DownloadResult download_file(const ManifestPath&, HashAlgorithm, const std::string&,
                             const std::string&, const std::string&, ObjectStore&, ProgressTracker*,
                             FileConflictResolution) {
  pending();
}
std::filesystem::path _next_free_copy_name(const std::filesystem::path&) { pending(); }
std::vector<std::vector<ManifestPath>> balanced_partition(std::vector<ManifestPath>&, std::size_t) {
  pending();
}
PartitionResult download_files_in_partition(const std::vector<ManifestPath>&, HashAlgorithm,
                                            const std::string&, const std::string&,
                                            const std::string&, const std::shared_ptr<ObjectStore>&,
                                            const std::shared_ptr<ObjectStore>&, ProgressTracker*,
                                            FileConflictResolution, const DownloadContext&,
                                            const CreateDownloadSession&) {
  pending();
}
std::vector<std::string> _download_files_parallel(
    std::vector<ManifestPath>, HashAlgorithm, int, const std::string&, const std::string&,
    const std::string&, const std::shared_ptr<ObjectStore>&, const std::shared_ptr<ObjectStore>&,
    ProgressTracker*, FileConflictResolution, const DownloadContext&, const CreateDownloadSession&,
    std::vector<FailedDownload>*) {
  pending();
}
std::vector<std::string> download_files(std::vector<ManifestPath>, HashAlgorithm,
                                        const std::string&, const ProjectSettings&,
                                        const std::shared_ptr<ObjectStore>&, ProgressTracker*,
                                        FileConflictResolution, const DownloadContext&,
                                        const CreateDownloadSession&,
                                        std::vector<FailedDownload>*) {
  pending();
}
DownloadSummaryStatistics download_files_from_manifests(
    const std::string&, const std::vector<std::pair<std::string, AssetManifest>>&,
    const std::string&, const std::optional<FileSystemPermissionSettings>&,
    const std::shared_ptr<ObjectStore>&, ProgressCallback, std::shared_ptr<spdlog::logger>) {
  pending();
}
Downloader::Downloader(ProjectSettings settings, std::shared_ptr<ObjectStore> store,
                       DownloadContext context, CreateDownloadSession create)
    : cask_settings(std::move(settings)),
      session(std::move(store)),
      download_context(std::move(context)),
      create_download_session(std::move(create)) {}
std::map<std::string, std::vector<std::string>> Downloader::get_object_paths_by_root() const {
  pending();
}
DownloadSummaryStatistics Downloader::download(FileConflictResolution, ProgressCallback) {
  pending();
}
SingleManifestDownloader::SingleManifestDownloader(
    ProjectSettings settings, const std::string&, const std::string&,
    std::shared_ptr<ObjectStore> store, const std::optional<std::set<std::string>>&,
    const std::set<std::string>&, DownloadContext context, CreateDownloadSession create)
    : Downloader(std::move(settings), std::move(store), std::move(context), std::move(create)) {
  pending();
}
void SingleManifestDownloader::set_root_path(const std::string&, const std::string&) { pending(); }
std::optional<AssetManifest> merge_asset_manifests(const std::vector<AssetManifest>&) { pending(); }
void _ensure_paths_within_directory(const std::string&, const std::vector<std::string>&) {
  pending();
}
void _check_available_storage(const std::vector<std::pair<std::string, std::int64_t>>&) {
  pending();
}
int _get_num_download_workers() { pending(); }
void _set_fs_group(const std::vector<std::string>&, const std::string&,
                   const FileSystemPermissionSettings&) {
  pending();
}
}  // namespace veldra::job_attachments
