/*
 * Works out which files an asset change touches and builds the metadata document of the asset's
 * next version. get_paths_of_modified_files turns candidate paths into root-relative paths that
 * differ from the existing manifest, comparing modification time first and content hash second.
 * get_updated_asset_metadata sorts them into added, modified and removed lists, folding in
 * explicit removals and, with sync, the manifest files not given. It then reads or creates the
 * working metadata file through get_metadata_object, and stamp_new_version appends one history
 * event with the file and attribute changes and updates the per-file entries. A working file
 * created by the call is deleted again when stamping throws.
 */
#include "client/api/asset_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "client/api/telemetry.hpp"
#include "client/utils/path_utils.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace ja = job_attachments;

// Whole microseconds since the epoch, the unit of manifest "mtime" (rounded down).
std::int64_t microseconds(std::int64_t seconds, std::int64_t nanoseconds_in_second) {
  // The total is taken in nanoseconds first so the sub-second part is folded in before dividing;
  // for example 2 s and 500 ns give 2000000500 ns.
  const std::int64_t nanoseconds = seconds * 1000000000 + nanoseconds_in_second;
  // Integer division truncates toward zero, so a negative total takes the ceiling of its magnitude
  // to round down instead: -1500 ns gives -((1500 + 999) / 1000) = -2 µs, while 1500 ns gives 1
  // µs.
  return nanoseconds >= 0 ? nanoseconds / 1000 : -((-nanoseconds + 999) / 1000);
}

// Like stat(2), this follows symbolic links, so a link's target time is used; a failed stat throws
// with its errno instead of returning a time.
std::int64_t mtime_microseconds(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read the times of " + path);
  return microseconds(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// utils::path_relative_to_root, without its path arithmetic for the usual case: a clean path
// strictly below a clean root is the text after the root (backslashes turned into slashes, and
// ".." at its start left to the general rule).
std::string relative_to_root(const std::string& path, const std::string& root) {
  // Every condition must hold for the fast path: a root longer than one character, a separator
  // right after the root, a non-empty remainder not starting with "..", a matching prefix, and
  // both paths clean and absolute. For root "/data/asset" and path "/data/asset/tex/a.png" the
  // result is "tex/a.png"; anything else falls through to the general rule.
  if (root.size() > 1 && path.size() > root.size() + 1 && path[root.size()] == '/' &&
      path.compare(root.size() + 1, 2, "..") != 0 && path.compare(0, root.size(), root) == 0 &&
      ja::is_clean_absolute(path) && ja::is_clean_absolute(root)) {
    std::string relative = path.substr(root.size() + 1);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
  }
  return utils::path_relative_to_root(path, root);
}

// The candidate joined to the root, as std::filesystem joins them.
std::string joined_to_root(const std::string& root, const std::string& candidate) {
  // Returning an absolute candidate as is skips the path conversion and gives the same text the
  // join would.
  if (!candidate.empty() && candidate[0] == '/') return candidate;
  return (fs::path(root) / candidate).string();
}

// The linear search keeps first-seen order and drops duplicates, at the cost of a scan per insert.
void append_unique(std::vector<std::string>& into, const std::string& value) {
  if (std::find(into.begin(), into.end(), value) == into.end()) into.push_back(value);
}

// The error_code overload turns a missing or unreadable path into false instead of throwing;
// symbolic links are followed.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Declared here because its definition follows get_updated_asset_metadata; `modified` is taken by
// value because it is extended with files whose attributes changed.
void stamp_new_version(const UpdatedMetadataInputs& in, const std::vector<std::string>& changed,
                       const std::vector<std::string>& added, std::vector<std::string> modified,
                       const std::vector<std::string>& removed,
                       const std::optional<ja::FileMetadataMap>& old_file_metadata,
                       MetadataObject& result);

}  // namespace

std::vector<std::string> get_paths_of_modified_files(
    const std::string& root_path, const std::vector<std::string>& candidates,
    const std::optional<ja::AssetManifest>& existing_manifest, bool removal,
    const ja::KnownFileStatuses* known) {
  // Manifest entries are keyed by path for lookup; on duplicate paths emplace keeps the first
  // entry. The pointers stay valid because the manifest is only read.
  std::map<std::string, const ja::ManifestPath*> existing;
  if (existing_manifest)
    for (const auto& entry : existing_manifest->paths) existing.emplace(entry.path, &entry);

  std::vector<std::string> changed;
  changed.reserve(candidates.size());
  // Each candidate is resolved to an absolute path for file access and to a root-relative path for
  // manifest lookups and for the result.
  for (const auto& candidate : candidates) {
    const std::string full = joined_to_root(root_path, candidate);
    const std::string short_path = relative_to_root(full, root_path);
    // In removal mode nothing on disk is checked, so candidates that no longer exist still count.
    if (removal) {
      changed.push_back(short_path);
      continue;
    }
    const ja::FileStatus* status = nullptr;
    // The known statuses are keyed by the absolute path; a hit spares both the regular-file check
    // and the stat below.
    if (known)
      if (auto it = known->find(full); it != known->end()) status = &it->second;
    // A candidate that is neither known nor a regular file (missing, a directory, or unreadable)
    // is reported with its text as given, not made relative.
    if (!status && !is_regular_file(full)) {
      changed.push_back(candidate);
      continue;
    }
    auto found = existing_manifest ? existing.find(short_path) : existing.end();
    // A path absent from the manifest, or any path when there is no manifest at all, is a new
    // file.
    if (found == existing.end()) {
      changed.push_back(short_path);
      continue;
    }
    const ja::ManifestPath& entry = *found->second;
    // The time comes from the known status when present; otherwise a fresh stat is taken, which
    // throws if the file vanished since the check above.
    const std::int64_t mtime = status
                                   ? microseconds(status->mtime_seconds, status->mtime_nanoseconds)
                                   : mtime_microseconds(full);
    // The hash is computed only when the times differ, so a file with an unchanged time is never
    // read; a file whose time changed but whose content hashes the same still counts as unchanged.
    if (entry.mtime != mtime &&
        entry.hash != ja::hash_file(full, existing_manifest->get_default_hash_alg()))
      changed.push_back(short_path);
  }
  return changed;
}

FileMetadataChanges handle_changes_in_file_metadata(
    const ja::AssetMetadata& new_metadata,
    const std::optional<ja::AssetManifest>& existing_manifest,
    const std::optional<ja::FileMetadataMap>& existing_file_metadata) {
  FileMetadataChanges changes;
  if (!existing_manifest || !existing_file_metadata) return changes;
  for (const auto& entry : existing_manifest->paths) {
    const std::string& path = entry.path;
    // This is a substring test, so any manifest path containing either internal file name is left
    // out.
    if (path.find(ASSET_METADATA_FILENAME) != std::string::npos ||
        path.find(ASSET_THUMBNAIL_FILENAME) != std::string::npos)
      continue;
    Json new_attributes = Json::object();
    // A missing file entry, a null entry or an entry without attributes all leave the new
    // attributes empty, and the file is then skipped.
    if (new_metadata.fileMetadata) {
      auto it = new_metadata.fileMetadata->find(path);
      if (it != new_metadata.fileMetadata->end() && it->second && it->second->metadataAttributes)
        new_attributes = ja::Attribute::attributes_to_dict(*it->second->metadataAttributes);
    }
    if (new_attributes.empty()) continue;
    Json old_attributes = Json::object();
    auto old = existing_file_metadata->find(path);
    if (old != existing_file_metadata->end() && old->second && old->second->metadataAttributes)
      old_attributes = ja::Attribute::attributes_to_dict(*old->second->metadataAttributes);

    // With old {color: red} and new {color: blue, size: 2} on "a.png", modified gets "a.png:
    // color" and added gets "a.png: size".
    DictChanges found = compare_dicts(old_attributes, new_attributes);
    for (const auto& name : found.added) changes.added.push_back(path + ": " + name);
    for (const auto& name : found.modified) changes.modified.push_back(path + ": " + name);
    for (const auto& name : found.deleted) changes.deleted.push_back(path + ": " + name);
    // A file enters `files` only once, even if the manifest lists it twice.
    if (!found.empty()) append_unique(changes.files, path);
  }
  return changes;
}

MetadataObject get_updated_asset_metadata(const UpdatedMetadataInputs& in) {
  // The work runs inside a debug telemetry event named after the function, and its result is
  // passed through.
  return record_debug_telemetry_event("get_updated_asset_metadata", [&] {
    const std::vector<std::string> changed = get_paths_of_modified_files(
        in.root_path, in.changed_content, in.existing_manifest, in.removal, in.known_statuses);
    // Manifest paths are kept in manifest order and searched linearly by is_existing.
    std::vector<std::string> existing_files;
    if (in.existing_manifest)
      for (const auto& entry : in.existing_manifest->paths) existing_files.push_back(entry.path);
    auto is_existing = [&](const std::string& path) {
      return std::find(existing_files.begin(), existing_files.end(), path) != existing_files.end();
    };

    std::vector<std::string> added, modified, removed;
    if (!in.removal) {
      // Changed paths already in the manifest are modified; the rest are added.
      for (const auto& path : changed) (is_existing(path) ? modified : added).push_back(path);
      for (const auto& target : in.remove_content) {
        bool matched = false;
        for (const auto& path : existing_files) {
          // A target matches an existing path exactly or as a directory prefix: "tex" matches
          // "tex/a.png" but not "texture.png". A target matching nothing is still recorded as
          // removed.
          if (path == target || path.starts_with(target + "/")) {
            append_unique(removed, path);
            matched = true;
          }
        }
        if (!matched) append_unique(removed, target);
      }
      // With sync, every non-internal manifest file not among the given candidates (made relative
      // the same way) is removed; without a manifest there is nothing to compare.
      if (in.sync && in.existing_manifest) {
        std::set<std::string> given;
        for (const auto& path : in.changed_content)
          given.insert(relative_to_root(path, in.root_path));
        for (const auto& path : existing_files)
          if (!is_internal_file(path) && !given.count(path)) append_unique(removed, path);
      }
    } else {
      // In removal mode every changed path plus each explicit target is removed, without
      // de-duplication.
      removed = changed;
      for (const auto& target : in.remove_content) removed.push_back(target);
    }

    // The old file metadata, before the merge below changes the document.
    std::optional<ja::FileMetadataMap> old_file_metadata;
    if (in.existing_metadata && in.existing_metadata->fileMetadata)
      old_file_metadata = *in.existing_metadata->fileMetadata;

    // This reads the given metadata file or creates the default working file, merged onto the
    // existing metadata; result.created tells whether this call made a file.
    MetadataObject result = get_metadata_object(in.asset_name, in.root_path, in.metadata_file_path,
                                                in.metadata_json, in.existing_metadata);
    // The comparison ignores case, so "deleted" also matches. The document comes back unstamped,
    // and a file created above is left in place.
    if (in.asset_state && ascii_upper(*in.asset_state) == "DELETED") return result;
    // A file this call created goes again when the rest fails.
    try {
      stamp_new_version(in, changed, added, modified, removed, old_file_metadata, result);
    } catch (...) {
      if (result.created) {
        std::error_code ignored;
        // Removal errors are ignored so that the original exception is the one rethrown.
        fs::remove(result.path, ignored);
      }
      throw;
    }
    return result;
  });
}

namespace {

void stamp_new_version(const UpdatedMetadataInputs& in, const std::vector<std::string>& changed,
                       const std::vector<std::string>& added, std::vector<std::string> modified,
                       const std::vector<std::string>& removed,
                       const std::optional<ja::FileMetadataMap>& old_file_metadata,
                       MetadataObject& result) {
  // All stamps go into the document inside result, which the caller receives.
  ja::AssetMetadata& document = result.metadata;
  // Attributes of the merged document are compared with the file metadata copied before the merge;
  // files whose attributes changed join the modified list even when their content did not.
  FileMetadataChanges attribute_changes =
      handle_changes_in_file_metadata(document, in.existing_manifest, old_file_metadata);
  for (const auto& path : attribute_changes.files) append_unique(modified, path);

  ja::Event event;
  // For asset "a-1" and next_version 3 the id is "a-1-version-3".
  event.versionId = in.asset_id + "-version-" + std::to_string(in.next_version);
  event.comment = in.comment.value_or("");
  event.fileChanges = ja::EventSummary{added, modified, removed};
  event.attributeChanges = ja::EventSummary{attribute_changes.added, attribute_changes.modified,
                                            attribute_changes.deleted};

  // An injected clock or identity takes precedence; otherwise whole seconds of the system clock
  // and the signed-in user are used.
  const std::int64_t now = in.now ? in.now() : get_time_seconds();
  const std::string user = in.user_id ? in.user_id() : get_user_id(in.config);
  document.assetName = in.asset_name;
  document.assetId = in.asset_id;
  document.rootPath = in.root_path;
  // Without existing metadata this is a creation: project, template and creation stamps are set,
  // and the history becomes just this event, replacing any history the decoded document carried.
  // Otherwise update stamps are set and the event is appended.
  if (!in.existing_metadata) {
    document.projectId = in.project_id;
    document.templateId = in.template_id;
    document.createdAt = now;
    document.createdBy = user;
    document.history = std::vector<ja::Event>{event};
  } else {
    document.updatedAt = now;
    document.updatedBy = user;
    if (!document.history) document.history.emplace();
    document.history->push_back(event);
  }

  if (!document.fileMetadata) document.fileMetadata.emplace();
  ja::FileMetadataMap& files = *document.fileMetadata;
  for (const auto& path : changed) {
    auto it = files.find(path);
    if (it != files.end()) {
      // Removal drops the entry; a content change refreshes updatedAt and clears the recorded
      // previews.
      if (in.removal) {
        files.erase(it);
      } else {
        if (!it->second) it->second = ja::FileMetadata{};
        it->second->updatedAt = now;
        it->second->previews.reset();
      }
    } else if (!in.removal) {
      ja::FileMetadata entry;
      entry.addedAt = now;
      files.emplace(path, entry);
    }
  }
  // Erasing an absent key does nothing, so targets that never had an entry, and paths already
  // erased above, cause no error.
  for (const auto& path : removed) files.erase(path);
}

}  // namespace

}  // namespace veldra::client::api
