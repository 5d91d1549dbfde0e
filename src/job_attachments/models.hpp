#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "job_attachments/asset_manifests/asset_manifest.hpp"

namespace veldra::job_attachments {

inline constexpr std::string_view CASK_DATA_FOLDER_NAME = "Data";
inline constexpr std::string_view CASK_MANIFEST_FOLDER_NAME = "Manifests";
inline constexpr std::string_view CASK_INPUT_MANIFEST_FOLDER_NAME = "Inputs";

enum class StorageProfileOperatingSystemFamily { WINDOWS, LINUX, MACOS };
enum class PathFormat { WINDOWS, POSIX };
enum class JobAttachmentsFileSystem { COPIED, VIRTUAL };
enum class FileSystemLocationType { SHARED, LOCAL };
// The numbers are the choices of the download prompt; the names are the option values.
enum class FileConflictResolution { NOT_SELECTED = 0, SKIP = 1, OVERWRITE = 2, CREATE_COPY = 3 };

std::string_view to_string(StorageProfileOperatingSystemFamily family);
std::string_view to_string(PathFormat format);
std::string_view to_string(JobAttachmentsFileSystem file_system);
std::string_view to_string(FileSystemLocationType type);
// The member's name: "NOT_SELECTED", "SKIP", "OVERWRITE", "CREATE_COPY".
std::string_view to_string(FileConflictResolution resolution);

// By value, ignoring case ("Windows" finds WINDOWS); std::invalid_argument otherwise.
StorageProfileOperatingSystemFamily storage_profile_os_family_from(std::string_view value);
// By name ("SKIP") or by number (1); nullopt otherwise.
std::optional<FileConflictResolution> file_conflict_resolution_from_name(std::string_view name);
std::optional<FileConflictResolution> file_conflict_resolution_from_number(int number);

// WINDOWS on Windows hosts, POSIX on macOS and Linux.
PathFormat get_host_path_format();
std::string get_host_path_format_string();

// The storage settings of one project and the object-key rules that follow from them.
struct ProjectSettings {
  std::string caskBucketName;
  std::string rootPrefix;
  std::string projectId;

  // From the service's project answer ("caskBucketName", "rootPrefix", "projectId").
  static ProjectSettings from_json(const nlohmann::json& project);

  // "<rootPrefix>/Data". Raises MissingCaskRootPrefixError for an empty root prefix.
  std::string full_cas_prefix() const;
  // "<projectId>/Inputs/<fresh 32-hex identifier>"; a new key on every call.
  std::string partial_manifest_prefix() const;
  // "<rootPrefix>/Manifests/<path>". Raises MissingCaskRootPrefixError for an empty root prefix.
  std::string add_root_and_manifest_folder_prefix(std::string_view path) const;

  bool operator==(const ProjectSettings&) const = default;
};

struct AssetRootGroup {
  std::optional<std::string> file_system_location_name;
  std::string root_path;
  std::set<std::string> inputs;
  std::set<std::string> outputs;
  std::set<std::string> references;
  bool operator==(const AssetRootGroup&) const = default;
};

struct AssetUploadGroup {
  std::vector<AssetRootGroup> asset_groups;
  std::int64_t total_input_files = 0;
  std::int64_t total_input_bytes = 0;
};

struct AssetRootManifest {
  std::optional<std::string> file_system_location_name;
  std::string root_path;
  std::optional<AssetManifest> asset_manifest;
  std::vector<std::string> outputs;
};

// Manifest entries of one root gathered from one or more manifests.
struct ManifestPathGroup {
  std::int64_t total_bytes = 0;
  std::map<HashAlgorithm, std::vector<ManifestPath>> files_by_hash_alg;

  // Adds the manifest's entries whose paths are included (all when `paths_to_include` is absent
  // or empty) and not filtered; a path listed twice in the manifest is added once.
  void add_manifest_to_group(
      const AssetManifest& manifest,
      const std::optional<std::set<std::string>>& paths_to_include = std::nullopt,
      const std::set<std::string>& paths_to_filter = {});
  void combine_with_group(const ManifestPathGroup& other);
  // Every path once, in ascending order of character codes.
  std::vector<std::string> get_all_paths() const;
};

// The record of one root in an attachments document.
struct ManifestProperties {
  std::string rootPath;
  PathFormat rootPathFormat = PathFormat::POSIX;
  std::optional<std::string> fileSystemLocationName;
  std::optional<std::string> inputManifestPath;
  std::optional<std::string> inputManifestHash;
  std::optional<std::vector<std::string>> outputRelativeDirectories;

  nlohmann::ordered_json to_dict() const;
};

struct Attachments {
  std::vector<ManifestProperties> manifests;
  std::string fileSystem = "COPIED";

  nlohmann::ordered_json to_dict() const;
};

struct FileSystemLocation {
  std::string name;
  std::string path;
  FileSystemLocationType type = FileSystemLocationType::LOCAL;
};

struct StorageProfile {
  std::string storageProfileId;
  std::string displayName;
  StorageProfileOperatingSystemFamily osFamily = StorageProfileOperatingSystemFamily::LINUX;
  std::vector<FileSystemLocation> fileSystemLocations;
};

// Records of the wider job-attachments family that this engine neither builds nor reads.
struct OutputFile {
  std::int64_t file_size = 0;
  std::string file_hash;
  std::string rel_path;
  std::string full_path;
  std::string cask_key;
  bool in_cask = false;
  std::optional<std::string> base_dir;
};

struct Queue {
  std::string queueId;
  std::string displayName;
  std::string farmId;
  std::string status;
  std::string defaultBudgetAction;
  std::optional<ProjectSettings> jobAttachmentSettings;
  std::string description;
  std::string createdBy;
  std::string updatedBy;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
};

struct Job {
  std::string jobId;
  std::optional<Attachments> attachments;
};

}  // namespace veldra::job_attachments
