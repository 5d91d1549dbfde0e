/*
 * Implements the model helpers: the enums' names and their parsing back, the host path format, the
 * object keys that follow from a project's storage settings, the gathering of manifest entries per
 * hash algorithm, and the JSON form of attachments documents. The parsers compare their input
 * against `to_string`, so names and parsing cannot drift apart. Keys are joined with
 * `_join_cask_paths`. The two prefixes under the root prefix raise when it is empty.
 */
#include "job_attachments/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_set>

#include "common/text.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments {
namespace {

// Shared by the prefixes built under `rootPrefix`; `partial_manifest_prefix` builds on `projectId`
// and does not call it.
void check_root_prefix(const ProjectSettings& settings) {
  if (settings.rootPrefix.empty()) throw MissingCaskRootPrefixError("Missing Cask root prefix");
}

// The search order of both conflict-resolution parsers; each member appears once.
constexpr FileConflictResolution ALL_RESOLUTIONS[] = {
    FileConflictResolution::NOT_SELECTED, FileConflictResolution::SKIP,
    FileConflictResolution::OVERWRITE, FileConflictResolution::CREATE_COPY};

}  // namespace

std::string_view to_string(StorageProfileOperatingSystemFamily family) {
  switch (family) {
    case StorageProfileOperatingSystemFamily::WINDOWS:
      return "windows";
    case StorageProfileOperatingSystemFamily::LINUX:
      return "linux";
    case StorageProfileOperatingSystemFamily::MACOS:
      return "macos";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "linux";
}

std::string_view to_string(PathFormat format) {
  // Every value but WINDOWS maps to "posix"; the next two functions likewise test one member and
  // map everything else to the other name.
  return format == PathFormat::WINDOWS ? "windows" : "posix";
}

std::string_view to_string(JobAttachmentsFileSystem file_system) {
  return file_system == JobAttachmentsFileSystem::VIRTUAL ? "VIRTUAL" : "COPIED";
}

std::string_view to_string(FileSystemLocationType type) {
  return type == FileSystemLocationType::SHARED ? "SHARED" : "LOCAL";
}

std::string_view to_string(FileConflictResolution resolution) {
  switch (resolution) {
    case FileConflictResolution::NOT_SELECTED:
      return "NOT_SELECTED";
    case FileConflictResolution::SKIP:
      return "SKIP";
    case FileConflictResolution::OVERWRITE:
      return "OVERWRITE";
    case FileConflictResolution::CREATE_COPY:
      return "CREATE_COPY";
  }
  return "NOT_SELECTED";
}

// The input is lowered and compared with each lowercase name, so "MacOS" finds MACOS; an unknown
// value such as "bsd" throws.
StorageProfileOperatingSystemFamily storage_profile_os_family_from(std::string_view value) {
  for (auto family :
       {StorageProfileOperatingSystemFamily::WINDOWS, StorageProfileOperatingSystemFamily::LINUX,
        StorageProfileOperatingSystemFamily::MACOS})
    if (to_string(family) == ascii_lower(value)) return family;
  throw std::invalid_argument(
      fmt::format("'{}' is not a valid StorageProfileOperatingSystemFamily", value));
}

// Matches case-sensitively, unlike the family parser: "skip" gives nullopt.
std::optional<FileConflictResolution> file_conflict_resolution_from_name(std::string_view name) {
  for (auto resolution : ALL_RESOLUTIONS)
    if (to_string(resolution) == name) return resolution;
  return std::nullopt;
}

// Any number outside 0–3, such as 4 or -1, gives nullopt.
std::optional<FileConflictResolution> file_conflict_resolution_from_number(int number) {
  for (auto resolution : ALL_RESOLUTIONS)
    if (static_cast<int>(resolution) == number) return resolution;
  return std::nullopt;
}

// Decided at compile time; a build for any other system compiles but throws `std::logic_error` on
// each call.
PathFormat get_host_path_format() {
#if defined(_WIN32)
  return PathFormat::WINDOWS;
#elif defined(__APPLE__) || defined(__linux__)
  return PathFormat::POSIX;
#else
  throw std::logic_error("Operating system of this build is not supported.");
#endif
}

std::string get_host_path_format_string() { return std::string(to_string(get_host_path_format())); }

// A missing key or a non-string value becomes an empty string instead of raising. An absent
// rootPrefix therefore surfaces only later, as MissingCaskRootPrefixError from the prefix methods.
ProjectSettings ProjectSettings::from_json(const nlohmann::json& project) {
  auto text = [&](const char* key) {
    auto it = project.find(key);
    return it != project.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return ProjectSettings{text("caskBucketName"), text("rootPrefix"), text("projectId")};
}

std::string ProjectSettings::full_cas_prefix() const {
  check_root_prefix(*this);
  return _join_cask_paths(rootPrefix, CASK_DATA_FOLDER_NAME);
}

std::string ProjectSettings::partial_manifest_prefix() const {
  // No check is made here, so an empty `projectId` yields a key that starts with the folder name.
  return _join_cask_paths(projectId, CASK_INPUT_MANIFEST_FOLDER_NAME, _generate_random_guid());
}

std::string ProjectSettings::add_root_and_manifest_folder_prefix(std::string_view path) const {
  check_root_prefix(*this);
  return _join_cask_paths(rootPrefix, CASK_MANIFEST_FOLDER_NAME, path);
}

void ManifestPathGroup::add_manifest_to_group(
    const AssetManifest& manifest, const std::optional<std::set<std::string>>& paths_to_include,
    const std::set<std::string>& paths_to_filter) {
  // An engaged but empty set means "include all", the same as an absent one.
  const bool include_all = !paths_to_include || paths_to_include->empty();
  std::unordered_set<std::string_view> taken;
  std::vector<ManifestPath> selected;
  std::int64_t bytes = 0;
  for (const auto& entry : manifest.paths) {
    // The filter is applied after the include list, so a path in both is left out.
    if (!include_all && !paths_to_include->count(entry.path)) continue;
    if (paths_to_filter.count(entry.path)) continue;
    // Deduplicates only within this manifest, keeping the first occurrence: entries a(10), a(20),
    // b(5) select a(10) and b(5), adding 15 bytes. The views in `taken` point into
    // `manifest.paths`, which stays unchanged for the loop.
    if (!taken.insert(entry.path).second) continue;
    selected.push_back(entry);
    bytes += entry.size;
  }
  // `operator[]` creates the algorithm's list even when nothing was selected.
  auto& files = files_by_hash_alg[manifest.hashAlg];
  files.insert(files.end(), selected.begin(), selected.end());
  total_bytes += bytes;
}

// Appends without deduplication: a path present in both groups appears twice, and its size counts
// twice in `total_bytes`.
void ManifestPathGroup::combine_with_group(const ManifestPathGroup& other) {
  for (const auto& [algorithm, entries] : other.files_by_hash_alg) {
    auto& files = files_by_hash_alg[algorithm];
    files.insert(files.end(), entries.begin(), entries.end());
  }
  total_bytes += other.total_bytes;
}

// The set collapses repeats across algorithms and across added manifests.
std::vector<std::string> ManifestPathGroup::get_all_paths() const {
  std::set<std::string> paths;  // byte order of UTF-8 is code point order
  for (const auto& [algorithm, entries] : files_by_hash_alg)
    for (const auto& entry : entries) paths.insert(entry.path);
  return {paths.begin(), paths.end()};
}

// Optional fields are written only when present and non-empty, so an engaged empty string or list
// is left out like an absent one. `rootPath` and `rootPathFormat` are always written, and
// `ordered_json` keeps this key order.
nlohmann::ordered_json ManifestProperties::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rootPath"] = rootPath;
  if (fileSystemLocationName && !fileSystemLocationName->empty())
    out["fileSystemLocationName"] = *fileSystemLocationName;
  out["rootPathFormat"] = std::string(to_string(rootPathFormat));
  if (inputManifestPath && !inputManifestPath->empty())
    out["inputManifestPath"] = *inputManifestPath;
  if (inputManifestHash && !inputManifestHash->empty())
    out["inputManifestHash"] = *inputManifestHash;
  if (outputRelativeDirectories && !outputRelativeDirectories->empty())
    out["outputRelativeDirectories"] = *outputRelativeDirectories;
  return out;
}

nlohmann::ordered_json Attachments::to_dict() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& manifest : manifests) list.push_back(manifest.to_dict());
  // `fileSystem` is written as held, without checking it against the JobAttachmentsFileSystem
  // names.
  return nlohmann::ordered_json{{"manifests", std::move(list)}, {"fileSystem", fileSystem}};
}

}  // namespace veldra::job_attachments
