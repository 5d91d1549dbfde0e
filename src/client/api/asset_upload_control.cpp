#include "client/api/asset_upload_control.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "client/api/asset_common.hpp"
#include "client/api/asset_lifecycle.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/engine_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/config/config_file.hpp"
#include "common/logging.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace ja = job_attachments;

Json change_upload_state(const std::string& project_id, const std::string& asset_id,
                         const std::string& state, const IniConfig* config) {
  return invoke_asset_operation(Json{{"upload_state", state}}, config, ResourceOp::PUT,
                                {.project_id = project_id, .asset_id = asset_id}, Resource::ASSETS);
}

// The hash a content-addressed key names: "<prefix>/Data/<hash>.<algorithm>".
std::optional<std::pair<std::string, ja::HashAlgorithm>> hash_of_key(const std::string& key) {
  const std::string name = fs::path(key).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const auto algorithm = ja::hash_algorithm_from_string(name.substr(dot + 1));
  if (!algorithm) return std::nullopt;
  return std::make_pair(name.substr(0, dot), *algorithm);
}

// A file whose content changed since its hash was taken would be stored under a key that names
// other content: every reader of that hash would get the wrong bytes. Missing files are left to
// the upload, which reports them.
void refuse_changed_files(const std::string& asset_id, const std::vector<ja::FileToUpload>& files) {
  std::vector<std::string> changed;
  for (const auto& file : files) {
    const auto expected = hash_of_key(file.caskLocation);
    if (!expected) continue;
    std::error_code error;
    if (!fs::is_regular_file(file.userLocation, error)) continue;
    std::string actual;
    try {
      actual = ja::hash_file(file.userLocation, expected->second);
    } catch (const std::system_error&) {
      continue;
    }
    if (actual != expected->first) changed.push_back(file.userLocation);
  }
  if (changed.empty()) return;
  std::string listed;
  for (const auto& path : changed) listed += "\n  " + path;
  throw ja::MisconfiguredInputsError(fmt::format(
      "The upload of asset {} cannot be resumed: {} changed since the upload began (the content "
      "no longer matches the asset's manifest):{}\nRecord the files as they are now with "
      "'asset update', or put the original content back.",
      asset_id, changed.size() == 1 ? "this file" : "these files", listed));
}

}  // namespace

Json pause_asset_upload(const std::string& project_id, const std::string& asset_id,
                        const IniConfig* config) {
  return record_combined_telemetry(
      "pause_asset_upload",
      [&] { return change_upload_state(project_id, asset_id, "PAUSED", config); },
      Json{{"project_id", project_id}, {"asset_id", asset_id}});
}

Json cancel_asset_upload(const std::string& project_id, const std::string& asset_id,
                         const IniConfig* config) {
  return record_combined_telemetry(
      "cancel_asset_upload",
      [&] {
        Json answer = change_upload_state(project_id, asset_id, "CANCELED", config);
        if (text_member(answer, "uploadState") == "CANCELED" &&
            text_member(answer, "assetState") == "PENDING_DELETE") {
          try {
            delete_asset(asset_id, project_id, true, config);
          } catch (const std::exception& error) {
            logging::logger()->warn(
                "Failed to delete newly created asset with cancelled upload: {}", error.what());
          }
        }
        return answer;
      },
      Json{{"project_id", project_id}, {"asset_id", asset_id}});
}

std::string resume_asset_upload(const std::string& project_id, const std::string& asset_id,
                                const IniConfig* config, const ja::ProgressCallback& on_progress,
                                const SummaryCallback& on_summary) {
  return record_combined_telemetry(
      "resume_asset_upload",
      [&]() -> std::string {
        const FullAsset asset = _retrieve_asset(project_id, asset_id, false, std::nullopt, config);
        if (asset.empty())
          throw ja::MisconfiguredInputsError(
              fmt::format("Asset {} not found in project {}", asset_id, project_id));
        const Json& record = asset.record;

        auto write_session = [project_id, asset_id, config] {
          return cask_store_session(get_asset_session(AccessRequestOp::WRITE,
                                                      AccessLocation::MANIFEST_AND_DATA, project_id,
                                                      asset_id, std::nullopt, config));
        };
        ja::EngineContext engine = make_engine_context(config);
        engine.store_session = write_session();
        engine.session_refresh = write_session;
        const ja::UploadServiceCalls service = engine.service;
        ja::ProjectSettings settings;
        settings.caskBucketName = text_member(record, "caskBucketName");
        settings.rootPrefix = text_member(record, "caskPrefix");
        settings.projectId = project_id;
        ja::CaskAssetManager manager(settings, std::move(engine));

        change_upload_state(project_id, asset_id, "UPLOADING", config);
        const auto data = ja::get_upload_data(service, project_id, asset_id);
        const auto list = [&](const char* member) {
          return data.is_object() && data.contains(member)
                     ? ja::files_to_upload_from_json(data[member])
                     : std::vector<ja::FileToUpload>{};
        };
        const std::vector<ja::FileToUpload> to_upload = list("filesToUpload");
        const std::vector<ja::FileToUpload> uploaded = list("uploadedFiles");
        const std::string bucket = text_member(data, "caskBucketName");
        std::optional<ja::MultipartUploadData> multipart;
        if (data.is_object() && data.contains("multipartUploadData") &&
            data["multipartUploadData"].is_object() && !data["multipartUploadData"].empty())
          multipart = data["multipartUploadData"];
        if ((to_upload.empty() && !multipart) || bucket.empty()) return asset_id;

        refuse_changed_files(asset_id, to_upload);
        auto log = logging::logger();
        ja::UploadStateMonitor monitor(log, project_id, asset_id, service);
        ja::UpdateMultipartUploadDataWorker worker(log, project_id, asset_id, service);
        const ja::SummaryStatistics summary = manager.resume_upload_asset(
            to_upload, uploaded, bucket, multipart, fs::path(config::get_cache_directory()),
            on_progress, &monitor, &worker);
        get_library_telemetry_client(config).record_upload_summary(summary);
        if (on_summary) on_summary("Upload", summary);
        return asset_id;
      },
      Json{{"project_id", project_id}, {"asset_id", asset_id}});
}

}  // namespace veldra::client::api
