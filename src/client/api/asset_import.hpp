#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/api/transfer_pipeline.hpp"
#include "common/ini.hpp"
#include "job_attachments/progress_tracker.hpp"

// Importing an asset whose content lives elsewhere: objects below a prefix of another bucket,
// or presigned URLs listed in a file. Each source is hashed as it streams (in parallel), then
// the transfer pipeline registers the version and moves the bytes into the project's
// content-addressed storage.
namespace veldra::client::api {

// One line of a URL list: the file's key inside the asset and the URL that serves it.
struct UrlSource {
  std::string key;
  std::string url;
};

// The URL list file: one JSON object {"key", "url"} per line (blank lines skipped), read a line
// at a time. A line that is not such an object, or a key given twice, raises
// VeldraMgmtOperationError naming the line (never the URL).
std::vector<UrlSource> read_url_list(const std::string& path);

struct ImportAssetOptions {
  std::string asset_name;
  // Set: a new version of this asset (its content becomes exactly the imported sources).
  std::optional<std::string> asset_id;
  // Exactly one of the two sources.
  std::optional<std::string> from_bucket;
  std::string prefix;  // with from_bucket: only keys beginning with it
  std::optional<std::string> from_urls;
  const IniConfig* config = nullptr;
  int max_workers = 4;
  // Percentages over all sources; answering false stops the import.
  job_attachments::ProgressCallback hashing_progress;
  job_attachments::ProgressCallback upload_progress;
};

// Returns the asset id. A source that cannot be read or hashed fails before anything is
// registered ("Failed to hash content for key '{key}': {cause}", URLs redacted); the pipeline's
// own checks and failures follow (see AssetOperationPipeline).
std::string import_asset(const std::string& project_id, const ImportAssetOptions& options);

}  // namespace veldra::client::api
