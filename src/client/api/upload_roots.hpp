#pragma once

#include <optional>
#include <string>

// Where the files of an asset's upload lie on this computer. The service keeps a root path in
// each version's metadata document, but anyone who may register a version writes that document:
// a resume that read local files below it would upload whatever another member chose. So the
// client that registers a version records, for this account, the version's manifest key and the
// local folder it hashed the files from, and a resume takes its root only from that record.
namespace veldra::client::api {

// Records that the version registered under `manifest_key` for `asset_id` was hashed from
// `root_path` (absolute), replacing the asset's earlier record. The record is a private file in
// the cache directory; an asset id that cannot name a file is not recorded.
void record_upload_root(const std::string& asset_id, const std::string& manifest_key,
                        const std::string& root_path);

// The root recorded for `asset_id` when its record names `manifest_key`; nothing when there is
// no readable record or it is of another version.
std::optional<std::string> recorded_upload_root(const std::string& asset_id,
                                                const std::string& manifest_key);

}  // namespace veldra::client::api
