#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/object_store.hpp"
#include "vireo/session.hpp"

// The read operations of the client library: assets and their versions (the service's record
// joined with the version's manifest and metadata document from the object store), an asset's
// files, one file, and the library-wide search. A 404 of the service reads as an empty result.
namespace veldra::client::api {

// An asset record with, when full details were read, the version's documents. An empty `record`
// means the asset does not exist.
struct FullAsset {
  // The service's record; `totalVersions` (no version asked for) and `versionId` added, and
  // `manifestObjectKey` replaced by the asked version's key.
  Json record = Json::object();
  std::optional<job_attachments::AssetManifest> manifest;
  std::optional<job_attachments::AssetMetadata> metadata;
  // The asset's current documents; only when a version was asked for.
  std::optional<job_attachments::AssetManifest> latest_manifest;
  std::optional<job_attachments::AssetMetadata> latest_metadata;
  // The documents of the version before the asked one (none for version 1).
  std::optional<job_attachments::AssetManifest> prior_manifest;
  std::optional<job_attachments::AssetMetadata> prior_metadata;

  bool empty() const { return record.empty(); }
};

// The project's assets, in the order of sorted_by_asset_name.
Json list_assets(const IniConfig* config, const std::string& project_id);
// The records of `assets` (an array) sorted by their `assetName` under the Unicode simple
// lower-case mapping, compared by code point ("éab" before "Ébc" before "f"); records without a
// name sort as "", records with equal keys keep their order.
Json sorted_by_asset_name(const Json& assets);

// The display form of an asset (get_all_asset_details); an empty map when it does not exist.
Json get_asset(const std::string& asset_id, const std::string& project_id,
               const std::optional<std::string>& version_id = std::nullopt,
               const IniConfig* config = nullptr);
Json get_all_asset_details(const std::string& project_id, const std::string& asset_id,
                           const std::optional<std::string>& version_id,
                           const IniConfig* config = nullptr);

// The asset record for the version (`full_details` false), or the record with the documents.
// A version the record does not list raises VeldraMgmtOperationError "Invalid version"; a
// record without a manifest key cannot give full details ("Asset {id} has no manifest yet;
// retry after a short delay.").
FullAsset _base_retrieve_asset(const std::string& project_id, const std::string& asset_id,
                               bool full_details,
                               const std::optional<std::string>& version_id = std::nullopt,
                               const IniConfig* config = nullptr);
inline FullAsset _retrieve_asset(const std::string& project_id, const std::string& asset_id,
                                 bool full_details,
                                 const std::optional<std::string>& version_id = std::nullopt,
                                 const IniConfig* config = nullptr) {
  return _base_retrieve_asset(project_id, asset_id, full_details, version_id, config);
}

// "<asset>-version-<n>" gives "<asset>-version-<n-1>", or nothing for n = 1. An id without "-"
// raises VeldraMgmtOperationError "Invalid version string format"; a last part that is not a
// whole number "Invalid version number format".
std::optional<std::string> get_prior_version_id(const std::string& version_id);

// The metadata document stored under `key`: from the object cache when it holds it, otherwise
// fetched, decoded, and its canonical text cached.
job_attachments::AssetMetadata get_asset_metadata(const std::string& key, const std::string& bucket,
                                                  job_attachments::ObjectStore& session,
                                                  job_attachments::CaskObjectCache& object_cache);

// Adds to each entry of `record["versions"]` whose id has a history event: `comment` (escaped
// as a JSON string without its quotes; absent when empty), `files` and `metadata` ({added,
// modified, removed} of the event's file and attribute changes).
void expand_versions(Json& record, const job_attachments::AssetMetadata& metadata);

struct ListFilesOptions {
  std::optional<std::string> next_token;
  const FullAsset* asset = nullptr;  // an asset already read for this version
  bool include_hidden_files = false;
  std::optional<bool> all_details;  // absent counts as true
  bool all_versions = false;
  std::optional<bool> include_urls;  // absent takes the all-details value
  std::optional<std::string> version_id;
  std::optional<std::string> root;
  const IniConfig* config = nullptr;
};

// {"files": [...], "nextToken"?}: the version's files that the service lists, each as
// process_file describes. With both `all_versions` and URLs asked for: {path: {version id: URL}}
// over every version instead (the service's listing, paging and root are not used then).
Json list_files(const std::string& asset_id, const std::string& project_id, int max_results,
                const ListFilesOptions& options = {});

// What process_files needs besides the entries.
struct ProcessFilesOptions {
  bool include_hidden_files = false;
  std::optional<job_attachments::EventSummary> file_changes;
  std::optional<job_attachments::EventSummary> attribute_changes;
  bool preview_urls = false;
  bool own_urls = false;
  bool file_metadata = false;
  // The service's file entries by `objectKey`; absent: no status details.
  const std::map<std::string, Json>* status_details = nullptr;
  const IniConfig* config = nullptr;
};

// The entries processed on 4 workers, a "deleted" entry for each removed path of the file
// changes, sorted by path. An entry that fails prints "Error processing files : {error}" and is
// left out.
Json process_files(const std::vector<job_attachments::ManifestPath>& entries,
                   const FullAsset& asset, const ProcessFilesOptions& options);
// One entry (see the key table of the listing); nothing for a hidden file unless hidden files
// are wanted, and nothing (after printing "Error processing file {path}: {error}") on failure.
std::optional<Json> process_file(const job_attachments::ManifestPath& entry, const FullAsset& asset,
                                 const ProcessFilesOptions& options);

// The service's record of one file of the asset (addressed by its path id), unchanged.
Json get_file(const std::string& asset_id, const std::string& project_id,
              const std::string& file_path,
              const std::optional<std::string>& version_id = std::nullopt,
              const IniConfig* config = nullptr);

struct SearchOptions {
  std::optional<std::string> pattern;
  std::vector<std::vector<std::string>> filters;       // (key, operator, value) triples
  std::optional<std::string> natural_language_prompt;  // accepted, never sent
  std::optional<std::string> logical_operator;
  std::optional<int> item_offset;
  std::optional<int> page_size;
  std::optional<std::string> sort;
  std::optional<bool> sort_descending;
};

// A pattern holding any of . * + ? ^ $ { } ( ) | [ ] \ is a regular expression and is kept;
// any other is lower-cased, each of - & ~ # and the white-space characters escaped with a
// backslash, and prefixed with "(?i)".
std::string convert_search_pattern(const std::string& pattern);
// The request body of a search; the sort members only for files.
Json search_payload(const SearchOptions& options, bool files);
// The service's answer to the library-wide search, or an empty map.
Json search_assets(const IniConfig* config, const SearchOptions& options);
Json search_files(const IniConfig* config, const SearchOptions& options);

}  // namespace veldra::client::api
