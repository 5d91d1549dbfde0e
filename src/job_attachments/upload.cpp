#include "job_attachments/upload.hpp"

#include <stdexcept>

namespace veldra::job_attachments {

struct CaskAssetUploader::BucketStore {};

CaskAssetUploader::CaskAssetUploader(std::optional<StoreSession> session,
                                     SessionRefresh session_refresh, const IniConfig*)
    : session_(session.value_or(StoreSession{})), session_refresh_(std::move(session_refresh)) {}
CaskAssetUploader::~CaskAssetUploader() = default;

std::pair<std::string, std::string> CaskAssetUploader::upload_assets(
    const ProjectSettings&, AssetManifest, const std::optional<std::string>&,
    const std::filesystem::path&, const UploadAssetsOptions&) {
  throw std::logic_error("not yet");
}
void CaskAssetUploader::upload_input_files(const AssetManifest&, const std::string&,
                                           const std::filesystem::path&, const std::string&,
                                           ProgressTracker*,
                                           const std::optional<std::filesystem::path>&,
                                           const std::optional<std::vector<std::string>>&,
                                           UploadStateMonitor*, UpdateMultipartUploadDataWorker*,
                                           bool, const std::optional<MultipartUploadData>&) {
  throw std::logic_error("not yet");
}
void CaskAssetUploader::resume_upload_files(const std::vector<FileToUpload>&, const std::string&,
                                            const std::optional<MultipartUploadData>&,
                                            ManifestVersion,
                                            const std::optional<std::filesystem::path>&,
                                            ProgressTracker*, UploadStateMonitor*,
                                            UpdateMultipartUploadDataWorker*) {
  throw std::logic_error("not yet");
}
std::pair<bool, std::int64_t> CaskAssetUploader::upload_object_to_cas(
    const ManifestPath&, HashAlgorithm, const std::string&, const std::filesystem::path&,
    const std::string&, CaskCheckCache*, ProgressTracker*, UploadStateMonitor*,
    UpdateMultipartUploadDataWorker*, bool, bool, const std::optional<MultipartUploadData>&) {
  throw std::logic_error("not yet");
}
bool CaskAssetUploader::upload_file_to_cask(const std::filesystem::path&, const std::string&,
                                            const std::string&, ProgressTracker*,
                                            const std::optional<std::filesystem::path>&,
                                            UploadStateMonitor*, UpdateMultipartUploadDataWorker*,
                                            bool, const std::optional<MultipartUploadData>&) {
  throw std::logic_error("not yet");
}
void CaskAssetUploader::upload_bytes_to_cask(std::string_view, const std::string&,
                                             const std::string&, const BytesProgressHandler&,
                                             const std::map<std::string, std::string>&) {
  throw std::logic_error("not yet");
}
bool CaskAssetUploader::file_already_uploaded(const std::string&, const std::string&) {
  throw std::logic_error("not yet");
}
int CaskAssetUploader::credential_renewals() const { return renewals_.load(); }

std::vector<FileToUpload> files_to_upload_from_json(const nlohmann::ordered_json&) { return {}; }
StoreSession cask_store_session(std::shared_ptr<vireo::Session>) { return {}; }
StoreSession default_store_session() { return {}; }

}  // namespace veldra::job_attachments
