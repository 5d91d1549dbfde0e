/*
 * Pauses, cancels and resumes an asset's upload by writing its upload state to the service, and
 * for a resume uploads what the service still lists as pending. A resume first reads the asset
 * record and the service's upload data. It takes the local folder from this client's own record of
 * the latest version and checks every pending file against that folder and against its content
 * key. Only then does it set the state to UPLOADING, build a cask store manager with a refreshable
 * write session, and resume from the pending files, the uploaded ones and any multipart data.
 * Cancel also deletes the asset when the service's answer marks it PENDING_DELETE.
 */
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
#include "client/api/upload_roots.hpp"
#include "client/config/config_file.hpp"
#include "common/logging.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace ja = job_attachments;

// One PUT on the asset whose body carries only upload_state; the service's answer is returned as
// it comes. Pause, cancel and resume all go through here.
Json change_upload_state(const std::string& project_id, const std::string& asset_id,
                         const std::string& state, const IniConfig* config) {
  return invoke_asset_operation(Json{{"upload_state", state}}, config, ResourceOp::PUT,
                                {.project_id = project_id, .asset_id = asset_id}, Resource::ASSETS);
}

// Each path starts a new line indented by two spaces, so the result can follow a colon in a
// message; an empty list gives an empty string.
std::string listed(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) out += "\n  " + path;
  return out;
}

// The folder this account's client recorded for the asset's latest version when it registered
// it. The service's root path is never used: whoever may register a version writes it, and a
// resume below it would upload the files of that member's choosing.
std::string recorded_root(const std::string& asset_id, const Json& record) {
  // The local record of upload roots is looked up by asset id and the latest version's manifest
  // key; a root found there is used as it is.
  const std::string key = text_member(record, "manifestObjectKey");
  if (auto root = recorded_upload_root(asset_id, key)) return *root;
  // The registering member is read only for the message, and only when versions is a non-empty
  // array ending in an object; otherwise the message leaves that clause out.
  std::string registered_by;
  if (record.contains("versions") && record["versions"].is_array() && !record["versions"].empty() &&
      record["versions"].back().is_object())
    registered_by = text_member(record["versions"].back(), "createdBy");
  // With no recorded root the resume stops here, before the state change in resume_asset_upload,
  // so nothing on the service has moved.
  throw ja::MisconfiguredInputsError(fmt::format(
      "The upload of asset {} cannot be resumed here: its latest version ({}{}) was not "
      "registered from this account on this computer, so which local folder holds its files is "
      "not known. Nothing was uploaded. Resume it where that version was created or updated, or "
      "upload your files again with 'asset update'.",
      asset_id, key.empty() ? "none recorded" : key,
      registered_by.empty() ? "" : ", registered by " + registered_by));
}

// Every file the service names for the resume, checked before anything is sent: its key must
// name content this client can hash, the file must lie below `root` (links resolved), and its
// bytes must still be the content its key names; otherwise the whole resume is refused. A
// changed file would be stored under a key that names other content; a file outside the root
// is not the asset's. Missing files are left to the upload, which reports them.
void check_resumed_files(const std::string& asset_id, const std::string& root,
                         const std::vector<ja::FileToUpload>& files) {
  std::error_code error;
  // The root is compared in two forms, lexically normalised and with links resolved; if resolving
  // fails, the lexical form serves for both comparisons.
  const fs::path lexical_root = fs::path(root).lexically_normal();
  fs::path resolved_root = fs::weakly_canonical(lexical_root, error);
  if (error) resolved_root = lexical_root;
  std::vector<std::string> outside, changed;
  for (const auto& file : files) {
    ja::KeyedContent expected;
    try {
      // The key gives the algorithm and hash of the content it names; a key that cannot be read
      // stops the whole resume, with its reason appended.
      expected = ja::content_of_key(file.caskLocation);
    } catch (const ja::MisconfiguredInputsError& unusable) {
      throw ja::MisconfiguredInputsError(
          fmt::format("The upload of asset {} cannot be resumed: the file {} is to be stored "
                      "under a key this client cannot check. {}\nNothing was uploaded.",
                      asset_id, file.userLocation, unusable.what()));
    }
    const fs::path location = fs::path(file.userLocation).lexically_normal();
    fs::path resolved = fs::weakly_canonical(location, error);
    if (error) resolved = location;
    // A file is outside when its path is relative, or its normalised or resolved path is not below
    // the matching root. For example, with root /data/a, the file /data/a/../b/x normalises to
    // /data/b/x and is outside; a link below the root that points elsewhere fails only the
    // resolved check.
    if (!location.is_absolute() || !ja::_is_relative_to(location.string(), lexical_root.string()) ||
        !ja::_is_relative_to(resolved.string(), resolved_root.string())) {
      // Outside files are collected rather than thrown at once, so the message lists them all;
      // they are never hashed.
      outside.push_back(file.userLocation);
      continue;
    }
    // A path that is not a regular file, including a missing one, is skipped here; the upload
    // reports it.
    if (!fs::is_regular_file(location, error)) continue;
    std::string actual;
    try {
      // Hashing uses the key's own algorithm; a read error skips the file, the same as a missing
      // one.
      actual = ja::hash_file(location.string(), expected.algorithm);
    } catch (const std::system_error&) {
      continue;
    }
    if (actual != expected.hash) changed.push_back(file.userLocation);
  }
  // Outside files are reported before changed ones, so when both occur only the outside list is
  // shown.
  if (!outside.empty())
    throw ja::MisconfiguredInputsError(fmt::format(
        "The upload of asset {} cannot be resumed: the service lists {} outside the folder the "
        "asset's files were uploaded from ({}):{}\nNothing was uploaded. Check who registered the "
        "asset's latest version ('asset get') before resuming it, or upload your files again with "
        "'asset update'.",
        asset_id, outside.size() == 1 ? "this file" : "these files", root, listed(outside)));
  if (!changed.empty())
    throw ja::MisconfiguredInputsError(fmt::format(
        "The upload of asset {} cannot be resumed: {} changed since the upload began (the content "
        "no longer matches the asset's manifest):{}\nRecord the files as they are now with "
        "'asset update', or put the original content back.",
        asset_id, changed.size() == 1 ? "this file" : "these files", listed(changed)));
}

}  // namespace

Json pause_asset_upload(const std::string& project_id, const std::string& asset_id,
                        const IniConfig* config) {
  // A single state change, recorded in telemetry under this name with the project and asset ids.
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
        // Only this pair of answers triggers the deletion; any other answer is returned without
        // deleting.
        if (text_member(answer, "uploadState") == "CANCELED" &&
            text_member(answer, "assetState") == "PENDING_DELETE") {
          try {
            // A failed deletion is logged as a warning, and the state change's answer is still
            // returned.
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
        // An empty result means no such asset, and the resume is refused before any state change.
        const FullAsset asset = _retrieve_asset(project_id, asset_id, false, std::nullopt, config);
        if (asset.empty())
          throw ja::MisconfiguredInputsError(
              fmt::format("Asset {} not found in project {}", asset_id, project_id));
        const Json& record = asset.record;

        // Captured by value so it can outlive this scope as session_refresh; each call asks for a
        // new write session on both the manifest and the data.
        auto write_session = [project_id, asset_id, config] {
          return cask_store_session(get_asset_session(AccessRequestOp::WRITE,
                                                      AccessLocation::MANIFEST_AND_DATA, project_id,
                                                      asset_id, std::nullopt, config));
        };
        ja::EngineContext engine = make_engine_context(config);
        engine.store_session = write_session();
        engine.session_refresh = write_session;
        // Copied before the engine is moved into the manager, because get_upload_data, the monitor
        // and the worker all use the service calls afterwards.
        const ja::UploadServiceCalls service = engine.service;
        ja::ProjectSettings settings;
        // Bucket and prefix for the manager come from the asset record, while the bucket used for
        // the upload itself comes from the upload data.
        settings.caskBucketName = text_member(record, "caskBucketName");
        settings.rootPrefix = text_member(record, "caskPrefix");
        settings.projectId = project_id;
        ja::CaskAssetManager manager(settings, std::move(engine));

        // Read and checked before the state changes: a refused resume leaves the asset as it was.
        const auto data = ja::get_upload_data(service, project_id, asset_id);
        // Data that is not an object, or lacks the member, gives an empty list.
        const auto list = [&](const char* member) {
          return data.is_object() && data.contains(member)
                     ? ja::files_to_upload_from_json(data[member])
                     : std::vector<ja::FileToUpload>{};
        };
        const std::vector<ja::FileToUpload> to_upload = list("filesToUpload");
        const std::vector<ja::FileToUpload> uploaded = list("uploadedFiles");
        const std::string bucket = text_member(data, "caskBucketName");
        std::optional<ja::MultipartUploadData> multipart;
        // Multipart data counts only when present as a non-empty object.
        if (data.is_object() && data.contains("multipartUploadData") &&
            data["multipartUploadData"].is_object() && !data["multipartUploadData"].empty())
          multipart = data["multipartUploadData"];
        // There is work only when files or a multipart upload remain and a bucket is named. With
        // no files, no multipart data and a bucket, the state still becomes UPLOADING, no folder
        // or file is checked, and no summary is produced.
        const bool work = (!to_upload.empty() || multipart) && !bucket.empty();
        std::string root;
        if (work) {
          root = recorded_root(asset_id, record);
          check_resumed_files(asset_id, root, to_upload);
        }

        change_upload_state(project_id, asset_id, "UPLOADING", config);
        if (!work) return asset_id;
        auto log = logging::logger();
        ja::UploadStateMonitor monitor(log, project_id, asset_id, service);
        ja::UpdateMultipartUploadDataWorker worker(log, project_id, asset_id, service);
        // Resumes from the recorded root, using the local cache directory. The monitor and the
        // worker are passed by address and live until this call returns.
        const ja::SummaryStatistics summary = manager.resume_upload_asset(
            root, to_upload, uploaded, bucket, multipart, fs::path(config::get_cache_directory()),
            on_progress, &monitor, &worker);
        // The summary goes to telemetry on every resume that uploads, and to on_summary only when
        // a callback is set.
        get_library_telemetry_client(config).record_upload_summary(summary);
        if (on_summary) on_summary("Upload", summary);
        return asset_id;
      },
      Json{{"project_id", project_id}, {"asset_id", asset_id}});
}

}  // namespace veldra::client::api
