/*
 * Read-side asset queries: listing and sorting assets, fetching one asset with its manifests and
 * metadata, listing files with state, previews and presigned URLs, and building search requests.
 * _base_retrieve_asset is the core: it resolves the version asked for, reads that version's
 * manifest and (for a specific version) the latest and prior manifests, then reads each one's
 * metadata through one data session whose scope covers every metadata object. The results travel
 * as a FullAsset into get_all_asset_details and list_files. list_files fetches the service's file
 * listing, then hands the matching manifest entries to process_files, which runs process_file on a
 * pool and sorts the output by path.
 */
#include "client/api/asset_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "client/api/asset_common.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/engine_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/download.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Threads that process file entries in process_files.
constexpr std::size_t FILE_WORKERS = 4;
// Threads that mint presigned URLs in the all-versions branch of list_files.
constexpr std::size_t URL_WORKERS = 20;

// Linear scan; the first entry with the exact path is returned, or null.
const ja::ManifestPath* find_entry(const ja::AssetManifest& manifest, const std::string& path) {
  for (const auto& entry : manifest.paths)
    if (entry.path == path) return &entry;
  return nullptr;
}

const ja::FileMetadata* file_metadata_of(const std::optional<ja::AssetMetadata>& metadata,
                                         const std::string& path) {
  if (!metadata || !metadata->fileMetadata) return nullptr;
  auto it = metadata->fileMetadata->find(path);
  // A path that is present but has an empty value counts as having no metadata.
  return it != metadata->fileMetadata->end() && it->second ? &*it->second : nullptr;
}

// An absent list contains nothing.
bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

Json change_lists(const ja::EventSummary& summary) {
  auto list = [](const std::optional<std::vector<std::string>>& items) {
    // An absent change list becomes an empty array, so all three keys are always present.
    return items ? Json(*items) : Json::array();
  };
  return Json{{"added", list(summary.added)},
              {"modified", list(summary.modified)},
              {"removed", list(summary.removed)}};
}

// The object a preview of `path` reads: the generated preview recorded in the file's metadata,
// else the file itself when it is an image or its own preview.
std::optional<std::string> preview_hash(const std::string& path, const std::string& hash,
                                        const ja::FileMetadata* metadata) {
  // The first preview that has a non-empty hash wins, ahead of the file itself.
  if (metadata && metadata->previews)
    for (const auto& preview : *metadata->previews)
      if (preview.hash && !preview.hash->empty()) return preview.hash;
  // With no usable preview, only images and self-preview files preview as themselves; other files
  // have no preview object.
  if (is_image_file(path) || is_self_preview_file(path)) return hash;
  return std::nullopt;
}

// The asset's bucket as seen through credentials the service issues for one operation.
std::shared_ptr<ja::ObjectStore> asset_store(AccessLocation location, const std::string& project_id,
                                             const std::string& asset_id,
                                             const std::optional<std::vector<std::string>>& hashes,
                                             const std::string& bucket, const IniConfig* config) {
  // Every call requests new read credentials for the given location and hash scope.
  return std::make_shared<ja::CaskObjectStore>(
      get_asset_cask_client(AccessRequestOp::READ, location, project_id, asset_id, hashes, config),
      bucket);
}

// The escaped text of a JSON string without its quotation marks.
std::string escaped_comment(const std::string& comment) {
  std::string quoted = to_message_json(Json(comment));
  // The serialized string's first and last characters are its quotation marks, and both are
  // dropped.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

Json list_assets(const IniConfig* config, const std::string& project_id) {
  return record_combined_telemetry("list_assets", [&] {
    // Assets are fetched, then ordered by name before return.
    return sorted_by_asset_name(retrieve_known_assets(config, project_id));
  });
}

Json sorted_by_asset_name(const Json& assets) {
  // Lower-cased once per record; UTF-8 bytes compare (unsigned) in code point order.
  std::vector<std::pair<std::string, const Json*>> keyed;
  keyed.reserve(assets.size());
  // The lowered name is computed once per record and not inside the comparator; pointers into
  // `assets` keep copies out until the final push.
  for (const auto& asset : assets)
    keyed.emplace_back(unicode_simple_lower(text_member(asset, "assetName")), &asset);
  // The sort is stable, so names equal after lower-casing keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::array();
  for (const auto& [key, asset] : keyed) sorted.push_back(*asset);
  return sorted;
}

std::optional<std::string> get_prior_version_id(const std::string& version_id) {
  auto dash = version_id.rfind('-');
  // The number is whatever follows the last '-'; an id with no dash is rejected.
  if (dash == std::string::npos) throw VeldraMgmtOperationError("Invalid version string format");
  const std::string number_text = version_id.substr(dash + 1);
  long long number = 0;
  // Only 1 to 18 decimal digits are accepted, so stoll cannot overflow (long long holds every
  // 18-digit value).
  bool whole = !number_text.empty() && number_text.size() <= 18 &&
               std::all_of(number_text.begin(), number_text.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) throw VeldraMgmtOperationError("Invalid version number format");
  number = std::stoll(number_text);
  // Example: "abc-3" gives "abc-2". Both "abc-1" and "abc-0" have no prior version, so they return
  // nothing. Leading zeros are not kept: "abc-010" gives "abc-9".
  if (number - 1 <= 0) return std::nullopt;
  return version_id.substr(0, dash + 1) + std::to_string(number - 1);
}

ja::AssetMetadata get_asset_metadata(const std::string& key, const std::string& bucket,
                                     ja::ObjectStore& session, ja::CaskObjectCache& object_cache) {
  // On a cache hit the stored encoding is decoded and the bucket is never read.
  if (auto cached = object_cache.get_entry(key)) return ja::decode_metadata(cached->object);
  ja::AssetMetadata metadata =
      ja::get_metadata_from_cask(key, bucket, session, make_engine_context());
  // A miss stores the encoded metadata under its key for later calls.
  object_cache.put_entry({key, metadata.encode()});
  return metadata;
}

void expand_versions(Json& record, const ja::AssetMetadata& metadata) {
  auto versions = record.find("versions");
  // This does nothing unless the record has a versions array and the metadata has a history.
  if (versions == record.end() || !versions->is_array() || !metadata.history) return;
  for (auto& version : *versions) {
    if (!version.is_object()) continue;
    const std::string id = text_member(version, "versionId");
    const ja::Event* event = nullptr;
    for (const auto& candidate : *metadata.history)
      if (candidate.versionId && *candidate.versionId == id) {
        event = &candidate;
        break;
      }
    if (!event) continue;
    // An empty comment adds no key; a non-empty one is stored in its escaped form.
    if (event->comment && !event->comment->empty())
      version["comment"] = escaped_comment(*event->comment);
    version["files"] = change_lists(event->fileChanges);
    version["metadata"] = change_lists(event->attributeChanges);
  }
}

FullAsset _base_retrieve_asset(const std::string& project_id, const std::string& asset_id,
                               bool full_details, const std::optional<std::string>& version_id,
                               const IniConfig* config) {
  FullAsset result;
  Json record = retrieve_known_asset(asset_id, project_id, config);
  // An unknown asset yields an empty FullAsset rather than an error.
  if (!record.is_object() || record.empty()) return result;

  const Json versions = record.contains("versions") && record["versions"].is_array()
                            ? record["versions"]
                            : Json::array();
  std::string manifest_key, latest_key;
  // With no version asked for, the record's own manifest key is used, and totalVersions and
  // versionId (the last entry in the versions array) are filled in.
  if (!version_id) {
    manifest_key = text_member(record, "manifestObjectKey");
    record["totalVersions"] = versions.size();
    if (!versions.empty()) record["versionId"] = versions.back().value("versionId", Json());
  } else {
    const Json* chosen = nullptr;
    for (const auto& version : versions)
      if (text_member(version, "versionId") == *version_id) chosen = &version;
    if (!chosen) throw VeldraMgmtOperationError("Invalid version");
    manifest_key = text_member(*chosen, "manifestObjectKey");
    record["versionId"] = *version_id;
    // The current key is kept as the latest before the record's key is replaced with the chosen
    // version's.
    latest_key = text_member(record, "manifestObjectKey");
    record["manifestObjectKey"] = manifest_key;
  }
  // Without full details nothing is read from storage, and an empty manifest key is not checked.
  if (!full_details) {
    result.record = std::move(record);
    return result;
  }

  std::string prior_key;
  // The prior manifest is known only when the prior version id appears in the versions array;
  // otherwise prior_key stays empty and no prior manifest is read.
  if (version_id)
    if (auto prior_id = get_prior_version_id(*version_id))
      for (const auto& version : versions)
        if (text_member(version, "versionId") == *prior_id)
          prior_key = text_member(version, "manifestObjectKey");
  // A record whose manifest is not written yet fails here, before any storage access.
  if (manifest_key.empty())
    throw VeldraMgmtOperationError(
        fmt::format("Asset {} has no manifest yet; retry after a short delay.", asset_id));

  const std::string bucket = text_member(record, "caskBucketName");
  const std::string prefix = text_member(record, "caskPrefix");
  ja::CaskObjectCache object_cache(config::get_cache_directory());
  // The cache is entered before the first metadata read that might use it.
  object_cache.enter();
  auto manifest_session =
      asset_store(AccessLocation::MANIFEST, project_id, asset_id, std::nullopt, bucket, config);
  const ja::EngineContext engine = make_engine_context(config);
  try {
    result.manifest = ja::get_manifest_from_cask(manifest_key, bucket, *manifest_session, engine);
    // Metadata hashes are collected from every manifest being read, so the one data session below
    // can read all of their metadata objects.
    std::vector<std::string> hashes{get_metadata_hash(*result.manifest)};
    auto add_hash = [&](const std::string& hash) {
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    };
    if (version_id) {
      // When the version asked for is the latest (same key, or no current key), its manifest is
      // reused and not read twice.
      result.latest_manifest =
          latest_key.empty() || latest_key == manifest_key
              ? *result.manifest
              : ja::get_manifest_from_cask(latest_key, bucket, *manifest_session, engine);
      add_hash(get_metadata_hash(*result.latest_manifest));
      if (!prior_key.empty()) {
        result.prior_manifest =
            ja::get_manifest_from_cask(prior_key, bucket, *manifest_session, engine);
        add_hash(get_metadata_hash(*result.prior_manifest));
      }
    }
    // The data session's scope is exactly the deduplicated metadata hashes gathered above.
    auto data_session =
        asset_store(AccessLocation::DATA, project_id, asset_id, hashes, bucket, config);
    auto read_metadata = [&](const ja::AssetManifest& manifest) {
      return get_asset_metadata(get_metadata_object_key(manifest, prefix), bucket, *data_session,
                                object_cache);
    };
    // Every metadata read passes through get_asset_metadata and so through the shared cache.
    result.metadata = read_metadata(*result.manifest);
    if (version_id) {
      result.latest_metadata = read_metadata(*result.latest_manifest);
      if (result.prior_manifest) result.prior_metadata = read_metadata(*result.prior_manifest);
    }
  } catch (const std::exception& error) {
    // Any read failure is logged and rethrown unchanged; the record is never returned without its
    // manifest.
    logging::logger()->error("Failed to retrieve asset manifest: {}", error.what());
    throw;
  }
  result.record = std::move(record);
  return result;
}

Json get_all_asset_details(const std::string& project_id, const std::string& asset_id,
                           const std::optional<std::string>& version_id, const IniConfig* config) {
  FullAsset asset = _base_retrieve_asset(project_id, asset_id, true, version_id, config);
  // An unknown asset gives an empty object.
  if (asset.empty()) return Json::object();
  Json record = std::move(asset.record);
  Json added = Json::object();
  if (asset.metadata) {
    const ja::AssetMetadata& metadata = *asset.metadata;
    // The record's update fields are dropped first, so the metadata's values (when set) replace
    // them and stale ones do not linger.
    record.erase("updatedAt");
    record.erase("updatedBy");
    // description is always present, null when the metadata has none; the other fields are added
    // only when set.
    added["description"] = metadata.description ? Json(*metadata.description) : Json();
    added["metadata"] = ja::format_metadata_attributes(metadata.metadataAttributes);
    if (metadata.createdBy) added["createdBy"] = *metadata.createdBy;
    if (metadata.createdAt) added["createdAt"] = *metadata.createdAt;
    if (metadata.updatedAt) added["updatedAt"] = *metadata.updatedAt;
    if (metadata.updatedBy) added["updatedBy"] = *metadata.updatedBy;
    if (metadata.templateId) added["templateId"] = *metadata.templateId;
    if (metadata.location) {
      const ja::Location& location = *metadata.location;
      added["location"] = Json{{"longitude", location.longitude.value_or(Json())},
                               {"latitude", location.latitude.value_or(Json())},
                               {"place", location.place ? Json(*location.place) : Json()}};
    }
    // Version entries gain comments and change lists only when a manifest was read and an asset id
    // was given.
    if (asset.manifest && !asset_id.empty()) expand_versions(record, metadata);
  }
  // Added fields are merged last, so they overwrite record fields with the same name.
  for (auto& [key, value] : added.items()) record[key] = std::move(value);
  logging::logger()->info("Asset retrieved.");
  return record;
}

Json get_asset(const std::string& asset_id, const std::string& project_id,
               const std::optional<std::string>& version_id, const IniConfig* config) {
  return record_combined_telemetry(
      "get_asset", [&] { return get_all_asset_details(project_id, asset_id, version_id, config); });
}

// Builds one file's JSON from the manifest entry and the FullAsset. It returns nothing for a
// hidden file it skips, or when any step fails (the error goes to stderr).
std::optional<Json> process_file(const ja::ManifestPath& entry, const FullAsset& asset,
                                 const ProcessFilesOptions& options) {
  const std::string& path = entry.path;
  // Hidden files are recognized by the path prefix alone.
  if (!options.include_hidden_files && path.starts_with(".veldra_mgmt")) return std::nullopt;
  try {
    const Json& record = asset.record;
    const std::string bucket = text_member(record, "caskBucketName");
    const std::string prefix = text_member(record, "caskPrefix");
    const ja::AssetManifest* manifest = asset.manifest ? &*asset.manifest : nullptr;

    std::optional<std::string> status;
    // Status is set only when change lists are given; a path in neither added nor modified counts
    // as unmodified.
    if (options.file_changes) {
      if (contains(options.file_changes->added, path))
        status = "added";
      else if (contains(options.file_changes->modified, path))
        status = "modified";
      else
        status = "unmodified";
    }

    const ja::ManifestPath* latest_entry = nullptr;
    std::optional<bool> latest;
    // latest is unset when the latest manifest or either metadata is missing, or when the path is
    // not in the latest manifest. It is false when the hash or the file metadata differs, and true
    // otherwise.
    if (asset.latest_manifest && asset.latest_metadata && asset.metadata) {
      latest_entry = find_entry(*asset.latest_manifest, path);
      if (latest_entry)
        latest = latest_entry->hash == entry.hash &&
                 file_metadata_is_equal(path, *asset.metadata, *asset.latest_metadata);
    }
    const ja::ManifestPath* prior_entry = nullptr;
    // The prior version is looked up only for modified files.
    if (asset.prior_manifest && status == "modified")
      prior_entry = find_entry(*asset.prior_manifest, path);

    const ja::FileMetadata* metadata = file_metadata_of(asset.metadata, path);
    const ja::FileMetadata* latest_metadata =
        latest_entry ? file_metadata_of(asset.latest_metadata, path) : nullptr;
    const ja::FileMetadata* prior_metadata =
        prior_entry ? file_metadata_of(asset.prior_metadata, path) : nullptr;

    // One data session for every object this entry's URLs read. Besides the file and its
    // preview, the latest and prior previews are read with the same session, so their objects
    // are in its scope too.
    std::vector<std::string> hashes;
    // Hashes are deduplicated, so a file that is its own preview is requested once.
    auto add_hash = [&](const std::optional<std::string>& hash) {
      if (hash && std::find(hashes.begin(), hashes.end(), *hash) == hashes.end())
        hashes.push_back(*hash);
    };
    if (options.own_urls) add_hash(entry.hash);
    if (options.preview_urls) {
      add_hash(preview_hash(path, entry.hash, metadata));
      // Older previews are read only when they will be output: the latest one when the file
      // differs from latest, and the prior one when a prior entry exists.
      if (latest == false && latest_metadata)
        add_hash(preview_hash(path, latest_entry->hash, latest_metadata));
      if (prior_entry && prior_metadata)
        add_hash(preview_hash(path, prior_entry->hash, prior_metadata));
    }
    std::shared_ptr<vireo::Session> session;
    // No session is requested when no URL is needed, and every URL step below is skipped without
    // one.
    if (!hashes.empty())
      session = get_asset_session(AccessRequestOp::READ, AccessLocation::DATA,
                                  text_member(record, "projectId"), text_member(record, "assetId"),
                                  hashes, options.config);

    Json out = Json::object();
    out["path"] = path;
    out["size"] = entry.size;
    // With status details, the service's entry for this file's object key supplies state and
    // analysisState, falling back to READY and none when the file is missing there.
    if (options.status_details) {
      const std::string key = get_data_object_key(entry.hash, prefix, manifest);
      auto found = options.status_details->find(key);
      const Json service_entry = found != options.status_details->end() ? found->second : Json();
      out["state"] = service_entry.is_object() && service_entry.contains("state")
                         ? service_entry["state"]
                         : Json("READY");
      out["analysisState"] = service_entry.is_object() && service_entry.contains("analysisState")
                                 ? service_entry["analysisState"]
                                 : Json("none");
      out["hasSuggestedMetadata"] = metadata && metadata->suggestedMetadataAttributes &&
                                    !metadata->suggestedMetadataAttributes->empty();
      out["key"] = key;
    }
    out["mtime"] = entry.mtime;
    if (metadata && metadata->addedAt) out["addedAt"] = *metadata->addedAt;
    if (metadata && metadata->updatedAt) out["updatedAt"] = *metadata->updatedAt;
    out["type"] = get_file_type(path);
    // Suggested attributes come from a JSON object and become {attribute, value} pairs; defined
    // attributes carry their source.
    if (options.file_metadata && metadata) {
      Json suggested = Json::array();
      if (metadata->suggestedMetadataAttributes &&
          metadata->suggestedMetadataAttributes->is_object())
        for (const auto& [name, value] : metadata->suggestedMetadataAttributes->items())
          suggested.push_back(Json{{"attribute", name}, {"value", value}});
      out["suggestedMetadata"] = std::move(suggested);
      Json defined = Json::array();
      if (metadata->metadataAttributes)
        for (const auto& attribute : *metadata->metadataAttributes)
          defined.push_back(Json{{"attribute", attribute.name},
                                 {"value", attribute.strValue ? Json(*attribute.strValue) : Json()},
                                 {"source", attribute.source.value()}});
      out["userDefinedMetadata"] = std::move(defined);
    }
    auto optional_of = [](const ja::FileMetadata* metadata) {
      return metadata ? std::optional<ja::FileMetadata>(*metadata) : std::nullopt;
    };
    // A preview is written only when both its URL and its type are known.
    auto put_preview = [&](const char* url_key, const char* type_key,
                           const PreviewFields& preview) {
      if (preview.url && preview.type) {
        out[url_key] = *preview.url;
        out[type_key] = *preview.type;
      }
    };
    if (options.own_urls && session)
      if (auto url =
              get_presigned_url(bucket, get_data_object_key(entry.hash, prefix, manifest), session))
        out["url"] = *url;
    if (options.preview_urls && session)
      put_preview(
          "previewUrl", "previewType",
          generate_preview_fields(entry, optional_of(metadata), manifest, bucket, prefix, session));
    // The latest preview is added under its own keys only when the file differs from the latest
    // version.
    if (latest == false && latest_metadata && session)
      put_preview("latestPreviewUrl", "latestPreviewType",
                  generate_preview_fields(*latest_entry, optional_of(latest_metadata),
                                          &*asset.latest_manifest, bucket, prefix, session));
    if (prior_entry && prior_metadata && session)
      put_preview("priorPreviewUrl", "priorPreviewType",
                  generate_preview_fields(*prior_entry, optional_of(prior_metadata),
                                          &*asset.prior_manifest, bucket, prefix, session));
    if (status) out["status"] = *status;
    if (latest) out["latest"] = *latest;
    // latestMtime and latestSize appear only when latest is false, so latest_entry is non-null
    // here.
    if (latest == false) {
      out["latestMtime"] = latest_entry->mtime;
      out["latestSize"] = latest_entry->size;
    }
    if (prior_entry) {
      out["priorMtime"] = prior_entry->mtime;
      out["priorSize"] = prior_entry->size;
    }
    if (metadata && metadata->location) {
      const ja::Location& location = *metadata->location;
      out["location"] = Json{{"longitude", location.longitude.value_or(Json())},
                             {"latitude", location.latitude.value_or(Json())},
                             {"place", location.place ? Json(*location.place) : Json()}};
    }
    // File versions come from the record's versions array, which expand_versions may already have
    // filled in.
    out["versions"] = get_file_versions(record.value("versions", Json::array()), path);

    // Null values and empty arrays or objects are dropped, so keys such as an empty
    // suggestedMetadata never appear.
    Json kept = Json::object();
    for (auto& [key, value] : out.items())
      if (!value.is_null() && !(value.is_structured() && value.empty()))
        kept[key] = std::move(value);
    return kept;
  } catch (const std::exception& error) {
    // A failure drops this file only; the other files still get processed.
    std::cerr << fmt::format("Error processing file {}: {}", path, error.what()) << std::endl;
    return std::nullopt;
  }
}

Json process_files(const std::vector<ja::ManifestPath>& entries, const FullAsset& asset,
                   const ProcessFilesOptions& options) {
  try {
    std::vector<Json> files;
    std::mutex files_lock;
    {
      // The pool sits in its own scope, so every task is finished before `files` is read.
      ThreadPool pool({.threads = FILE_WORKERS, .name = "files"});
      std::vector<std::future<void>> done;
      for (const auto& entry : entries)
        done.push_back(pool.submit([&, entry_ptr = &entry] {
          try {
            auto processed = process_file(*entry_ptr, asset, options);
            // Files that are skipped or come out empty are left out; pushes from different workers
            // are serialized by the mutex.
            if (processed && !processed->empty()) {
              std::lock_guard lock(files_lock);
              files.push_back(std::move(*processed));
            }
          } catch (const std::exception& error) {
            std::cerr << "Error processing files : " << error.what() << std::endl;
          }
        }));
      // Tasks catch their own errors, so these waits only ensure completion.
      for (auto& future : done) future.get();
    }
    // Removed paths get placeholder entries with status "deleted", size 0 and mtime 0.
    if (options.file_changes && options.file_changes->removed)
      for (const auto& removed : *options.file_changes->removed)
        files.push_back(Json{{"path", removed}, {"size", 0}, {"mtime", 0}, {"status", "deleted"}});
    // Workers finish in any order; sorting by path makes the output deterministic, and stability
    // keeps equal paths in their order.
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
      return a["path"].get<std::string>() < b["path"].get<std::string>();
    });
    return Json(std::move(files));
  } catch (const std::exception& error) {
    // An unexpected failure gives an empty array, not an exception.
    std::cerr << "Error processing files : " << error.what() << std::endl;
    return Json::array();
  }
}

Json list_files(const std::string& asset_id, const std::string& project_id, int max_results,
                const ListFilesOptions& options) {
  return record_combined_telemetry("list_files", [&]() -> Json {
    const IniConfig* config = options.config;
    FullAsset read;
    // The asset is read only when the caller did not pass one already read.
    if (!options.asset)
      read = _base_retrieve_asset(project_id, asset_id, true, options.version_id, config);
    FullAsset asset = options.asset ? *options.asset : std::move(read);
    const std::string bucket = text_member(asset.record, "caskBucketName");
    const std::string prefix = text_member(asset.record, "caskPrefix");
    const bool all_details = options.all_details.value_or(true);
    // URLs follow all_details unless include_urls says otherwise; both default to on.
    const bool urls = options.include_urls.value_or(all_details);

    // This branch returns an object of path to version id to URL (or null) across every version,
    // skipping the service's file listing.
    if (options.all_versions && urls) {
      struct Wanted {
        std::string path, version, hash;
      };
      std::vector<Wanted> queue;
      const ja::EngineContext engine = make_engine_context(config);
      for (const auto& version : asset.record.value("versions", Json::array())) {
        // Every version gets its own manifest-scoped store.
        auto session = asset_store(AccessLocation::MANIFEST, project_id, asset_id, std::nullopt,
                                   bucket, config);
        auto manifest = ja::get_manifest_from_cask(text_member(version, "manifestObjectKey"),
                                                   bucket, *session, engine);
        for (const auto& entry : manifest.paths) {
          // Here hidden files are only the metadata and thumbnail files, not the whole hidden
          // prefix that process_file skips.
          if (!options.include_hidden_files &&
              (entry.path == ASSET_METADATA_FILENAME || entry.path == ASSET_THUMBNAIL_FILENAME))
            continue;
          queue.push_back({entry.path, text_member(version, "versionId"), entry.hash});
        }
      }
      std::vector<std::optional<std::string>> urls_found(queue.size());
      {
        ThreadPool pool({.threads = URL_WORKERS, .name = "urls"});
        std::vector<std::future<void>> done;
        for (std::size_t i = 0; i < queue.size(); ++i)
          done.push_back(pool.submit([&, i] {
            // No session is passed; the factory requests a data session scoped to this one hash
            // when a URL needs it.
            urls_found[i] = get_presigned_url(
                bucket, get_data_object_key(queue[i].hash, prefix), nullptr, queue[i].hash,
                [&](const std::string& hash) {
                  return get_asset_session(AccessRequestOp::READ, AccessLocation::DATA, project_id,
                                           asset_id, std::vector<std::string>{hash}, config);
                });
          }));
        for (auto& future : done) future.get();
      }
      Json result = Json::object();
      // URLs are placed after every task has finished; a path that appears in several versions
      // gets one key per version.
      for (std::size_t i = 0; i < queue.size(); ++i)
        result[queue[i].path][queue[i].version] = urls_found[i] ? Json(*urls_found[i]) : Json();
      return result;
    }

    Json query = Json::object();
    if (options.root) query["root"] = *options.root;
    if (options.include_hidden_files) query["include_hidden_files"] = "true";
    // The listing of the version asked for: the current one may lack files it had.
    if (options.version_id) query["versionId"] = *options.version_id;
    Json answer = invoke_asset_operation(
        std::nullopt, config, ResourceOp::GET, {.project_id = project_id, .asset_id = asset_id},
        Resource::FILES, query, max_results + 2, options.next_token.value_or(""));
    logging::logger()->info("Retrieved files from control pane");
    if (!answer.is_object() || !answer.contains("files") || !answer["files"].is_array())
      throw VeldraMgmtOperationError(fmt::format(
          "Cannot list files, control plane response {} contains no files", answer.dump()));

    // Service entries are indexed by object key for process_file's status lookup, and their paths
    // pick which manifest entries are processed.
    std::map<std::string, Json> by_key;
    std::set<std::string> listed_paths;
    for (const auto& file : answer["files"]) {
      if (!file.is_object()) continue;
      by_key[text_member(file, "objectKey")] = file;
      listed_paths.insert(text_member(file, "path"));
    }
    // Version comments and change lists are added to the record before process_file reads its
    // versions array.
    if (asset.metadata) expand_versions(asset.record, *asset.metadata);
    std::vector<ja::ManifestPath> kept;
    // Only manifest entries the service listed on this page are processed, so paging follows the
    // service.
    if (asset.manifest)
      for (const auto& entry : asset.manifest->paths)
        if (listed_paths.count(entry.path)) kept.push_back(entry);

    ProcessFilesOptions process{.include_hidden_files = options.include_hidden_files,
                                .preview_urls = urls,
                                .own_urls = urls,
                                .file_metadata = all_details,
                                .status_details = &by_key,
                                .config = config};
    // For a specific version, that version's summary supplies the change lists that drive each
    // file's status and the deleted entries.
    if (options.version_id && asset.metadata)
      if (const ja::Event* event = asset.metadata->get_version_summary(*options.version_id)) {
        process.file_changes = event->fileChanges;
        process.attribute_changes = event->attributeChanges;
      }
    Json result = {{"files", process_files(kept, asset, process)}};
    // The continuation token is passed through only when the service returned a non-null one.
    if (answer.contains("nextToken") && !answer["nextToken"].is_null())
      result["nextToken"] = answer["nextToken"];
    return result;
  });
}

Json get_file(const std::string& asset_id, const std::string& project_id,
              const std::string& file_path, const std::optional<std::string>& version_id,
              const IniConfig* config) {
  return record_combined_telemetry("get_file", [&] {
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                  {.project_id = project_id,
                                   .asset_id = asset_id,
                                   .path_id = get_path_id(file_path, asset_id),
                                   .version_id = version_id},
                                  Resource::FILES);
  });
}

std::string convert_search_pattern(const std::string& pattern) {
  constexpr std::string_view REGEX_CHARACTERS = ".*+?^${}()|[]\\";
  // A pattern that has any regex metacharacter is passed through unchanged, case-sensitive.
  if (pattern.find_first_of(REGEX_CHARACTERS) != std::string::npos) return pattern;
  constexpr std::string_view ESCAPED = "-&~# \t\n\r\v\f";
  std::string converted = "(?i)";
  for (char c : ascii_lower(pattern)) {
    if (ESCAPED.find(c) != std::string_view::npos) converted += '\\';
    converted += c;
  }
  return converted;
}

Json search_payload(const SearchOptions& options, bool files) {
  Json payload = Json::object();
  payload["from"] = options.item_offset.value_or(0);
  // A page size that is unset or 0 becomes 10000.
  payload["size"] = options.page_size && *options.page_size != 0 ? *options.page_size : 10000;
  // Sort fields are sent only for file searches; an empty sort text falls back to the asset name.
  if (files) {
    payload["sort"] =
        options.sort && !options.sort->empty() ? *options.sort : std::string("sortable.assetName");
    payload["sortDescending"] = options.sort_descending.value_or(false);
  }
  // An unset or empty operator becomes "and".
  payload["logicalOperator"] = options.logical_operator && !options.logical_operator->empty()
                                   ? *options.logical_operator
                                   : std::string("and");
  if (options.pattern && !options.pattern->empty())
    payload["searchPattern"] = convert_search_pattern(*options.pattern);
  if (!options.filters.empty()) {
    Json filters = Json::array();
    for (const auto& triple : options.filters) {
      // Each filter must be exactly three texts, or the whole payload is rejected.
      if (triple.size() != 3)
        throw VeldraMgmtOperationError(
            "A search filter is three texts: the field, the operator and the value.");
      filters.push_back(
          Json{{"key", triple[0]}, {"operator", triple[1]}, {"stringValue", triple[2]}});
    }
    payload["searchFilters"] = std::move(filters);
  }
  return payload;
}

Json search_assets(const IniConfig* config, const SearchOptions& options) {
  return record_combined_telemetry("search_assets", [&] {
    // Asset searches send no sort fields.
    return invoke_asset_operation(search_payload(options, false), config, ResourceOp::POST, {},
                                  Resource::SEARCH_ASSETS);
  });
}

Json search_files(const IniConfig* config, const SearchOptions& options) {
  return record_combined_telemetry("search_files", [&] {
    // File searches send the sort fields as well.
    return invoke_asset_operation(search_payload(options, true), config, ResourceOp::POST, {},
                                  Resource::SEARCH_FILES);
  });
}

}  // namespace veldra::client::api
