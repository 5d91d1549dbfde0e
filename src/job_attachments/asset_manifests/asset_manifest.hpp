#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "job_attachments/asset_manifests/hash.hpp"

namespace veldra::job_attachments {

enum class ManifestVersion { UNDEFINED, v2023_03_03 };

std::string_view to_string(ManifestVersion version);
std::optional<ManifestVersion> manifest_version_from_string(std::string_view text);

// The path under which every manifest lists the asset's metadata document.
inline constexpr std::string_view METADATA_SENTINEL = ".veldra_mgmt_asset_metadata.json";

// One file of a manifest (format 2023-03-03).
struct ManifestPath {
  static constexpr ManifestVersion manifest_version = ManifestVersion::v2023_03_03;

  std::string path;    // relative to the asset root, "/" separators
  std::string hash;    // lower-case hex digest of the content
  std::int64_t size;   // bytes
  std::int64_t mtime;  // microseconds since the epoch

  bool operator==(const ManifestPath&) const = default;
};

// The sort key of a path entry: its path as UTF-16 code units (big-endian bytes), so characters
// beyond the BMP (surrogates 0xD800-0xDBFF) sort before 0xE000-0xFFFF.
std::u16string canonical_path_comparator(const ManifestPath& entry);

// Every manifest format offers these; the 2023-03-03 manifest is the only one.
class BaseAssetManifest {
 public:
  virtual ~BaseAssetManifest() = default;
  // The canonical text; reorders the paths in place.
  virtual std::string encode() = 0;

  HashAlgorithm hashAlg = HashAlgorithm::XXH128;
  ManifestVersion manifestVersion = ManifestVersion::UNDEFINED;
};

class AssetManifest : public BaseAssetManifest {
 public:
  static constexpr HashAlgorithm DEFAULT_HASH_ALG = HashAlgorithm::XXH128;
  static const std::vector<HashAlgorithm>& SUPPORTED_HASH_ALGS();

  AssetManifest(HashAlgorithm hash_alg, std::vector<ManifestPath> paths, std::int64_t total_size);
  // The algorithm given as text; one outside SUPPORTED_HASH_ALGS raises
  // ManifestDecodeValidationError.
  AssetManifest(std::string_view hash_alg, std::vector<ManifestPath> paths,
                std::int64_t total_size);

  static HashAlgorithm get_default_hash_alg() { return DEFAULT_HASH_ALG; }

  // From an already validated document.
  static AssetManifest decode(const nlohmann::json& manifest_data);

  // (path, hash, size) entries plus the metadata document's entry, all with `mtime`.
  static AssetManifest from_entries(
      const std::vector<std::tuple<std::string, std::string, std::int64_t>>& entries,
      const std::string& metadata_hash, std::int64_t metadata_size, std::int64_t mtime);

  std::string encode() override;

  bool operator==(const AssetManifest& other) const {
    return hashAlg == other.hashAlg && manifestVersion == other.manifestVersion &&
           paths == other.paths && totalSize == other.totalSize;
  }

  std::vector<ManifestPath> paths;
  std::int64_t totalSize = 0;
};

// The canonical text of the manifest's fields as they are (encode sorts first).
std::string manifest_to_canonical_json_string(const AssetManifest& manifest);

// A manifest format: its version and the kinds that read it.
struct ManifestModel {
  ManifestVersion manifest_version = ManifestVersion::UNDEFINED;
  std::function<AssetManifest(const nlohmann::json&)> decode;
};

class ManifestModelRegistry {
 public:
  // Merges the 2023-03-03 model into the registry; repeated calls are harmless.
  static void register_models();
  // The model of `version`, or std::runtime_error "No model for asset manifest version: <v>".
  static const ManifestModel& get_manifest_model(ManifestVersion version);
};

// Decodes and validates a manifest text. Non-JSON text raises the parser's error; everything
// else wrong with the document, nesting deeper than JSON_MAX_DEPTH and a path listed twice
// included, raises ManifestDecodeValidationError.
AssetManifest decode_manifest(std::string_view text);

// (true, nullopt) when `document` matches the schema of `version`, else (false, the reason).
std::pair<bool, std::optional<std::string>> validate_manifest(const nlohmann::json& document,
                                                              ManifestVersion version);

}  // namespace veldra::job_attachments
