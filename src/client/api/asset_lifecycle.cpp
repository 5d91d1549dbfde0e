/*
 * Client operations on an asset's life cycle: downloading one version's files, deleting, restoring
 * and listing soft-deleted assets, and issuing read credentials for one file. The download reads
 * the asset record, opens a manifest-scoped store and hands SingleManifestDownloader a factory
 * that asks for data credentials per batch of hashes (create_download_session_for_hashes). It then
 * strips internal files, shows the summary, settles the conflict resolution and downloads. The
 * other operations are single service calls wrapped in telemetry, except get_file_credentials,
 * which finds the file in the manifest and reads a session scoped to its hash.
 */
#include "client/api/asset_lifecycle.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "client/api/asset_common.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/engine_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/logging.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/download.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Works in a fixed order: validate the destination, read the record, build the downloader, filter,
// summarize, ask about conflicts, download, record telemetry. The caller may cancel only at the
// conflict step, and it returns nothing when that happens.
std::optional<ja::DownloadSummaryStatistics> run_download(const std::string& asset_id,
                                                          const std::string& destination,
                                                          const std::string& project_id,
                                                          const DownloadOptions& options) {
  const IniConfig* config = options.config;
  // Checked before anything is asked of the user: the engine refuses such a root too, but only
  // after the summary and the conflict question.
  if (!std::filesystem::path(destination).is_absolute())
    throw std::invalid_argument(
        fmt::format("The provided root path is not an absolute path: {}", destination));

  // The asset is read without full details; only the record's fields are used here.
  FullAsset asset = _retrieve_asset(project_id, asset_id, false, options.version_id, config);
  if (asset.empty())
    throw ja::MisconfiguredInputsError(
        fmt::format("Asset {} does not exist in project {}", asset_id, project_id));
  const Json& record = asset.record;
  // The record's key points at the version asked for, because the lookup swaps in that version's
  // key when version_id is set.
  const std::string manifest_key = text_member(record, "manifestObjectKey");
  if (manifest_key.empty())
    throw VeldraMgmtOperationError(
        fmt::format("Asset {} has no manifest yet; retry after a short delay.", asset_id));

  ja::ProjectSettings settings{.caskBucketName = text_member(record, "caskBucketName"),
                               .rootPrefix = text_member(record, "caskPrefix"),
                               .projectId = text_member(record, "projectId")};
  // When the record carries no project id, the caller's is used.
  if (settings.projectId.empty()) settings.projectId = project_id;
  // This store is scoped to the manifest location; data objects are read through per-batch stores
  // made by the factory below.
  std::shared_ptr<ja::ObjectStore> manifest_session = std::make_shared<ja::CaskObjectStore>(
      get_asset_cask_client(AccessRequestOp::READ, AccessLocation::MANIFEST, project_id, asset_id,
                            std::nullopt, config),
      settings.caskBucketName);
  // The context travels with each batch to the factory, which needs project_id and may use
  // asset_id.
  const ja::DownloadContext context{{"project_id", project_id}, {"asset_id", asset_id}};
  std::set<std::string> paths_to_filter;
  if (!options.include_hidden_files)
    paths_to_filter.insert(internal_files().begin(), internal_files().end());
  // Left unset, the downloader takes every path; it is set only when specific content is
  // requested.
  std::optional<std::set<std::string>> paths_to_download;
  if (!options.content.empty())
    paths_to_download.emplace(options.content.begin(), options.content.end());

  ja::SingleManifestDownloader downloader(
      make_engine_context(config), settings, manifest_key, destination, manifest_session,
      paths_to_download, paths_to_filter, context,
      [config, bucket = settings.caskBucketName](const std::vector<std::string>& hashes,
                                                 const std::shared_ptr<ja::ObjectStore>& session,
                                                 const ja::DownloadContext& batch_context) {
        // The bucket is captured by value, so the factory does not depend on `settings` still
        // existing.
        return create_download_session_for_hashes(hashes, session, batch_context, bucket, config);
      });
  // The downloader's roots are copied into a map keyed by root, filtered, then written back root
  // by root, which leaves the downloader's own ordering intact.
  if (!options.include_hidden_files) {
    // The plan keeps its roots in order; the filter works on them by name.
    std::map<std::string, ja::ManifestPathGroup> plan(downloader.objects_by_root.begin(),
                                                      downloader.objects_by_root.end());
    // Paths listed in `content` are passed along, so internal files named there can survive the
    // filter.
    filter_internal_files(plan, options.content);
    for (auto& [root, group] : downloader.objects_by_root) group = plan.at(root);
  }

  // The same path listing feeds both the summary callback and the conflict question.
  const PathsByRoot paths_by_root = downloader.get_object_paths_by_root();
  if (options.file_summary_callback) options.file_summary_callback(paths_by_root, options.json);

  // The default when nothing better is given.
  auto resolution = ja::FileConflictResolution::CREATE_COPY;
  const std::string resolution_text = options.conflict_resolution.value_or("NOT_SELECTED");
  // A conflict callback overrides the option: its answer is used, and an empty answer cancels the
  // download before any file is written.
  if (options.conflict_callback) {
    auto chosen = options.conflict_callback(resolution_text, options.auto_accept, paths_by_root);
    if (!chosen) return std::nullopt;
    resolution = *chosen;
  } else if (auto named = ja::file_conflict_resolution_from_name(resolution_text);
             named && *named != ja::FileConflictResolution::NOT_SELECTED) {
    // Without a callback, a recognized name other than NOT_SELECTED is used; an unknown or absent
    // name keeps CREATE_COPY.
    resolution = *named;
  }

  logging::logger()->info("Downloading files");
  ja::DownloadSummaryStatistics summary =
      downloader.download(resolution, options.progress_callback);
  // Telemetry is recorded only after a download that returned normally.
  get_library_telemetry_client(config).record_download_summary(summary);
  return summary;
}

}  // namespace

std::optional<ja::DownloadSummaryStatistics> download(const std::string& asset_id,
                                                      const std::string& destination,
                                                      const std::optional<std::string>& project_id,
                                                      const DownloadOptions& options) {
  // An empty project id counts the same as none and falls back to the configured default project.
  std::string project = project_id.value_or("");
  if (project.empty()) project = config::get_setting("defaults.project_id", options.config);
  std::optional<ja::DownloadSummaryStatistics> summary;
  Json ids = {{"asset_id", asset_id}, {"project_id", project}};
  // Telemetry carries version_id only when one was given.
  if (options.version_id) ids["version_id"] = *options.version_id;
  record_combined_telemetry(
      "download",
      [&] {
        summary = run_download(asset_id, destination, project, options);
        // Telemetry gets whether a summary came back, i.e. false for a cancelled download.
        return Json(summary.has_value());
      },
      ids);
  return summary;
}

std::shared_ptr<ja::ObjectStore> create_download_session_for_hashes(
    const std::vector<std::string>& file_hashes, const std::shared_ptr<ja::ObjectStore>&,
    const std::map<std::string, std::string>& download_context, const std::string& bucket,
    const IniConfig* config) {
  // Each batch writes a debug line listing every hash it asks for.
  return record_debug_telemetry_event("create_download_session_for_hashes", [&] {
    logging::logger()->debug("Requesting read access to {} objects: {}", file_hashes.size(),
                             fmt::join(file_hashes, ", "));
    auto project = download_context.find("project_id");
    // An empty project id is rejected just like a missing one.
    if (project == download_context.end() || project->second.empty())
      throw VeldraMgmtOperationError(
          "Internal error occurred while getting project and info for download operation");
    auto asset = download_context.find("asset_id");
    std::optional<std::string> asset_id;
    // An empty asset id becomes no asset id instead of an empty one.
    if (asset != download_context.end() && !asset->second.empty()) asset_id = asset->second;
    // The credentials are scoped to data objects of exactly these hashes.
    auto client = get_asset_cask_client(AccessRequestOp::READ, AccessLocation::DATA,
                                        project->second, asset_id, file_hashes, config);
    return std::shared_ptr<ja::ObjectStore>(std::make_shared<ja::CaskObjectStore>(client, bucket));
  });
}

Json delete_asset(const std::string& asset_id, const std::string& project_id, bool force,
                  const IniConfig* config) {
  return record_combined_telemetry("delete_asset", [&] {
    Query query;
    // Without force no query is sent, and the delete is the soft one.
    if (force) query = Json{{"force", "true"}};
    return invoke_asset_operation(std::nullopt, config, ResourceOp::DELETE,
                                  {.project_id = project_id, .asset_id = asset_id},
                                  Resource::ASSETS, query);
  });
}

Json restore_deleted_assets(const std::string& project_id, const std::string& asset_id,
                            const IniConfig* config) {
  return record_combined_telemetry("restore_deleted_assets", [&] {
    // Restoring is a PUT that sets the state to DRAFT on the asset.
    return invoke_asset_operation(Json{{"asset_state", "DRAFT"}}, config, ResourceOp::PUT,
                                  {.project_id = project_id, .asset_id = asset_id});
  });
}

Json list_soft_deleted_assets(const std::optional<std::string>& project_id,
                              const IniConfig* config) {
  return record_combined_telemetry("list_soft_deleted_assets", [&] {
    std::optional<std::string> project;
    // An empty project id is sent as no project, which asks for the library-wide list.
    if (project_id && !project_id->empty()) project = project_id;
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {.project_id = project},
                                  Resource::ASSETS,
                                  Json{{"asset_state", std::string(ASSET_STATE_PENDING_DELETE)}});
  });
}

Json get_file_credentials(const std::string& asset_id, const std::string& project_id,
                          const std::string& file_path,
                          const std::optional<std::string>& version_id, const IniConfig* config) {
  // Full details are requested, because the file's hash and the manifest are both needed.
  FullAsset asset = _base_retrieve_asset(project_id, asset_id, true, version_id, config);
  if (asset.empty()) throw VeldraMgmtOperationError(fmt::format("Asset {} not found", asset_id));
  if (!asset.manifest)
    throw VeldraMgmtOperationError(fmt::format("No manifest found for asset {}", asset_id));
  const ja::ManifestPath* entry = nullptr;
  // The first manifest entry whose path matches exactly wins.
  for (const auto& candidate : asset.manifest->paths)
    if (candidate.path == file_path) {
      entry = &candidate;
      break;
    }
  if (!entry)
    throw VeldraMgmtOperationError(
        fmt::format("File {} not found in asset {}", file_path, asset_id));
  // The session's scope is this one file's hash.
  auto session = get_asset_session(AccessRequestOp::READ, AccessLocation::DATA, project_id,
                                   asset_id, std::vector<std::string>{entry->hash}, config);
  // One read of the source gives a consistent set of the three.
  const vireo::Credentials credentials = session->credentials();
  // The bucket and prefix come from the record, so the object key matches what the session may
  // read.
  const std::string bucket = text_member(asset.record, "caskBucketName");
  return Json{
      {"accessKeyId", credentials.access_key_id},
      {"secretAccessKey", credentials.secret_access_key},
      {"sessionToken", credentials.session_token},
      {"hash", entry->hash},
      {"path", file_path},
      {"caskBucket", bucket},
      {"objectKey", get_data_object_key(entry->hash, text_member(asset.record, "caskPrefix"),
                                        &*asset.manifest)}};
}

}  // namespace veldra::client::api
