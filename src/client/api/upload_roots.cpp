/*
 * Keeps, per asset, a JSON record in the cache directory of the local folder a registered
 * version's files were hashed from, and reads that folder back only for the same manifest key.
 * Both functions get the file location from record_path, so an asset id that is not a plain name
 * is never written or read.
 */
#include "client/api/upload_roots.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/config/config_file.hpp"
#include "common/json_text.hpp"
#include "common/private_file.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;

// "<cache>/upload_roots/<asset id>.json"; nothing for an id that is not a plain file name.
std::optional<fs::path> record_path(const std::string& asset_id) {
  // The id becomes a file name, so only ASCII letters, digits, '-' and '_' are allowed, at most
  // 128 of them. "a/../b" or "" gives nothing, which keeps every record directly inside
  // upload_roots.
  const bool plain = !asset_id.empty() && asset_id.size() <= 128 &&
                     std::all_of(asset_id.begin(), asset_id.end(), [](unsigned char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                              (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
                     });
  if (!plain) return std::nullopt;
  return fs::path(config::get_cache_directory()) / "upload_roots" / (asset_id + ".json");
}

}  // namespace

void record_upload_root(const std::string& asset_id, const std::string& manifest_key,
                        const std::string& root_path) {
  const auto path = record_path(asset_id);
  // The caller is not told when an id cannot be recorded.
  if (!path) return;
  write_private_file(
      *path, nlohmann::json{{"manifestObjectKey", manifest_key}, {"rootPath", root_path}}.dump());
}

std::optional<std::string> recorded_upload_root(const std::string& asset_id,
                                                const std::string& manifest_key) {
  const auto path = record_path(asset_id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json record = parse_json_or_discarded(text.str());
  // A malformed record, or one written for another manifest key, is ignored, so a resume never
  // reuses a root recorded for a different registration.
  if (!record.is_object() || !record.value("manifestObjectKey", nlohmann::json()).is_string() ||
      !record.value("rootPath", nlohmann::json()).is_string() ||
      record["manifestObjectKey"] != manifest_key)
    return std::nullopt;
  const std::string root = record["rootPath"];
  // A root that is empty or relative is rejected even when the record names the right version.
  if (root.empty() || !fs::path(root).is_absolute()) return std::nullopt;
  return root;
}

}  // namespace veldra::client::api
