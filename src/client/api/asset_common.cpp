/*
 * Shared helpers of the asset commands. Object keys are built from content hashes under a root
 * prefix, and get_presigned_url checks that an object exists before presigning it, caching URLs
 * locally by bucket and key. register_version sends a PUT carrying the base version in a header
 * and turns a 409 into AssetChangedError only when a fresh read shows another version became
 * current; ensure_consistency then polls the asset through wait_for_consistency until the expected
 * manifest key appears or the shared pace runs out. get_metadata_object creates the default
 * working metadata file exclusively, after removing a leftover of an earlier run, and merges the
 * decoded document onto existing metadata; a caller that fails later should delete a file reported
 * as created.
 */
#include "client/api/asset_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "client/api/engine_clients.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/api/telemetry.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace ja = job_attachments;

// Python-like text of a path sequence, as the metadata-hash failure shows it.
std::string paths_text(const ja::AssetManifest& manifest) {
  // Quotes are not escaped, so a path containing one is printed as is. Paths "a" and "b/x.json"
  // give ['a', 'b/x.json'].
  std::string text = "[";
  for (std::size_t i = 0; i < manifest.paths.size(); ++i)
    text += (i ? ", '" : "'") + manifest.paths[i].path + "'";
  return text + "]";
}

// This is the default store when no factory is injected: an object store over the bucket, built
// from the session's client.
std::shared_ptr<ja::ObjectStore> cask_store_for(const std::shared_ptr<vireo::Session>& session,
                                                const std::string& bucket) {
  return std::make_shared<ja::CaskObjectStore>(get_cask_client(session), bucket);
}

// Any non-object (null, array, scalar) is treated as an empty map, so comparisons never fail on a
// malformed record.
Json as_map(const Json& value) {
  if (value.is_object()) return value;
  return Json::object();
}

// Only string elements are compared; a non-array holds nothing.
bool array_holds(const Json& sequence, const std::string& item) {
  if (!sequence.is_array()) return false;
  return std::any_of(sequence.begin(), sequence.end(),
                     [&](const Json& element) { return element.is_string() && element == item; });
}

// True only for a member that is a non-empty object; an absent, null, array or empty member counts
// as no changes.
bool has_changes(const Json& entry, const char* member) {
  return entry.is_object() && entry.contains(member) && entry[member].is_object() &&
         !entry[member].empty();
}

}  // namespace

// The list is built once, on first use; function-local static initialisation is thread-safe.
const std::vector<std::string>& internal_files() {
  static const std::vector<std::string> files{std::string(ASSET_METADATA_FILENAME),
                                              std::string(ASSET_THUMBNAIL_FILENAME)};
  return files;
}

bool is_internal_file(std::string_view path) { return ja::_is_internal_path(path); }

std::string_view to_string(AssetState state) {
  switch (state) {
    case AssetState::STATE_READY:
      return "READY";
    case AssetState::STATE_DRAFT:
      return "DRAFT";
    case AssetState::STATE_ANALYZING:
      return "ANALYZING";
    case AssetState::STATE_DELETED:
      return "DELETED";
    case AssetState::STATE_PUBLISHED:
      return "PUBLISHED";
    case AssetState::STATE_PENDING_DELETE:
      return "PENDING_DELETE";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

// ---- Keys and hashes ----

std::string get_data_object_key(const std::string& hash, const std::string& root_prefix,
                                const ja::AssetManifest* manifest) {
  // Without a manifest the algorithm falls back to XXH128.
  const ja::HashAlgorithm algorithm =
      manifest ? manifest->get_default_hash_alg() : ja::HashAlgorithm::XXH128;
  // The key layout is "<root_prefix>/Data/<hash>.<algorithm name>".
  return fmt::format("{}/Data/{}.{}", root_prefix, hash, ja::to_string(algorithm));
}

// The metadata file is found by a substring match on the path; zero or several matches throw,
// listing every manifest path.
std::string get_metadata_hash(const ja::AssetManifest& manifest) {
  const ja::ManifestPath* found = nullptr;
  int count = 0;
  for (const auto& entry : manifest.paths) {
    if (entry.path.find(ASSET_METADATA_FILENAME) == std::string::npos) continue;
    found = &entry;
    ++count;
  }
  if (count != 1)
    throw std::runtime_error("Expected exactly one metadata file in the manifest " +
                             paths_text(manifest));
  return found->hash;
}

std::string get_metadata_object_key(const ja::AssetManifest& manifest,
                                    const std::string& root_prefix) {
  // The metadata document is stored as a data object, so its key is the data key of its hash.
  return get_data_object_key(get_metadata_hash(manifest), root_prefix, &manifest);
}

std::string hash_data(std::string_view bytes) { return ja::hash_data(bytes); }

// The id is deterministic per asset and path; the same path in two assets hashes
// "<asset_id>-<path>" to different ids.
std::string get_path_id(const std::string& path, const std::string& asset_id) {
  return "path-" + hash_data(asset_id + "-" + path);
}

// ---- Presigned URLs ----

std::optional<std::string> get_presigned_url(const std::string& bucket, const std::string& key,
                                             const std::shared_ptr<vireo::Session>& session,
                                             const std::optional<std::string>& hash,
                                             const SessionBuilder& session_builder,
                                             const std::optional<std::string>& cache_dir,
                                             const StoreForSession& store_for_session) {
  // A cache that cannot be opened only costs the network calls it would have spared.
  std::optional<ja::ScopedCache<ja::CaskPresignedURLCache>> cache;
  try {
    // A JobAttachmentsError while opening the cache is logged and the lookup continues uncached;
    // other exceptions propagate.
    cache.emplace(fs::path(cache_dir.value_or(config::get_cache_directory())));
  } catch (const ja::JobAttachmentsError& error) {
    logging::logger()->warn("The presigned URL cache is not available: {}", error.what());
  }
  // Cache entries are keyed by "<bucket>/<key>"; a hit returns before any session is built or the
  // store is contacted.
  const std::string cache_key = bucket + "/" + key;
  if (cache)
    if (auto entry = (*cache)->get_entry(cache_key)) return entry->url;

  std::shared_ptr<vireo::Session> chosen = session;
  // The session builder is used only when a hash is given too; otherwise the passed session is
  // used.
  if (session_builder && hash) chosen = session_builder(*hash);
  auto store =
      store_for_session ? store_for_session(chosen, bucket) : cask_store_for(chosen, bucket);
  try {
    // Existence is checked before presigning. Not found, whether by kind, by code "404" or by
    // status 404, yields nullopt; any other store error propagates.
    store->head(key);
  } catch (const ja::ObjectStoreError& error) {
    if (error.kind() == ja::ObjectStoreErrorKind::NOT_FOUND || error.code() == "404" ||
        error.status() == 404)
      return std::nullopt;
    throw;
  }
  std::string url = store->presign_get(key, PRESIGNED_URL_EXPIRY);
  // Only URLs of objects confirmed present are cached, stamped with the current timestamp.
  if (cache) (*cache)->put_entry({cache_key, url, get_current_timestamp()});
  return url;
}

std::optional<std::string> get_object_url(const std::string& hash, const std::string& bucket,
                                          const std::string& root_prefix,
                                          const ja::AssetManifest* manifest,
                                          const std::shared_ptr<vireo::Session>& session,
                                          const std::optional<std::string>& cache_dir,
                                          const StoreForSession& store_for_session) {
  // No hash and no session builder are passed, so the given session is always used.
  return get_presigned_url(bucket, get_data_object_key(hash, root_prefix, manifest), session,
                           std::nullopt, {}, cache_dir, store_for_session);
}

PreviewFields generate_preview_fields(const ja::ManifestPath& path,
                                      const std::optional<ja::FileMetadata>& metadata,
                                      const ja::AssetManifest* manifest, const std::string& bucket,
                                      const std::string& root_prefix,
                                      const std::shared_ptr<vireo::Session>& session,
                                      const std::optional<std::string>& cache_dir,
                                      const StoreForSession& store_for_session) {
  auto url_of = [&](const std::string& hash) {
    return get_object_url(hash, bucket, root_prefix, manifest, session, cache_dir,
                          store_for_session);
  };
  // Several recorded previews: the first that names a hash is the generated one.
  if (metadata && metadata->previews) {
    for (const auto& preview : *metadata->previews)
      if (preview.hash && !preview.hash->empty()) return {url_of(*preview.hash), preview.type};
  }
  // Image files preview as themselves, labelled "jpg" whatever their extension.
  if (is_image_file(path.path)) return {url_of(path.hash), "jpg"};
  // glb and gltf files are their own preview, typed by their lowercase extension; other files get
  // empty fields.
  if (auto type = is_self_preview_file(path.path)) return {url_of(path.hash), *type};
  return {};
}

// ---- File typing ----

std::string get_file_type(std::string_view path) {
  // The type is the text after the last dot, lowercased: "Scene.Final.PNG" gives "png", and a name
  // without a dot gives "".
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ascii_lower(path.substr(dot + 1));
}

bool is_image_file(std::string_view path) {
  const std::string type = get_file_type(path);
  return type == "jpg" || type == "png" || type == "jpeg";
}

std::optional<std::string> is_self_preview_file(std::string_view path) {
  std::string type = get_file_type(path);
  if (type == "glb" || type == "gltf") return type;
  return std::nullopt;
}

// ---- Per-file history ----

Json get_file_versions(const Json& versions, const std::string& file_path) {
  // A non-array input gives an empty list, not an error.
  Json result = Json::array();
  if (!versions.is_array()) return result;
  // Each entry copies versionId, createdAt and createdBy (null where the version lacks them) and
  // adds the action.
  auto entry_for = [](const Json& version, const std::string& action) {
    Json entry = Json::object();
    for (const char* member : {"versionId", "createdAt", "createdBy"})
      entry[member] = version.contains(member) ? version[member] : Json(nullptr);
    entry["action"] = action;
    return entry;
  };
  for (const auto& version : versions) {
    if (has_changes(version, "files")) {
      const Json& files = version["files"];
      // "added" is checked first, so a file listed as both added and modified in one version
      // yields only an added entry; removed files are not reported here.
      if (files.contains("added") && array_holds(files["added"], file_path))
        result.push_back(entry_for(version, "added"));
      else if (files.contains("modified") && array_holds(files["modified"], file_path))
        result.push_back(entry_for(version, "modified"));
    }
    if (has_changes(version, "metadata")) {
      // Each attribute kind that lists the file yields its own entry, such as "metadata-modified";
      // other kinds are ignored.
      for (const auto& [kind, paths] : version["metadata"].items()) {
        if (kind != "added" && kind != "modified" && kind != "removed") continue;
        if (array_holds(paths, file_path)) result.push_back(entry_for(version, "metadata-" + kind));
      }
    }
  }
  return result;
}

// ---- Metadata comparison ----

DictChanges compare_dicts(const Json& a, const Json& b) {
  // Names only in b are added, names in both whose JSON values differ are modified, and names only
  // in a are deleted. For a {x:1, y:2} and b {x:3, z:4}: x is modified, z added and y deleted.
  const Json left = as_map(a), right = as_map(b);
  DictChanges changes;
  for (const auto& [name, value] : right.items()) {
    if (!left.contains(name))
      changes.added.push_back(name);
    else if (left[name] != value)
      changes.modified.push_back(name);
  }
  for (const auto& [name, value] : left.items())
    if (!right.contains(name)) changes.deleted.push_back(name);
  return changes;
}

DictChanges compare_dicts(const std::optional<std::vector<ja::Attribute>>& a,
                          const std::optional<std::vector<ja::Attribute>>& b) {
  // An absent attribute list compares as an empty map.
  return compare_dicts(a ? ja::Attribute::attributes_to_dict(*a) : Json::object(),
                       b ? ja::Attribute::attributes_to_dict(*b) : Json::object());
}

bool file_metadata_is_equal(const std::string& file_path, const ja::AssetMetadata& a,
                            const ja::AssetMetadata& b) {
  auto entry_of = [&](const ja::AssetMetadata& document) -> const ja::FileMetadata* {
    if (!document.fileMetadata) return nullptr;
    auto it = document.fileMetadata->find(file_path);
    if (it == document.fileMetadata->end() || !it->second) return nullptr;
    return &*it->second;
  };
  // Files compare equal when both documents lack file metadata, or when both lack a usable entry
  // for the path.
  if (!a.fileMetadata && !b.fileMetadata) return true;
  const ja::FileMetadata* left = entry_of(a);
  const ja::FileMetadata* right = entry_of(b);
  if (!left && !right) return true;
  if (!left || !right) return false;
  // Only the attributes are compared; suggested attributes, previews and timestamps are ignored.
  return compare_dicts(left->metadataAttributes, right->metadataAttributes).empty();
}

// ---- Lookups ----

Json retrieve_known_projects(const IniConfig* config,
                             const std::optional<std::string>& project_id) {
  OperationIds ids;
  ids.project_id = project_id;
  // A GET on projects, narrowed by project id when one is given; the listed projects are extracted
  // from the answer.
  Json answer =
      invoke_asset_operation(std::nullopt, config, ResourceOp::GET, ids, Resource::PROJECTS);
  return unwrap_list_response("projects", answer);
}

Json retrieve_known_assets(const IniConfig* config, const std::optional<std::string>& project_id,
                           const std::optional<std::string>& asset_name) {
  OperationIds ids;
  ids.project_id = project_id;
  Query query;
  // The asset name becomes a query filter only when given.
  if (asset_name) query = Json{{"asset_name", *asset_name}};
  Json answer =
      invoke_asset_operation(std::nullopt, config, ResourceOp::GET, ids, Resource::ASSETS, query);
  return unwrap_list_response("assets", answer);
}

Json retrieve_known_asset(const std::string& asset_id, const std::string& project_id,
                          const IniConfig* config) {
  OperationIds ids;
  ids.project_id = project_id;
  ids.asset_id = asset_id;
  Json answer =
      invoke_asset_operation(std::nullopt, config, ResourceOp::GET, ids, Resource::ASSETS);
  // A non-object answer becomes an empty object, which wait_for_consistency reads as an absent
  // asset.
  return answer.is_object() ? answer : Json::object();
}

// ---- Versions built from a base ----

std::optional<VersionBase> version_base_of(const Json& record, std::string rerun_command) {
  // The last element of "versions" is taken as the current version; no versions or an empty
  // versionId give no base. A missing manifestObjectKey leaves the key empty, which turns off the
  // current-key test of replaced in wait_for_consistency.
  if (!record.is_object() || !record.contains("versions") || !record["versions"].is_array() ||
      record["versions"].empty())
    return std::nullopt;
  const Json& last = record["versions"].back();
  const std::string version_id = text_member(last, "versionId");
  if (version_id.empty()) return std::nullopt;
  return VersionBase{version_id, text_member(last, "manifestObjectKey"), std::move(rerun_command)};
}

std::string asset_changed_message(const std::string& asset_id, const VersionBase& base,
                                  const std::string& current_version_id) {
  // The current version is named only when it is known and differs from the base: base v1 and
  // current v2 add " (the current version is v2)".
  const std::string now = current_version_id.empty() || current_version_id == base.version_id
                              ? std::string()
                              : fmt::format(" (the current version is {})", current_version_id);
  return fmt::format(
      "Asset {} changed since it was read: this change was built from version {}, which is no "
      "longer current{}. Nothing of it was registered; run '{}' again to apply it to the current "
      "version.",
      asset_id, base.version_id, now, base.rerun_command);
}

namespace {

// Empty when the record has no usable version.
std::string current_version_of(const Json& record) {
  auto base = version_base_of(record, "");
  return base ? base->version_id : std::string();
}

}  // namespace

Json register_version(const Json& payload, const std::string& project_id,
                      const std::string& asset_id, const std::optional<VersionBase>& base,
                      const IniConfig* config) {
  std::map<std::string, std::string> headers;
  // With a base, its version id goes in the BASE_VERSION_HEADER header, and a 409 answer is then
  // examined below.
  if (base) headers.emplace(std::string(BASE_VERSION_HEADER), base->version_id);
  const OperationIds ids{.project_id = project_id, .asset_id = asset_id};
  try {
    return invoke_asset_operation(payload, config, ResourceOp::PUT, ids, Resource::ASSETS, {},
                                  std::nullopt, "", headers);
  } catch (const ServiceRequestError& error) {
    // Without a base, or for any status other than 409, the error propagates unchanged.
    if (!base || error.status() != 409) throw;
    // A conflict may have other causes (a name taken meanwhile): only a base that is no longer
    // current means the asset changed.
    std::string current;
    try {
      // If the asset cannot be reread, the original conflict is thrown rather than the read error,
      // which is only logged at debug level.
      current = current_version_of(retrieve_known_asset(asset_id, project_id, config));
    } catch (const std::exception& read_error) {
      logging::logger()->debug("Could not read asset {} after the conflict: {}", asset_id,
                               read_error.what());
      throw error;
    }
    // If the base is still current, the conflict has another cause and the original error is
    // rethrown. A different or empty current version becomes AssetChangedError with the rerun
    // hint.
    if (current == base->version_id) throw;
    logging::logger()->info("The service refused the new version of asset {}: {}", asset_id,
                            error.what());
    throw AssetChangedError(asset_changed_message(asset_id, *base, current));
  }
}

// ---- Read-after-write wait ----

ConsistencyPace& consistency_pace() {
  // There is one process-wide pace; the returned reference is mutable, so a change affects every
  // later ensure_consistency.
  static ConsistencyPace pace;
  return pace;
}

void wait_for_consistency(const std::function<Json()>& read_asset, const std::string& asset_id,
                          const std::string& expected_manifest_object_key, bool delete_mode,
                          const ConsistencyPace& pace,
                          const std::function<void(std::chrono::milliseconds)>& sleep,
                          const std::optional<VersionBase>& base) {
  // True when any version of the record carries the expected manifest key.
  auto recorded = [&](const Json& record) {
    if (!record.contains("versions") || !record["versions"].is_array()) return false;
    for (const auto& version : record["versions"])
      if (text_member(version, "manifestObjectKey") == expected_manifest_object_key) return true;
    return false;
  };
  auto consistent = [&](const Json& record) {
    // A non-object or empty record counts as empty; in delete mode that alone is success.
    const bool empty = !record.is_object() || record.empty();
    if (delete_mode) return empty;
    if (empty) return false;
    // The expected key counts as done when it is the current manifest key or, with a base, when it
    // appears anywhere in the version history.
    if (record.contains("manifestObjectKey") &&
        record["manifestObjectKey"] == expected_manifest_object_key)
      return true;
    return base && recorded(record);
  };
  // Only the pending registration becomes a version: once another one took its place, or another
  // version became current, this one never will.
  auto replaced = [&](const Json& record) {
    // Without a base, in delete mode, or for an empty record, nothing counts as replaced.
    if (!base || delete_mode || !record.is_object() || record.empty()) return false;
    const std::string pending = text_member(record, "pendingManifestObjectKey");
    const std::string current = text_member(record, "manifestObjectKey");
    // A record is replaced when another registration is pending, or when the current key is
    // neither the expected one nor the base's; the second test needs the base key to be known.
    return (!pending.empty() && pending != expected_manifest_object_key) ||
           (!current.empty() && !base->manifest_key.empty() &&
            current != expected_manifest_object_key && current != base->manifest_key);
  };
  auto check_replaced = [&](const Json& record) {
    if (replaced(record))
      throw AssetChangedError(asset_changed_message(asset_id, *base, current_version_of(record)));
  };
  // One initial read is followed by at most pace.max_rereads rereads, each followed by a pause;
  // with max_rereads 3 that is up to 4 reads and 3 pauses. A replaced record ends the wait early
  // with AssetChangedError.
  Json record = read_asset();
  if (!consistent(record)) check_replaced(record);
  int rereads = 0;
  while (!consistent(record) && rereads < pace.max_rereads) {
    ++rereads;
    record = read_asset();
    if (!consistent(record)) check_replaced(record);
    sleep(pace.pause);
  }
  if (consistent(record)) return;
  // The last key shown in the error is "None" when missing or null, the string itself, or the JSON
  // text of any other value.
  std::string value = "None";
  if (record.is_object() && record.contains("manifestObjectKey") &&
      !record["manifestObjectKey"].is_null()) {
    const Json& key = record["manifestObjectKey"];
    value = key.is_string() ? key.get<std::string>() : key.dump();
  }
  throw VeldraMgmtOperationError(fmt::format(
      "Operation on asset {} did not complete successfully, check control plane logs. Manifest {} "
      "expected, last obtained value was {}",
      asset_id, expected_manifest_object_key, value));
}

void ensure_consistency(const std::string& asset_id, const std::string& project_id,
                        const std::string& expected_manifest_object_key, bool delete_mode,
                        const IniConfig* config, const std::optional<VersionBase>& base) {
  record_debug_telemetry_event("ensure_consistency", [&] {
    // This wires the wait to reads through retrieve_known_asset, the shared pace and a real sleep;
    // the returned 0 only gives the telemetry wrapper a result.
    wait_for_consistency(
        [&] { return retrieve_known_asset(asset_id, project_id, config); }, asset_id,
        expected_manifest_object_key, delete_mode, consistency_pace(),
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, base);
    return 0;
  });
}

std::string unfinished_upload_next_step(const std::string& asset_id, const std::string& project_id,
                                        bool new_asset) {
  std::string step = fmt::format(
      "Asset {} is not complete: continue its upload with 'veldra-mgmt asset resume-upload "
      "--asset-id {} --project-id {}'",
      asset_id, asset_id, project_id);
  // Deletion is suggested only for an asset this run created.
  if (new_asset)
    step += fmt::format(
        ", or remove it with 'veldra-mgmt asset delete --asset-id {} --force --project-id "
        "{}'",
        asset_id, project_id);
  return step + ".";
}

// ---- Working metadata file ----

std::string sanitize_for_filepath(std::string_view asset_name) {
  std::string out(asset_name);
  for (char& c : out)
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return out;
}

std::string default_metadata_filepath(const std::string& asset_name, const std::string& root_path) {
  // The sanitised name plus ".json", directly under the root.
  return (fs::path(root_path) / (sanitize_for_filepath(asset_name) + ".json")).string();
}

namespace {

// A working file that a killed or failed run of this tool left behind: a regular file holding a
// metadata document of this very asset name. It goes, so that the run can be repeated; anything
// else at that name is the user's and stays.
void remove_leftover_working_file(const std::string& path, const std::string& asset_name) {
  constexpr std::uintmax_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at the path is never removed.
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return;
  const auto size = fs::file_size(path, error);
  // Empty files and files over 16 MiB are left alone without being read.
  if (error || size == 0 || size > MAX_DOCUMENT_BYTES) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A read error other than reaching end of file leaves the file in place.
  if (!in && !in.eof()) return;
  try {
    // The file is removed only when it decodes as metadata and its assetName equals this name;
    // undecodable content stays.
    const ja::AssetMetadata document = ja::decode_metadata(content.str());
    if (document.assetName != asset_name) return;
  } catch (const std::exception&) {
    return;
  }
  // A failed removal is silent; the existence check in get_metadata_object then reports the
  // conflict.
  if (!fs::remove(path, error) || error) return;
  logging::logger()->info(
      "Removed {}: the working metadata file of an earlier run for asset '{}' that did not finish.",
      path, asset_name);
}

}  // namespace

MetadataObject get_metadata_object(const std::string& asset_name, const std::string& root_path,
                                   const std::optional<std::string>& metadata_file_path,
                                   const std::optional<std::string>& metadata_json,
                                   const std::optional<ja::AssetMetadata>& existing_metadata) {
  MetadataObject result;
  std::optional<std::string> text;
  if (metadata_file_path) {
    // An explicit path is made absolute and lexically normalised; it is only read, never created,
    // so result.created stays false.
    result.path = fs::absolute(*metadata_file_path).lexically_normal().string();
    std::ifstream in(result.path, std::ios::binary);
    if (!in)
      throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                              "Cannot read the metadata file " + result.path);
    std::ostringstream content;
    content << in.rdbuf();
    // Only a stream in bad state counts as a read failure.
    if (in.bad())
      throw std::system_error(EIO, std::generic_category(),
                              "Cannot read the metadata file " + result.path);
    text = content.str();
  } else {
    result.path =
        fs::absolute(default_metadata_filepath(asset_name, root_path)).lexically_normal().string();
    // A leftover working file of the same asset is removed first, so a repeated run does not hit
    // the conflict below.
    remove_leftover_working_file(result.path, asset_name);
    std::error_code error;
    // Anything at the path, including a dangling symbolic link, is a conflict.
    if (fs::exists(fs::symlink_status(result.path, error)))
      throw ja::MisconfiguredInputsError(fmt::format(
          "Asset name '{}' conflicts with existing file '{}.json'. Please choose a different "
          "asset name or rename the existing file.",
          asset_name, asset_name));
    // Created exclusively: a file appearing meanwhile is never truncated.
    std::FILE* file = std::fopen(result.path.c_str(), "wx");
    if (!file) {
      // EEXIST here means a file appeared between the check and the open, and it is reported as
      // the same conflict.
      if (errno == EEXIST)
        throw ja::MisconfiguredInputsError(fmt::format(
            "Asset name '{}' conflicts with existing file '{}.json'. Please choose a different "
            "asset name or rename the existing file.",
            asset_name, asset_name));
      throw std::system_error(errno, std::generic_category(),
                              "Cannot create the metadata file " + result.path);
    }
    // The file is left empty, and result.created tells callers to delete it on failure.
    std::fclose(file);
    result.created = true;
    // For a new file, the inline JSON, if any, is what gets decoded.
    text = metadata_json;
  }

  std::optional<ja::AssetMetadata> decoded;
  try {
    // A decoding failure deletes the file this call created before rethrowing.
    if (text) decoded = ja::decode_metadata(*text);
  } catch (...) {
    if (result.created) {
      std::error_code ignored;
      fs::remove(result.path, ignored);
    }
    throw;
  }

  if (existing_metadata) {
    // The existing metadata is the base; the decoded document replaces the description and asset
    // attributes outright, so an absent value clears them.
    ja::AssetMetadata merged = *existing_metadata;
    if (decoded) {
      merged.description = decoded->description;
      merged.metadataAttributes = decoded->metadataAttributes;
      if (merged.fileMetadata && decoded->fileMetadata) {
        // Only paths already in the existing file metadata take decoded attributes and suggested
        // attributes. Decoded entries for unknown paths are dropped, and a null decoded entry
        // clears both.
        for (const auto& [path, entry] : *decoded->fileMetadata) {
          auto it = merged.fileMetadata->find(path);
          if (it == merged.fileMetadata->end()) continue;
          if (!it->second) it->second = ja::FileMetadata{};
          it->second->metadataAttributes = entry ? entry->metadataAttributes : std::nullopt;
          it->second->suggestedMetadataAttributes =
              entry ? entry->suggestedMetadataAttributes : std::nullopt;
        }
      }
    }
    result.metadata = std::move(merged);
  } else if (decoded) {
    result.metadata = std::move(*decoded);
  } else {
    // With neither existing nor decoded metadata, a fresh document gets the fixed metadata version
    // and a default description.
    result.metadata = ja::AssetMetadata{};
    result.metadata.metadataVersion = ja::MetadataVersion::v2024_06_18;
    result.metadata.description = "A new asset";
  }
  return result;
}

// ---- Time and identity ----

double get_time() {
  // Seconds since the system clock epoch, with a fractional part.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Truncated toward zero to whole seconds.
std::int64_t get_time_seconds() { return static_cast<std::int64_t>(get_time()); }

// Six decimal places: 12.5 s gives "12.500000".
std::string get_current_timestamp() { return fmt::format("{:.6f}", get_time()); }

std::string get_user_id(const IniConfig* config) {
  auto [user_id, identity_store] = get_user_and_identity_store_id(config);
  (void)identity_store;
  // The identity store id is discarded, and an unknown user gives an empty id.
  return user_id.value_or("");
}

// ---- Download plans ----

void filter_internal_files(std::map<std::string, ja::ManifestPathGroup>& plan,
                           const std::vector<std::string>& named_paths) {
  // A named path matches exactly, or as a directory once trailing slashes are stripped: "dir/"
  // matches "dir/x.json". `given` is a copy, so stripping leaves named_paths intact.
  auto named = [&](const std::string& path) {
    for (std::string given : named_paths) {
      if (given == path) return true;
      while (!given.empty() && given.back() == '/') given.pop_back();
      if (path.starts_with(given + "/")) return true;
    }
    return false;
  };
  for (auto& [root, group] : plan) {
    for (auto& [algorithm, paths] : group.files_by_hash_alg) {
      (void)algorithm;
      std::vector<ja::ManifestPath> kept;
      kept.reserve(paths.size());
      for (auto& entry : paths) {
        // Each dropped internal file takes its size out of the group's total; kept entries keep
        // their order.
        if (is_internal_file(entry.path) && !named(entry.path))
          group.total_bytes -= entry.size;
        else
          kept.push_back(std::move(entry));
      }
      paths = std::move(kept);
    }
  }
}

std::string text_member(const Json& record, const char* member) {
  const auto it = record.find(member);  // end() for anything but an object
  // Empty for an absent or non-string member.
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace veldra::client::api
