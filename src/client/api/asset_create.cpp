/*
 * Creates a new asset, or a new version of an existing one, from local files and directories. One
 * AssetFlow run goes through fixed steps in order: identify the asset, load the project, gather
 * and expand the input references, prepare the metadata document, hash, register the version, then
 * upload and wait for the service to show it. Each step leaves its results in the flow's members
 * for the steps after it. The manifest write hooks give the working metadata file and the
 * thumbnail their internal names just before a manifest is written, and restore their own paths
 * afterwards. create_asset checks the name, thumbnail and symlinks first, then runs the flow under
 * combined telemetry.
 */
#include "client/api/asset_create.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "client/api/asset_changes.hpp"
#include "client/api/asset_common.hpp"
#include "client/api/asset_references.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/engine_context.hpp"
#include "client/api/projects.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/api/upload_roots.hpp"
#include "client/api/validation.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "client/utils/path_utils.hpp"
#include "common/logging.hpp"
#include "common/termination_cleanup.hpp"
#include "common/text.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"
#include "job_attachments/upload_helpers/upload_state_monitor.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace ja = job_attachments;

// Removes the working metadata file this flow created, however the flow ends: an error or a
// cancellation (Ctrl+C) through the destructor, SIGTERM or SIGHUP through the program's
// termination clean-up.
class WorkingFileGuard {
 public:
  // Not copyable, so only one guard can ever remove a given working file.
  WorkingFileGuard() = default;
  WorkingFileGuard(const WorkingFileGuard&) = delete;
  WorkingFileGuard& operator=(const WorkingFileGuard&) = delete;
  // Reaches remove() on every exit from the owning flow, whether by return, exception or
  // cancellation; after an explicit remove() it does nothing.
  ~WorkingFileGuard() { remove(); }
  // Registers the path for removal on SIGTERM or SIGHUP as well; a second call replaces both the
  // path and that registration.
  void own(const std::string& path) {
    path_ = path;
    on_termination_.emplace(path);
  }
  // Can be called any number of times: path_ is cleared at the end, so a later call, including the
  // destructor's, returns at once.
  void remove() {
    if (!path_) return;
    // The termination registration is dropped before the file goes, so later termination clean-up
    // is no longer tied to a path that is already being removed.
    on_termination_.reset();
    std::error_code error;
    // Uses the error_code overload: a failure is only logged, so clean-up never throws out of the
    // destructor. A file that is already gone is not reported as an error.
    fs::remove(*path_, error);
    if (error)
      logging::logger()->warn("Could not remove the working metadata file {}: {}", *path_,
                              error.message());
    path_.reset();
  }

 private:
  std::optional<std::string> path_;
  std::optional<RemoveOnTermination> on_termination_;
};

bool path_is_directory(const std::string& path) {
  std::error_code error;
  // Missing, unreadable or non-directory paths all read as false instead of throwing, so
  // expand_directories can decide how to treat them.
  return fs::is_directory(normalize_path(path), error);
}

// Drops the entries equal to `path` or below it.
void remove_entries(ja::AssetManifest& manifest, const std::string& path) {
  // Matches the path itself and anything under it as a directory. The "/" suffix keeps "a/b" from
  // also dropping "a/bc".
  std::erase_if(manifest.paths, [&](const ja::ManifestPath& entry) {
    return entry.path == path || entry.path.starts_with(path + "/");
  });
}

// Renames only the first entry whose path matches exactly. When none matches, it logs at info
// level and leaves the manifest unchanged.
void rename_entry(ja::AssetManifest& manifest, const std::string& from, const std::string& to) {
  for (auto& entry : manifest.paths) {
    if (entry.path != from) continue;
    entry.path = to;
    return;
  }
  logging::logger()->info("{} not found to rename", from);
}

std::string manifest_text(const ja::AssetManifest& manifest) {
  return ja::manifest_to_canonical_json_string(manifest);
}

// The project's storage settings as the engine takes them.
ja::ProjectSettings project_settings_of(const Json& project) {
  // Any member that is absent or not text becomes "".
  ja::ProjectSettings settings;
  auto text = [&](const char* member) {
    return project.contains(member) && project[member].is_string()
               ? project[member].get<std::string>()
               : std::string();
  };
  settings.caskBucketName = text("caskBucketName");
  settings.rootPrefix = text("rootPrefix");
  settings.projectId = text("projectId");
  return settings;
}

// "Asset names must be unique", with the asset that holds the name and, when its upload never
// finished (a killed or failed create), what to do about it. A listing shows the upload state as
// last checked, so an unfinished one is read again: reading the asset completes an upload whose
// content has all arrived.
std::string name_taken_message(Json existing, const std::string& project_id,
                               const IniConfig* config) {
  // A record without an assetId cannot be named, so the plain message is all that is given.
  const std::string id = text_member(existing, "assetId");
  if (id.empty()) return "Asset names must be unique";
  // A listing can show an outdated state, so any state other than COMPLETE is read again. The
  // fresh record replaces the listed one only when it is a non-empty object; otherwise the listing
  // is kept.
  if (text_member(existing, "uploadState") != "COMPLETE") {
    OperationIds ids;
    ids.project_id = project_id;
    ids.asset_id = id;
    Json fresh =
        invoke_asset_operation(std::nullopt, config, ResourceOp::GET, ids, Resource::ASSETS);
    if (fresh.is_object() && !fresh.empty()) existing = std::move(fresh);
  }
  std::string message = fmt::format("Asset names must be unique: asset {} is named '{}'.", id,
                                    text_member(existing, "assetName"));
  const std::string state = text_member(existing, "uploadState");
  // For example, state "IN_PROGRESS" adds " Its upload is IN_PROGRESS (an earlier create did not
  // finish)." followed by the step that removes or resumes the asset. An empty state adds nothing.
  if (!state.empty() && state != "COMPLETE")
    message += fmt::format(" Its upload is {} (an earlier create did not finish). {}", state,
                           unfinished_upload_next_step(id, project_id, true));
  return message;
}

void write_working_metadata(const std::string& path, const ja::AssetMetadata& metadata) {
  const std::string text = metadata.encode();
  // trunc replaces whatever the file held, including the empty file that get_metadata_object
  // created.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // The stream is checked after close, so a failed flush also counts as a failure. When errno is 0
  // the error is reported as EIO instead, so it never reads as success.
  if (!out)
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "Cannot write the metadata file " + path);
}

// Stores a thumbnail that lies outside the asset root under the key of the hash its manifest
// entry records; returns (its size, whether it was written now).
std::pair<std::int64_t, bool> upload_outside_thumbnail(
    ja::CaskAssetManager& manager, const std::vector<ja::AssetRootManifest>& root_manifests,
    const std::string& thumbnail, const std::string& manifest_path, const std::string& bucket,
    const std::string& data_prefix) {
  // The first root whose manifest lists manifest_path wins. The key is
  // "<data_prefix>/<hash>.<algorithm>", built the same way as the uploader's data keys.
  for (const auto& root : root_manifests) {
    if (!root.asset_manifest) continue;
    for (const auto& entry : root.asset_manifest->paths) {
      if (entry.path != manifest_path) continue;
      const std::string key = data_prefix + "/" + entry.hash + "." +
                              std::string(ja::to_string(root.asset_manifest->hashAlg));
      // An object already under that key is left as it is and reported as not written now. The
      // size is still returned so the caller can account for it.
      if (manager.uploader().file_already_uploaded(bucket, key)) return {entry.size, false};
      if (!manager.uploader().upload_file_to_cask(thumbnail, bucket, key))
        throw ja::AssetSyncError("The thumbnail " + thumbnail + " could not be read for upload.");
      return {entry.size, true};
    }
  }
  // Reached only when no root manifest lists the thumbnail's path.
  throw ja::AssetSyncError("The thumbnail " + thumbnail + " is missing from the manifest.");
}

}  // namespace

// Hides the internal files from the counts shown to the user; bytes are not adjusted. Internal
// files are taken from the skipped count first and only then from the processed count. Example:
// total 10, skipped 1, processed 9 and internal 2 become total 8, skipped 0, processed 9 − (2 − 1)
// = 8.
ja::SummaryStatistics _adjust_summary_for_display(const ja::SummaryStatistics& summary,
                                                  int internal_count) {
  if (internal_count <= 0) return summary;
  ja::SummaryStatistics adjusted = summary;
  adjusted.total_files = summary.total_files - internal_count;
  if (summary.skipped_files >= internal_count) {
    adjusted.skipped_files = summary.skipped_files - internal_count;
  } else {
    adjusted.skipped_files = 0;
    adjusted.processed_files = summary.processed_files - (internal_count - summary.skipped_files);
  }
  return adjusted;
}

// Runs just before each manifest is written. The working files get their internal names, and
// removed content leaves the manifest.
void apply_pre_manifest_write_hook(ja::AssetManifest& manifest,
                                   const std::optional<std::string>& relative_metadata_path,
                                   const std::optional<std::string>& relative_thumbnail_path,
                                   const std::vector<std::string>& removed_paths,
                                   const std::vector<std::string>& remove_content) {
  auto log = logging::logger();
  log->debug("Manifest before the write hook: {}", manifest_text(manifest));
  if (relative_metadata_path) {
    // Drops any entry already holding the internal name, such as one from the existing manifest.
    // After the rename exactly one entry carries that name.
    remove_entries(manifest, std::string(ASSET_METADATA_FILENAME));
    rename_entry(manifest, *relative_metadata_path, std::string(ASSET_METADATA_FILENAME));
  }
  if (relative_thumbnail_path) {
    remove_entries(manifest, std::string(ASSET_THUMBNAIL_FILENAME));
    rename_entry(manifest, *relative_thumbnail_path, std::string(ASSET_THUMBNAIL_FILENAME));
  }
  // Only an entry at the root named ".DS_Store" (and anything under that name) is matched; one
  // inside a subfolder has a longer path and is kept.
  remove_entries(manifest, ".DS_Store");
  for (const auto& path : removed_paths) remove_entries(manifest, path);
  // remove_content also holds the sync-mode additions from prepare_metadata.
  for (const auto& path : remove_content) remove_entries(manifest, path);
  log->debug("Manifest after the write hook: {}", manifest_text(manifest));
}

// Renames the internal names back to the working files' own relative paths. Entries dropped by the
// pre-write hook are not restored.
void apply_post_manifest_write_hook(ja::AssetManifest& manifest,
                                    const std::optional<std::string>& relative_metadata_path,
                                    const std::optional<std::string>& relative_thumbnail_path) {
  if (relative_metadata_path)
    rename_entry(manifest, std::string(ASSET_METADATA_FILENAME), *relative_metadata_path);
  if (relative_thumbnail_path)
    rename_entry(manifest, std::string(ASSET_THUMBNAIL_FILENAME), *relative_thumbnail_path);
}

namespace {

// One run of the shared create/update flow, in named steps; what the steps settle for the ones
// after them lives here. The working metadata file is removed however the run ends.
class AssetFlow {
 public:
  // Uses the caller's scans when given, so the walks made by the containment check are reused.
  // remove_content_ is a copy, because sync mode adds to it.
  explicit AssetFlow(const ConstructAndUploadInputs& in)
      : in_(in),
        config_(in.config),
        log_(logging::logger()),
        scans_(in.scans ? in.scans : std::make_shared<DirectoryScans>()),
        remove_content_(in.remove_content) {}
  // Runs each step once; a flow object is not meant to be run a second time.
  ConstructAndUploadResult run();

 private:
  // Where the manifest goes and its hash, as registered with the service.
  struct Registration {
    std::string manifest_name;
    std::optional<std::string> manifest_hash;
  };

  void identify_asset();
  void load_project();
  void gather_references();
  void refuse_inputs_outside_root() const;
  void prepare_metadata();
  // The template check runs on the references as given and again once directories are expanded.
  void check_template();
  void expand_directories();
  std::unique_ptr<ja::CaskAssetManager> make_manager(ja::EngineContext engine);
  std::vector<ja::AssetRootManifest> hash_inputs(ja::CaskAssetManager& manager,
                                                 const ja::AssetUploadGroup& upload_group);
  Registration register_asset(const std::optional<ja::AssetManifest>& manifest);
  void upload(ja::CaskAssetManager& manager, const ja::AssetUploadGroup& upload_group,
              const std::vector<ja::AssetRootManifest>& root_manifests,
              const Registration& registration, ja::UploadStateMonitor& state_monitor,
              ja::UpdateMultipartUploadDataWorker& data_worker);
  void report_summary(const std::string& title, const ja::SummaryStatistics& summary) const;
  // Whether the service reads the asset's upload as complete.
  bool upload_completed() const;
  // What to do about an upload that stopped after the version was registered.
  std::string unfinished_upload_step() const;

  // A reference: the inputs must outlive the flow, as they do in _construct_and_upload_asset,
  // where the flow is a temporary.
  const ConstructAndUploadInputs& in_;
  const IniConfig* config_;
  std::shared_ptr<spdlog::logger> log_;
  WorkingFileGuard working_file_;
  // The one walk of each input directory, and the status of every file it met: read once, and
  // taken by the change detection, the grouping and the hashing in place of reading it again.
  std::shared_ptr<DirectoryScans> scans_;
  AssetReferences references_;
  std::vector<std::string> remove_content_;
  std::string asset_id_;
  // The version an update is built from: the new one is registered only while it is current.
  std::optional<VersionBase> base_;
  std::optional<std::string> existing_template_id_;
  Json project_;
  std::string manifest_prefix_, data_prefix_;
  std::optional<std::string> thumbnail_;
  std::string root_path_;
  std::optional<ja::AssetManifest> existing_manifest_;
  MetadataObject metadata_;
  std::optional<std::string> relative_metadata_path_, relative_thumbnail_path_;
  std::vector<std::string> removed_paths_;
};

void AssetFlow::identify_asset() {
  // An update keeps the asset's id and takes its current version as the base, so the new version
  // is registered only while that base is still current.
  if (in_.existing_asset) {
    asset_id_ = text_member(in_.existing_asset->record, "assetId");
    base_ = version_base_of(in_.existing_asset->record, "veldra-mgmt asset update");
    if (in_.existing_asset->metadata)
      existing_template_id_ = in_.existing_asset->metadata->templateId;
  } else {
    // A new asset gets "asset-" followed by a fresh GUID, before anything reaches the service.
    asset_id_ = "asset-" + ja::_generate_random_guid();
  }
  // Reported before any upload work, so the caller has the id even when a later step fails. A dry
  // run reports nothing.
  if (!in_.dry_run && in_.callbacks.output_callback) in_.callbacks.output_callback(asset_id_);
}

void AssetFlow::load_project() {
  std::optional<Json> project = get_project(in_.project_id, config_);
  // Stops before anything is stored when the project is absent or comes back empty.
  if (!project || !project->is_object() || project->empty())
    throw VeldraMgmtOperationError(
        fmt::format("Project {} was not found: nothing was written.", in_.project_id));
  project_ = std::move(*project);
  manifest_prefix_ = text_member(project_, "manifestPrefix");
  // For example, rootPrefix "p1" gives "p1/Data". Without a rootPrefix the result is "/Data".
  data_prefix_ = text_member(project_, "rootPrefix") + "/Data";
}

void AssetFlow::gather_references() {
  // In removal mode the given paths name content to drop, not content to add, so they are not
  // turned into references.
  if (!in_.remove_target_files)
    for (const auto& path : in_.asset_files_and_dirs)
      apply_asset_references(path, references_, scans_.get());
  if (in_.thumbnail_path) thumbnail_ = absolute_path(*in_.thumbnail_path);
  // The root is predicted from the given files, directories and metadata file path. Every manifest
  // path is relative to it.
  root_path_ = utils::predictable_root_path(
      references_.input_filenames, references_.input_directories, in_.asset_metadata_file_path);
  existing_manifest_ = in_.existing_asset ? in_.existing_asset->manifest : std::nullopt;
  refuse_inputs_outside_root();
}

// Every file of a version is recorded by its path below the root: a file elsewhere (a --file
// beside a --directory) has no such path. It is refused before anything is hashed, rather than
// the root silently widened, which would rename every file the asset already holds.
void AssetFlow::refuse_inputs_outside_root() const {
  // For example, with root "/w/a", the input "/w/b.txt" is listed, while "/w/a/x/b.txt" is
  // accepted.
  std::vector<std::string> outside;
  for (const auto& path : references_.input_filenames)
    if (!ja::_is_relative_to(path, root_path_)) outside.push_back(path);
  if (outside.empty()) return;
  std::string listed;
  for (const auto& path : outside) listed += "\n  " + path;
  throw ja::MisconfiguredInputsError(fmt::format(
      "{} outside the asset's root folder {}:{}\nEvery file must lie inside the root: give the "
      "folder that holds them all with --directory, or record the other files with their own "
      "update.",
      outside.size() == 1 ? "This input lies" : "These inputs lie", root_path_, listed));
}

void AssetFlow::prepare_metadata() {
  // The new version's number is the count of existing versions plus one. Three recorded versions
  // give 4; a new asset, or a record without a versions array, gives 1.
  int next_version = 1;
  if (in_.existing_asset && in_.existing_asset->record.contains("versions") &&
      in_.existing_asset->record["versions"].is_array())
    next_version = static_cast<int>(in_.existing_asset->record["versions"].size()) + 1;

  UpdatedMetadataInputs metadata_inputs;
  metadata_inputs.asset_name = in_.asset_name;
  metadata_inputs.asset_id = asset_id_;
  metadata_inputs.project_id = in_.project_id;
  metadata_inputs.root_path = root_path_;
  metadata_inputs.changed_content =
      in_.remove_target_files ? in_.asset_files_and_dirs
                              : std::vector<std::string>(references_.input_filenames.begin(),
                                                         references_.input_filenames.end());
  metadata_inputs.removal = in_.remove_target_files;
  metadata_inputs.sync = in_.remove_files_missing_locally;
  metadata_inputs.next_version = next_version;
  metadata_inputs.comment = in_.comment;
  metadata_inputs.template_id = in_.template_id;
  metadata_inputs.metadata_file_path = in_.asset_metadata_file_path;
  metadata_inputs.metadata_json = in_.asset_metadata_json;
  metadata_inputs.asset_state = in_.asset_state;
  metadata_inputs.existing_metadata =
      in_.existing_asset ? in_.existing_asset->metadata : std::nullopt;
  metadata_inputs.existing_manifest = existing_manifest_;
  metadata_inputs.remove_content = remove_content_;
  metadata_inputs.known_statuses = &scans_->statuses;
  metadata_inputs.config = config_;

  try {
    metadata_ = get_updated_asset_metadata(metadata_inputs);
  } catch (const std::exception& error) {
    log_->error("Error getting updated asset metadata: {}", error.what());
    throw;
  }
  // Only a file this call created is owned. A metadata file the user gave is never removed.
  if (metadata_.created) working_file_.own(metadata_.path);
  // The metadata file is written just before hashing, under whichever name a walk met it.
  char resolved_metadata[PATH_MAX];
  // Drops the cached status of the metadata file under its resolved path, because the file is
  // rewritten just before hashing. When realpath fails (no such file), nothing is dropped.
  if (::realpath(metadata_.path.c_str(), resolved_metadata))
    std::erase_if(scans_->statuses,
                  [&](const auto& known) { return known.second.resolved == resolved_metadata; });

  // Sync mode: what the asset holds and the given paths do not is removed.
  if (in_.remove_files_missing_locally && existing_manifest_) {
    std::set<std::string> given;
    for (const auto& path : references_.input_filenames)
      given.insert(utils::path_relative_to_root(path, root_path_));
    for (const auto& entry : existing_manifest_->paths) {
      if (is_internal_file(entry.path) || given.count(entry.path)) continue;
      if (std::find(remove_content_.begin(), remove_content_.end(), entry.path) ==
          remove_content_.end())
        remove_content_.push_back(entry.path);
    }
  }
}

void AssetFlow::check_template() {
  // Removal adds no content, so there is nothing to check against a template.
  if (in_.remove_target_files) return;
  validate_contents_against_template(references_, metadata_.metadata, project_,
                                     existing_template_id_, config_,
                                     in_.existing_asset.has_value());
}

void AssetFlow::expand_directories() {
  std::vector<std::string> missing_directories;
  for (const auto& directory : references_.input_directories) {
    // With require_paths_exist, missing directories are collected and reported together further
    // down; without it, each missing one is kept as a referenced path and only warned about.
    if (!path_is_directory(directory)) {
      if (in_.require_paths_exist) {
        missing_directories.push_back(directory);
      } else {
        log_->warn("Input path '{}' does not exist. Adding to referenced paths.", directory);
        references_.referenced_paths.insert(directory);
      }
      continue;
    }
    // Served from the shared scans, so a directory that was already walked is not listed again.
    const DirectoryScan& scan = scans_->scan(directory);
    if (scan.listing_error)
      throw std::system_error(scan.listing_error, "Cannot list the input directory " + directory);
    bool empty = scan.listed_files.empty();
    references_.input_filenames.insert(scan.listed_files.begin(), scan.listed_files.end());
    // A working metadata file made in the directory after its walk is listed there too.
    if (metadata_.created) {
      const std::string resolved = resolve_path(metadata_.path);
      // Checks that the working file lies under the walked top on a component boundary. Example:
      // top "/data/a" accepts "/data/a/m.json" as "<top>/m.json" but rejects "/data/ab/m.json".
      // With top "/" only the leading "/" is skipped.
      if (resolved.size() > scan.resolved_top.size() &&
          resolved.compare(0, scan.resolved_top.size(), scan.resolved_top) == 0 &&
          (scan.resolved_top == "/" || resolved[scan.resolved_top.size()] == '/')) {
        const std::size_t skip = scan.resolved_top == "/" ? 1 : scan.resolved_top.size() + 1;
        references_.input_filenames.insert(normalize_path(scan.top + "/" + resolved.substr(skip)));
        empty = false;
      }
    }
    // An empty directory is kept as a referenced path so the asset still records it.
    if (empty) {
      log_->warn("Input directory '{}' is empty. Adding to referenced paths.", directory);
      references_.referenced_paths.insert(directory);
    }
  }
  // From here on only files remain; every directory has become its files or a referenced path.
  references_.input_directories.clear();

  // This second check sees the expanded files. The thumbnail is added only afterwards, so the
  // template never counts it.
  check_template();

  if (thumbnail_) references_.input_filenames.insert(*thumbnail_);
  // Raised only after the template check. The sorted, tab-indented list names every missing
  // directory at once.
  if (!missing_directories.empty()) {
    std::sort(missing_directories.begin(), missing_directories.end());
    std::string listed;
    for (const auto& directory : missing_directories)
      listed += (listed.empty() ? "\t" : "\n\t") + directory;
    throw ja::MisconfiguredInputsError(
        "Job submission contains misconfigured input directories and cannot be submitted. All "
        "input directories must exist.\nNon-existent directories:\n" +
        listed);
  }
}

std::unique_ptr<ja::CaskAssetManager> AssetFlow::make_manager(ja::EngineContext engine) {
  // Captures copies of the ids and the config, not this. The refresh function can be called later
  // to get a new write session for the project and asset.
  auto write_session = [project_id = in_.project_id, asset_id = asset_id_, config = config_] {
    return cask_store_session(get_asset_session(AccessRequestOp::WRITE,
                                                AccessLocation::MANIFEST_AND_DATA, project_id,
                                                asset_id, std::nullopt, config));
  };
  engine.store_session = write_session();
  engine.session_refresh = write_session;

  // Set here because the pre-write hook reads this member.
  removed_paths_ = in_.remove_target_files ? in_.asset_files_and_dirs : std::vector<std::string>{};
  // Both hooks capture this and read the relative paths at the moment a manifest is written, so
  // run() must set them before any hashing.
  ja::ManifestWriteHook pre_hook = [this](ja::AssetManifest& manifest) {
    apply_pre_manifest_write_hook(manifest, relative_metadata_path_, relative_thumbnail_path_,
                                  removed_paths_, remove_content_);
  };
  ja::ManifestWriteHook post_hook = [this](ja::AssetManifest& manifest) {
    apply_post_manifest_write_hook(manifest, relative_metadata_path_, relative_thumbnail_path_);
  };
  return std::make_unique<ja::CaskAssetManager>(project_settings_of(project_), std::move(engine),
                                                existing_manifest_, pre_hook, post_hook,
                                                ja::ManifestVersion::v2023_03_03);
}

bool AssetFlow::upload_completed() const {
  // Any failure to read, including a service error, counts as not complete, so the caller rethrows
  // the original cancel.
  try {
    const Json record = invoke_asset_operation(
        std::nullopt, config_, ResourceOp::GET,
        {.project_id = in_.project_id, .asset_id = asset_id_}, Resource::ASSETS);
    return text_member(record, "uploadState") == "COMPLETE";
  } catch (const std::exception& error) {
    log_->debug("Could not read the upload state of asset {}: {}", asset_id_, error.what());
    return false;
  }
}

void AssetFlow::report_summary(const std::string& title,
                               const ja::SummaryStatistics& summary) const {
  // The metadata file is always among the inputs, and the thumbnail adds a second internal file
  // when present.
  const int internal_count = thumbnail_ ? 2 : 1;
  if (in_.callbacks.summary_callback)
    in_.callbacks.summary_callback(title, _adjust_summary_for_display(summary, internal_count));
}

// The default progress callback when the caller gives none: it returns true for every report.
bool always_go_on(const ja::ProgressReportMetadata&) { return true; }

std::vector<ja::AssetRootManifest> AssetFlow::hash_inputs(
    ja::CaskAssetManager& manager, const ja::AssetUploadGroup& upload_group) {
  // Uses the configured cache directory. When the caller gave no status table or dropped it in
  // run(), hashing reads each file's status itself.
  auto [hashing_summary, root_manifests] = manager.hash_assets_and_create_manifest(
      upload_group.asset_groups, upload_group.total_input_files, upload_group.total_input_bytes,
      fs::path(config::get_cache_directory()),
      in_.callbacks.hashing_progress_callback ? in_.callbacks.hashing_progress_callback
                                              : ja::ProgressCallback(always_go_on));
  get_library_telemetry_client(config_).record_hashing_summary(hashing_summary);
  report_summary("Hashing", hashing_summary);
  return std::move(root_manifests);
}

AssetFlow::Registration AssetFlow::register_asset(
    const std::optional<ja::AssetManifest>& manifest) {
  // For example, with manifest name "G_input", no prefix gives the key "G_input/G_input", and
  // prefix "m" gives "m/G_input".
  Registration registration{.manifest_name = ja::_generate_random_guid() + "_input"};
  const std::string& manifest_name = registration.manifest_name;
  const std::string manifest_key = manifest_prefix_.empty()
                                       ? manifest_name + "/" + manifest_name
                                       : manifest_prefix_ + "/" + manifest_name;
  if (manifest) {
    ja::AssetManifest copy = *manifest;
    // The manifest hash is the XXH128 of the encoded manifest. It is sent as null when hashing
    // produced no manifest.
    registration.manifest_hash = hash_data(copy.encode());
  }
  log_->info("Manifest hash: {} ({})", registration.manifest_hash.value_or("None"),
             ja::to_string(ja::HashAlgorithm::XXH128));
  log_->info("Manifest object key: {}", manifest_key);

  Json payload = Json::object();
  payload["assetName"] = in_.asset_name;
  payload["manifestObjectKey"] = manifest_key;
  payload["manifestHash"] =
      registration.manifest_hash ? Json(*registration.manifest_hash) : Json(nullptr);
  // Recorded before the registration: a resume, even after this process was killed, finds the
  // files only where this record says.
  try {
    // A failure only costs the ability to resume: the warning is logged and the registration still
    // goes ahead.
    record_upload_root(asset_id_, manifest_key, root_path_);
  } catch (const std::exception& error) {
    log_->warn(
        "The local folder of asset {} could not be recorded ({}): its upload cannot be "
        "resumed if it stops.",
        asset_id_, error.what());
  }
  // A refused registration ends here with the service's message (raised by the call): nothing
  // is stored for an asset the service does not know, nor for a version whose base another
  // change replaced meanwhile (AssetChangedError).
  Json registered;
  // An update is registered as conditional on base_, so a concurrent change raises
  // AssetChangedError. A new asset is sent by POST together with the id chosen in identify_asset.
  if (in_.existing_asset) {
    registered = register_version(payload, in_.project_id, asset_id_, base_, config_);
  } else {
    payload["assetId"] = asset_id_;
    registered = invoke_asset_operation(payload, config_, ResourceOp::POST,
                                        {.project_id = in_.project_id}, Resource::ASSETS);
  }
  // A response that is empty or not an object counts as a refusal, even when no exception was
  // raised.
  if (!registered.is_object() || registered.empty())
    throw VeldraMgmtOperationError(
        fmt::format("The service did not register asset {}: project {} or the asset was not found.",
                    asset_id_, in_.project_id));
  return registration;
}

void AssetFlow::upload(ja::CaskAssetManager& manager, const ja::AssetUploadGroup& upload_group,
                       const std::vector<ja::AssetRootManifest>& root_manifests,
                       const Registration& registration, ja::UploadStateMonitor& state_monitor,
                       ja::UpdateMultipartUploadDataWorker& data_worker) {
  std::vector<std::string> paths_to_upload;
  // Inputs under their group's root become relative paths; anything else, including the root
  // itself, stays as given. Example: root "/w/a" turns "/w/a/x/y.png" into "x/y.png".
  for (const auto& group : upload_group.asset_groups)
    for (const auto& input : group.inputs) {
      if (ja::_is_relative_to(input, group.root_path) && input != group.root_path)
        paths_to_upload.push_back(utils::path_relative_to_root(input, group.root_path));
      else
        paths_to_upload.push_back(input);
    }

  ja::UploadAssetsOptions options;
  options.on_uploading_assets = in_.callbacks.upload_progress_callback
                                    ? in_.callbacks.upload_progress_callback
                                    : ja::ProgressCallback(always_go_on);
  options.cask_check_cache_dir = fs::path(config::get_cache_directory());
  options.override_manifest_prefix =
      manifest_prefix_.empty() ? std::nullopt : std::optional<std::string>(manifest_prefix_);
  options.override_data_prefix = data_prefix_;
  options.only_upload_paths = paths_to_upload;
  options.state_monitor = &state_monitor;
  options.multipart_upload_data_worker = &data_worker;
  // The requested state is never sent to the service, so the asset never disappears because of
  // it: the wait is for the new manifest, whatever the state.
  options.ensure_consistency = [&](const std::string& full_manifest_key) {
    ensure_consistency(asset_id_, in_.project_id, full_manifest_key, false, config_, base_);
  };
  options.metadata_file_path = fs::path(metadata_.path);
  // Without a manifest prefix, the manifest name itself is the key prefix, matching the key built
  // in register_asset.
  options.partial_manifest_key =
      manifest_prefix_.empty() ? registration.manifest_name : manifest_prefix_;
  options.manifest_hash = registration.manifest_hash;
  options.manifest_name = registration.manifest_name;

  // The uploader stores only files inside their root; a thumbnail from elsewhere goes up here,
  // before the manifest, so that a paused upload never waits for it.
  std::optional<std::pair<std::int64_t, bool>> outside_thumbnail;
  // relative_thumbnail_path_ is always set by run() whenever thumbnail_ is, so the dereference has
  // a value.
  if (thumbnail_ && !ja::_is_relative_to(*thumbnail_, root_path_))
    outside_thumbnail =
        upload_outside_thumbnail(manager, root_manifests, *thumbnail_, *relative_thumbnail_path_,
                                 text_member(project_, "caskBucketName"), data_prefix_);

  ja::SummaryStatistics upload_summary;
  try {
    upload_summary = manager.upload_assets(root_manifests, options).first;
  } catch (const ja::AssetSyncCancelledError&) {
    // A cancel that came after the last object was stored stops nothing: the asset is whole,
    // and saying "cancelled" would be untrue.
    if (!upload_completed()) throw;
    log_->warn("The cancel came after every file was stored: asset {} is complete.", asset_id_);
    return;
  }
  if (outside_thumbnail && outside_thumbnail->second) {
    // Stored just before, so the uploader found it there and counted it as pre-existing.
    const std::int64_t bytes = outside_thumbnail->first;
    // One file and its bytes move from skipped to processed, with skipped bytes kept at zero or
    // above. Example: skipped 3 files of 500 bytes and a 100-byte thumbnail become skipped 2 of
    // 400, and processed goes up by one file and 100 bytes.
    if (upload_summary.skipped_files > 0) {
      upload_summary.skipped_files -= 1;
      upload_summary.skipped_bytes =
          std::max<std::int64_t>(0, upload_summary.skipped_bytes - bytes);
    }
    upload_summary.processed_files += 1;
    upload_summary.processed_bytes += bytes;
  }
  get_library_telemetry_client(config_).record_upload_summary(upload_summary);
  report_summary("Upload", upload_summary);
}

std::string AssetFlow::unfinished_upload_step() const {
  // The step offered for a new asset removes it; for an update it resumes the upload.
  return unfinished_upload_next_step(asset_id_, in_.project_id, !in_.existing_asset);
}

ConstructAndUploadResult AssetFlow::run() {
  identify_asset();
  load_project();
  gather_references();
  prepare_metadata();
  check_template();
  // The metadata file is added before expansion so it counts as an input even when no directory
  // walk meets it.
  references_.input_filenames.insert(metadata_.path);
  expand_directories();
  // Computed only after expansion, because the hooks that make the manifest read these paths.
  relative_metadata_path_ = utils::path_relative_to_root(metadata_.path, root_path_);
  relative_thumbnail_path_ =
      thumbnail_ ? std::optional<std::string>(utils::path_relative_to_root(*thumbnail_, root_path_))
                 : std::nullopt;

  ja::EngineContext engine = make_engine_context(config_);
  // The monitor and the worker take engine.service before the engine is moved into the manager.
  ja::UploadStateMonitor state_monitor(log_, in_.project_id, asset_id_, engine.service);
  ja::UpdateMultipartUploadDataWorker data_worker(log_, in_.project_id, asset_id_, engine.service);
  auto manager = make_manager(std::move(engine));
  // Hands the statuses met during the walks to the manager, so the grouping step does not read
  // every file again.
  manager->use_known_statuses(&scans_->statuses);

  auto sorted = [](const std::set<std::string>& values) {
    return std::vector<std::string>(values.begin(), values.end());
  };
  ja::AssetUploadGroup upload_group = manager->prepare_paths_for_upload(
      sorted(references_.input_filenames), sorted(references_.output_directories),
      sorted(references_.referenced_paths), std::nullopt, in_.require_paths_exist, root_path_);

  ConstructAndUploadResult result;
  result.asset_id = asset_id_;
  result.metadata = metadata_.metadata;
  if (metadata_.created) result.working_metadata_path = relative_metadata_path_;
  // Nothing to upload: the result comes back without hashing or registration, and the guard's
  // destructor removes a created working file.
  if (upload_group.asset_groups.empty()) return result;

  if (!in_.is_json_format && in_.callbacks.decide_cancel_submission_callback) {
    // A cancelled submission returns an empty result with no asset id, so create_asset reports
    // nothing.
    if (in_.callbacks.decide_cancel_submission_callback(upload_group, in_.yes, config_)) return {};
    // The answer may have taken any time, and files may have changed meanwhile: hashing reads
    // every status afresh.
    manager->use_known_statuses(nullptr);
  }

  // Written just before hashing, so the hash covers the final document. Its earlier status was
  // dropped in prepare_metadata.
  write_working_metadata(metadata_.path, metadata_.metadata);
  auto root_manifests = hash_inputs(*manager, upload_group);
  // Only the first root's manifest goes into the result and is registered.
  if (!root_manifests.empty()) result.manifest = root_manifests.front().asset_manifest;
  // A dry run hashes, but registers and uploads nothing.
  if (!in_.dry_run) {
    const Registration registration = register_asset(result.manifest);
    try {
      upload(*manager, upload_group, root_manifests, registration, state_monitor, data_worker);
    } catch (ja::AssetSyncPausedOrCancelledError& stopped) {
      // Cancelled at the service: nothing is left to continue (a new asset is deleted, an
      // update's version is dropped). Paused: the upload waits for a resume.
      if (std::string_view(stopped.what()).find("CANCEL") == std::string_view::npos)
        stopped.next_step = unfinished_upload_step();
      throw;
    } catch (ja::AssetSyncCancelledError& stopped) {
      stopped.next_step = unfinished_upload_step();
      throw;
    } catch (const FatalApiClientError&) {
      // Passed on unchanged, with no next step added.
      throw;
    } catch (const ja::AssetSyncError& error) {
      // Other failures keep their message, with the step for the unfinished upload appended on a
      // new line.
      throw ja::AssetSyncError(fmt::format("{}\n{}", error.what(), unfinished_upload_step()));
    } catch (const std::exception& error) {
      throw VeldraMgmtOperationError(fmt::format("{}\n{}", error.what(), unfinished_upload_step()));
    }
  }
  // Removed explicitly only on success; the destructor covers every other way out.
  working_file_.remove();
  return result;
}

}  // namespace

ConstructAndUploadResult _construct_and_upload_asset(const ConstructAndUploadInputs& in) {
  // The flow is a temporary, so the working-file guard acts as soon as run returns or throws.
  return AssetFlow(in).run();
}

std::optional<std::string> create_asset(const std::vector<std::string>& asset_files_and_dirs,
                                        const std::string& project_id,
                                        const CreateAssetOptions& options) {
  Json ids = Json{{"project_id", project_id}};
  Json created = record_combined_telemetry(
      "create_asset",
      [&]() -> Json {
        auto [files, directories] = separate_files_and_directories(asset_files_and_dirs);
        (void)files;
        // The containment check's walk is the only one: the flow takes the files from it.
        auto scans = std::make_shared<DirectoryScans>();
        // Each directory is walked once here. The flow reuses these scans in place of walking it
        // again.
        for (const auto& directory : directories) check_symlink_containment(*scans, directory);

        Json known = retrieve_known_assets(options.config, project_id, options.asset_name);
        // Any asset already listed under the name stops the create. The message is built from the
        // first such asset.
        if (known.is_array() && !known.empty())
          throw ja::MisconfiguredInputsError(
              name_taken_message(known.front(), project_id, options.config));

        std::optional<std::string> thumbnail;
        if (options.thumbnail_path) {
          // Made absolute before validation, so the flow gets the same path that was checked.
          thumbnail = absolute_path(*options.thumbnail_path);
          std::string problem = validate_thumbnail(*thumbnail);
          if (!problem.empty())
            throw ja::MisconfiguredInputsError("Thumbnail rejected: " + problem);
        }
        // A dry run stops after the checks: nothing is hashed or stored, and the call returns
        // nullopt.
        if (options.dry_run) return nullptr;

        ConstructAndUploadInputs inputs;
        inputs.asset_files_and_dirs = asset_files_and_dirs;
        inputs.asset_name = options.asset_name;
        inputs.project_id = project_id;
        inputs.template_id = options.template_id;
        inputs.callbacks = options.callbacks;
        inputs.asset_metadata_file_path = options.asset_metadata_file_path;
        inputs.asset_metadata_json = options.asset_metadata_json;
        inputs.thumbnail_path = thumbnail;
        inputs.yes = options.yes;
        inputs.config = options.config;
        inputs.is_json_format = options.is_json_format;
        inputs.require_paths_exist = options.require_paths_exist;
        inputs.scans = std::move(scans);
        ConstructAndUploadResult result = _construct_and_upload_asset(inputs);
        // An asset id becomes the telemetry result; an empty result, as from a cancelled
        // submission, becomes null.
        return result.asset_id ? Json(*result.asset_id) : Json(nullptr);
      },
      ids);
  // Only a text result is an asset id; null or any other value gives nullopt.
  if (created.is_string()) return created.get<std::string>();
  return std::nullopt;
}

}  // namespace veldra::client::api
