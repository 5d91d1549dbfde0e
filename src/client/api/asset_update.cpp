/*
 * Updates an existing asset from local files, or previews the change, by loading the asset's
 * stored record, manifest and metadata and handing them to _construct_and_upload_asset.
 * update_asset checks the links in the input directories first, then reads the asset and enforces
 * name uniqueness on a rename. It also warns about removals that match nothing and passes the
 * walks it made on, so the files are not listed again. diff_asset runs the same construction as a
 * dry run and turns the resulting manifest into file entries through process_files. Both run
 * inside record_combined_telemetry under the asset and project ids.
 */
#include "client/api/asset_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "client/api/asset_common.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/asset_references.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/telemetry.hpp"
#include "common/logging.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Checks the directories' links and returns their walks, which the flow takes its files from.
std::shared_ptr<DirectoryScans> check_directories(
    const std::vector<std::string>& asset_files_and_dirs) {
  // Only directories are walked; a plain file has no links to check here.
  auto [files, directories] = separate_files_and_directories(asset_files_and_dirs);
  (void)files;
  auto scans = std::make_shared<DirectoryScans>();
  // The first directory with an escaping link throws.
  for (const auto& directory : directories) check_symlink_containment(*scans, directory);
  return scans;
}

// The asset with its current manifest and metadata document; "Asset {id} not found" when the
// service has no such asset in the project.
FullAsset read_asset(const std::string& project_id, const std::string& asset_id,
                     const IniConfig* config) {
  FullAsset full = _retrieve_asset(project_id, asset_id, true, std::nullopt, config);
  // An empty result is the only not-found signal checked, and the message carries the asset id.
  if (full.empty()) throw ja::MisconfiguredInputsError(fmt::format("Asset {} not found", asset_id));
  return full;
}

std::string asset_name_of(const Json& record) {
  const auto it = record.find("assetName");
  // A record without a string assetName gives "", which then serves as the current name.
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Paths asked to be removed that the asset does not hold are named (removal paths are the
// asset's own, relative to its root: a local path names nothing there); nothing else is removed
// in their place.
void warn_about_unknown_removals(const ExistingAsset& asset, const std::string& asset_id,
                                 const std::vector<std::string>& remove_content) {
  if (remove_content.empty()) return;
  for (const auto& path : remove_content) {
    bool held = false;
    if (asset.manifest)
      for (const auto& entry : asset.manifest->paths)
        if (entry.path == path || entry.path.starts_with(path + "/")) {
          held = true;
          break;
        }
    if (!held)
      logging::logger()->warn("'{}' is not in asset {}: there is nothing to remove there.", path,
                              asset_id);
  }
}

}  // namespace

std::optional<std::string> update_asset(const std::vector<std::string>& asset_files_and_dirs,
                                        const std::string& asset_id, const std::string& project_id,
                                        const UpdateAssetOptions& options) {
  Json ids = Json{{"asset_id", asset_id}, {"project_id", project_id}};
  Json updated = record_combined_telemetry(
      "update_asset",
      [&]() -> Json {
        // Containment is checked before the asset is read, so a bad link fails without any call to
        // the service.
        std::shared_ptr<DirectoryScans> scans = check_directories(asset_files_and_dirs);
        FullAsset full = read_asset(project_id, asset_id, options.config);
        ExistingAsset existing{std::move(full.record), std::move(full.manifest),
                               std::move(full.metadata)};
        const std::string current_name = asset_name_of(existing.record);
        // Uniqueness is checked only on an actual rename. Any asset already holding the new name,
        // returned as a non-empty array, refuses it.
        if (options.asset_name && *options.asset_name != current_name) {
          Json known = retrieve_known_assets(options.config, project_id, *options.asset_name);
          if (known.is_array() && !known.empty())
            throw ja::MisconfiguredInputsError("Asset names must be unique");
        }
        std::vector<std::string> removals = options.remove_content;
        // With remove, the given paths are removal targets too, so they are checked for warnings.
        // Only remove_content is passed on as content; the given paths travel through
        // remove_target_files.
        if (options.remove)
          removals.insert(removals.end(), asset_files_and_dirs.begin(), asset_files_and_dirs.end());
        warn_about_unknown_removals(existing, asset_id, removals);

        ConstructAndUploadInputs inputs;
        inputs.asset_files_and_dirs = asset_files_and_dirs;
        // Without a new name, the current one is kept.
        inputs.asset_name = options.asset_name.value_or(current_name);
        inputs.project_id = project_id;
        if (existing.metadata) inputs.template_id = existing.metadata->templateId;
        inputs.callbacks = options.callbacks;
        inputs.callbacks.output_callback = nullptr;
        inputs.asset_metadata_file_path = options.asset_metadata_file_path;
        inputs.asset_metadata_json = options.asset_metadata_json;
        inputs.comment = options.comment;
        inputs.thumbnail_path = options.thumbnail_path;
        inputs.asset_state = options.asset_state;
        inputs.remove_target_files = options.remove;
        inputs.remove_content = options.remove_content;
        inputs.remove_files_missing_locally = options.sync;
        inputs.destination_path = options.destination_path;
        inputs.yes = options.yes;
        inputs.config = options.config;
        inputs.is_json_format = options.is_json_format;
        inputs.require_paths_exist = options.require_paths_exist;
        inputs.existing_asset = std::move(existing);
        // The walks made by the containment check go with the inputs, for the construction to take
        // its files from.
        inputs.scans = std::move(scans);
        ConstructAndUploadResult result = _construct_and_upload_asset(inputs);
        // A result with no id becomes Json null, so update_asset returns nullopt for it.
        return result.asset_id ? Json(*result.asset_id) : Json(nullptr);
      },
      ids);
  if (updated.is_string()) return updated.get<std::string>();
  return std::nullopt;
}

Json diff_asset(const std::vector<std::string>& asset_files_and_dirs, const std::string& asset_id,
                const std::string& project_id, const DiffAssetOptions& options) {
  Json ids = Json{{"asset_id", asset_id}, {"project_id", project_id}};
  return record_combined_telemetry(
      "diff_asset",
      [&]() -> Json {
        // Unlike update_asset, no containment check is made and no walks are handed over.
        FullAsset full = read_asset(project_id, asset_id, options.config);
        const std::string name = asset_name_of(full.record);

        ConstructAndUploadInputs inputs;
        inputs.asset_files_and_dirs = asset_files_and_dirs;
        inputs.asset_name = name;
        inputs.project_id = project_id;
        if (full.metadata) inputs.template_id = full.metadata->templateId;
        inputs.remove_content = options.remove_content;
        inputs.dry_run = true;
        inputs.config = options.config;
        inputs.is_json_format = options.is_json_format;
        // full is copied, not moved, because its record is used again below for would_be.
        inputs.existing_asset = ExistingAsset{full.record, full.manifest, full.metadata};
        ConstructAndUploadResult result = _construct_and_upload_asset(inputs);

        // Without a history event or a manifest there is nothing to compare, and the diff is an
        // empty array.
        if (!result.metadata || !result.metadata->history || result.metadata->history->empty() ||
            !result.manifest)
          return Json::array();
        // The working metadata document was hashed with the rest under its own path: it is no
        // file of the asset. A removed path is listed once, as "deleted", though the dry run's
        // manifest (not yet trimmed for the write) still holds it.
        const ja::EventSummary& changes = result.metadata->history->back().fileChanges;
        std::set<std::string> removed;
        if (changes.removed) removed.insert(changes.removed->begin(), changes.removed->end());
        std::vector<ja::ManifestPath> entries;
        for (const auto& entry : result.manifest->paths)
          if (entry.path != result.working_metadata_path && !removed.count(entry.path))
            entries.push_back(entry);

        // Entries carry the would-be document's file times, not the stored version's.
        FullAsset would_be;
        would_be.record = full.record;
        would_be.manifest = result.manifest;
        would_be.metadata = result.metadata;
        ProcessFilesOptions process;
        process.include_hidden_files = false;
        // The same change summary read above goes to process_files along with the would-be asset,
        // with hidden files excluded.
        process.file_changes = result.metadata->history->back().fileChanges;
        process.config = options.config;
        return process_files(entries, would_be, process);
      },
      ids);
}

}  // namespace veldra::client::api
