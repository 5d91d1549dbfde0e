#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

// One asset as stored. Times are whole seconds on the service clock.
struct AssetRow {
  std::string asset_id;
  std::string library_id;
  std::string project_id;
  std::string asset_name;
  std::string asset_state;   // "DRAFT" or "PENDING_DELETE"
  std::string upload_state;  // "UPLOADING", "PAUSED", "CANCELED", "CANCELING", "COMPLETE"
  std::string bucket;
  std::string cask_prefix;
  // The current version's manifest ("" before the first version) and the registered one whose
  // object does not exist yet ("" when none is pending).
  std::string manifest_key;
  std::string manifest_hash;
  std::string pending_key;
  std::string pending_hash;
  std::string pending_by;
  long long version_count = 0;
  // The current version's files: all of them, and those shown (internal files left out).
  long long indexed_files = 0;
  long long file_count = 0;
  long long total_size = 0;
  std::string description;
  std::string template_id;
  std::string root_path;
  std::string manifest_error;  // why the current manifest could not be indexed
  // How many of the current version's files (in manifest order) are known to be stored.
  long long upload_checked = 0;
  bool completed_once = false;
  std::string multipart_data;  // JSON text; "" when none
  std::optional<long long> ttl;
  long long created_at = 0;
  std::string created_by;
  long long updated_at = 0;
  std::string updated_by;
};

struct VersionRow {
  long long number = 0;
  std::string version_id;
  long long created_at = 0;
  std::string created_by;
  std::string manifest_key;
  std::string manifest_hash;
};

// One manifest entry of one version. `ordinal` is its position in the manifest.
struct FileRow {
  long long version = 0;
  long long ordinal = 0;
  std::string path;
  std::string path_id;
  std::string hash;
  std::string hash_alg;
  long long size = 0;
  long long mtime = 0;
  bool hidden = false;
};

// A file of some asset's current version, with the asset's identity (search).
struct FileHit {
  std::string asset_id;
  std::string project_id;
  std::string asset_name;
  std::string cask_prefix;
  FileRow file;
};

// What a listing keeps: all live assets, or those in one state.
struct AssetFilter {
  std::string library_id;
  std::string project_id;   // "" for the whole library
  std::string asset_state;  // "" for live assets (neither soft-deleted nor deleted)
  std::string asset_name;   // "" for any
};

// A new version recorded when its manifest object was found.
struct Promotion {
  std::string expected_pending_key;
  VersionRow version;
  std::vector<FileRow> files;
  long long file_count = 0;
  long long total_size = 0;
  std::string description;
  std::string template_id;
  std::string root_path;
  std::string manifest_error;
};

// The tables of the asset family (`assets`, `asset_versions`, `asset_files`; created by the
// VeldraStore migration). Handlers reach SQL only through here; every value is bound.
class AssetStore {
 public:
  explicit AssetStore(Database& db) : db_(db) {}

  std::optional<AssetRow> get(const std::string& asset_id);
  void insert(const AssetRow& row);
  // Writes every column but the identity ones.
  void update(const AssetRow& row);
  // The asset with its versions and file index.
  void remove(const std::string& asset_id);
  // Whether another live asset of the project has this name.
  bool name_taken(const std::string& project_id, const std::string& name,
                  const std::string& except_asset_id);
  // Ordered by asset id, after `after`; at most `limit`.
  std::vector<AssetRow> list(const AssetFilter& filter, const std::string& after, int limit);
  // Live assets of a library ordered by lower-cased name then id, `limit` from `offset`.
  std::vector<AssetRow> live_by_name(const std::string& library_id, long long offset, int limit);

  std::vector<VersionRow> versions(const std::string& asset_id);
  // Records the promotion when the asset still waits for `expected_pending_key`, in one
  // transaction; false when another reader recorded it first.
  bool promote(const std::string& asset_id, const Promotion& promotion, long long now);

  // One version's files ordered by path: after `after_path`, only below `root` ("" for all),
  // hidden ones only when asked.
  std::vector<FileRow> files(const std::string& asset_id, long long version,
                             const std::string& root, bool include_hidden,
                             const std::string& after_path, int limit);
  // One version's files in manifest order from `ordinal`.
  std::vector<FileRow> files_in_order(const std::string& asset_id, long long version,
                                      long long ordinal, int limit);
  std::optional<FileRow> file(const std::string& asset_id, long long version,
                              const std::string& path_id);
  // The versions that list the path, oldest first.
  std::vector<long long> versions_with_path(const std::string& asset_id,
                                            const std::string& path_id);
  // Files of the live assets' current versions (hidden ones left out), ordered by `order`
  // ("asset_name", "path", "size" or "mtime"), `limit` from `offset`.
  std::vector<FileHit> current_files(const std::string& library_id, const std::string& order,
                                     bool descending, long long offset, int limit);

 private:
  Database& db_;
};

}  // namespace nimbra_local::veldra
