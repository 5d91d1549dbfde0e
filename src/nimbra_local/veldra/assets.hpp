#pragma once

// What the asset handlers (assets.cpp, assets_files.cpp, assets_search.cpp) share: reading an
// asset the way every answer must see it, and the record and file entry forms.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nimbra_local/router.hpp"
#include "nimbra_local/veldra/asset_store.hpp"

namespace nimbra_local::veldra {

inline constexpr const char* PENDING_DELETE = "PENDING_DELETE";
inline constexpr const char* UPLOADING = "UPLOADING";
inline constexpr const char* COMPLETE = "COMPLETE";
// The request header naming the version a change of an asset was built from (its versionId):
// the change applies only while that version is current, and is refused with 409 otherwise.
inline constexpr const char* BASE_VERSION_HEADER = "X-Veldra-Base-Version";

long long now_seconds(Platform& platform);

// Brings a stored asset up to date with the object store before anything is answered from it:
// a soft-deleted asset past its ttl goes for good (nullopt); a pending manifest key whose object
// now exists becomes a version; while UPLOADING, up to `scan_budget` of the current version's
// data objects are checked and the state becomes COMPLETE once all exist.
std::optional<AssetRow> refresh_asset(Platform& platform, AssetRow row, int scan_budget);

// The asset named by the request's path (library, project, asset), refreshed; 404 otherwise.
AssetRow requested_asset(RequestContext& context, int scan_budget = 2000);

// Asset records as answered; remembers project names across one request.
class AssetRecords {
 public:
  explicit AssetRecords(Platform& platform) : platform_(platform) {}
  nlohmann::json operator()(const AssetRow& row);

 private:
  Platform& platform_;
  std::map<std::string, std::string> project_names_;
};

// "path-" and the XXH128 digest of "<asset id>-<path>".
std::string path_id(const std::string& asset_id, const std::string& path);
// Internal files: any path component beginning ".veldra_mgmt".
bool is_hidden_path(const std::string& path);
std::string data_object_key(const std::string& cask_prefix, const std::string& hash,
                            const std::string& hash_alg);
nlohmann::json file_entry(const AssetRow& asset, const FileRow& file);

}  // namespace nimbra_local::veldra
