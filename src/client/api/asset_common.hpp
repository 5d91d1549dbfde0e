#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/models.hpp"
#include "job_attachments/object_store.hpp"
#include "vireo/session.hpp"

// The ground every asset operation stands on: object keys of an asset's content and documents,
// its two internal files, presigned URLs, file typing for previews, per-file history, the
// read-after-write wait, the working metadata file, and the time and identity stamped into
// metadata.
namespace veldra::client::api {

// The names under which every manifest lists the asset's own files.
inline constexpr std::string_view ASSET_METADATA_FILENAME = ".veldra_mgmt_asset_metadata.json";
inline constexpr std::string_view ASSET_THUMBNAIL_FILENAME = ".veldra_mgmt_asset_thumbnail.jpg";
// Exactly the two names above, in that order.
const std::vector<std::string>& internal_files();
// A path any of whose components begins with ".veldra_mgmt": hidden from listings and downloads.
bool is_internal_file(std::string_view path);

enum class AssetState {
  STATE_READY,
  STATE_DRAFT,
  STATE_ANALYZING,
  STATE_DELETED,
  STATE_PUBLISHED,
  STATE_PENDING_DELETE
};
// "READY", "DRAFT", "ANALYZING", "DELETED", "PUBLISHED", "PENDING_DELETE".
std::string_view to_string(AssetState state);

// ---- Keys and hashes ----

// "<root_prefix>/Data/<hash>.<algorithm>": the manifest's algorithm name, "xxh128" without one.
std::string get_data_object_key(const std::string& hash, const std::string& root_prefix,
                                const job_attachments::AssetManifest* manifest = nullptr);
// The hash of the one manifest path containing the metadata document's name; any other count
// raises std::runtime_error "Expected exactly one metadata file in the manifest [...]".
std::string get_metadata_hash(const job_attachments::AssetManifest& manifest);
std::string get_metadata_object_key(const job_attachments::AssetManifest& manifest,
                                    const std::string& root_prefix);
// XXH128 of the bytes as 32 lower-case hex digits.
std::string hash_data(std::string_view bytes);
// "path-" and the hash of "<asset_id>-<path>": how the service's file API names one file.
std::string get_path_id(const std::string& path, const std::string& asset_id);

// ---- Presigned URLs ----

inline constexpr std::chrono::seconds PRESIGNED_URL_EXPIRY{3600};

// Obtains a read session limited to the object of one hash.
using SessionBuilder = std::function<std::shared_ptr<vireo::Session>(const std::string& hash)>;
// The object store of a bucket on a session (the Cask adapter by default; tests put in fakes).
using StoreForSession = std::function<std::shared_ptr<job_attachments::ObjectStore>(
    const std::shared_ptr<vireo::Session>& session, const std::string& bucket)>;

// A presigned GET URL (valid PRESIGNED_URL_EXPIRY) of the object, or nothing when the object does
// not exist. Answers from the presigned-URL cache of `cache_dir` (the configured cache directory
// when absent) while an entry is younger than 3 minutes, with no network call. With both a
// builder and a hash the builder's session is used, else `session`. Other object-store
// failures propagate.
std::optional<std::string> get_presigned_url(
    const std::string& bucket, const std::string& key,
    const std::shared_ptr<vireo::Session>& session = nullptr,
    const std::optional<std::string>& hash = std::nullopt,
    const SessionBuilder& session_builder = {},
    const std::optional<std::string>& cache_dir = std::nullopt,
    const StoreForSession& store_for_session = {});

// The presigned URL of the data object of `hash`.
std::optional<std::string> get_object_url(const std::string& hash, const std::string& bucket,
                                          const std::string& root_prefix,
                                          const job_attachments::AssetManifest* manifest,
                                          const std::shared_ptr<vireo::Session>& session,
                                          const std::optional<std::string>& cache_dir = {},
                                          const StoreForSession& store_for_session = {});

struct PreviewFields {
  std::optional<std::string> url;
  std::optional<std::string> type;
};
// The preview of one manifest path: a generated preview recorded in the file's metadata (the
// first one with a hash), else the file itself when it is an image (type "jpg") or a glb/gltf
// model (its own type), else nothing.
PreviewFields generate_preview_fields(const job_attachments::ManifestPath& path,
                                      const std::optional<job_attachments::FileMetadata>& metadata,
                                      const job_attachments::AssetManifest* manifest,
                                      const std::string& bucket, const std::string& root_prefix,
                                      const std::shared_ptr<vireo::Session>& session,
                                      const std::optional<std::string>& cache_dir = {},
                                      const StoreForSession& store_for_session = {});

// ---- File typing ----

// The text after the last full stop of the whole path, lower-cased ("" without one).
std::string get_file_type(std::string_view path);
bool is_image_file(std::string_view path);  // jpg, png, jpeg
// "glb" or "gltf" when the file is its own preview.
std::optional<std::string> is_self_preview_file(std::string_view path);

// The text member `member` of a service record; "" when it is absent, not text, or the record is
// not an object.
std::string text_member(const Json& record, const char* member);

// ---- Per-file history ----

// The entries of the expanded versions (each with optional "files" and "metadata" change lists)
// that concern `file_path`: {versionId, createdAt, createdBy, action} with action "added" or
// "modified" for content and "metadata-<kind>" for attribute changes.
Json get_file_versions(const Json& versions, const std::string& file_path);

// ---- Metadata comparison ----

struct DictChanges {
  std::vector<std::string> added;     // names only in b
  std::vector<std::string> deleted;   // names only in a
  std::vector<std::string> modified;  // names in both with different values
  bool empty() const { return added.empty() && deleted.empty() && modified.empty(); }
};
// Compares two name-to-value maps (an absent or null map counts as empty).
DictChanges compare_dicts(const Json& a, const Json& b);
DictChanges compare_dicts(const std::optional<std::vector<job_attachments::Attribute>>& a,
                          const std::optional<std::vector<job_attachments::Attribute>>& b);
bool file_metadata_is_equal(const std::string& file_path, const job_attachments::AssetMetadata& a,
                            const job_attachments::AssetMetadata& b);

// ---- Lookups (a 404 reads as empty) ----

Json retrieve_known_projects(const IniConfig* config = nullptr,
                             const std::optional<std::string>& project_id = std::nullopt);
Json retrieve_known_assets(const IniConfig* config = nullptr,
                           const std::optional<std::string>& project_id = std::nullopt,
                           const std::optional<std::string>& asset_name = std::nullopt);
Json retrieve_known_asset(const std::string& asset_id, const std::string& project_id,
                          const IniConfig* config = nullptr);

// ---- Versions built from a base ----

// The request header that names the version a new version was built from: the service registers
// the new one only while that version is still current, and refuses it (409) otherwise.
inline constexpr std::string_view BASE_VERSION_HEADER = "X-Veldra-Base-Version";

// The version a new version of an existing asset is built from, as read at the start of the
// operation, and the command that repeats the operation (named when another change won).
struct VersionBase {
  std::string version_id;
  std::string manifest_key;  // that version's manifestObjectKey
  std::string rerun_command;
};

// The base of an asset record: its current (last) version; nullopt when it has none.
std::optional<VersionBase> version_base_of(const Json& record, std::string rerun_command);

// "Asset <id> changed since it was read: ..." naming the base, the version current now when known
// and the command to run again.
std::string asset_changed_message(const std::string& asset_id, const VersionBase& base,
                                  const std::string& current_version_id);

// Registers a new version of an existing asset (PUT of `payload`), conditional on `base` when one
// is given. A refusal because the asset changed since the base was read (409, and the asset's
// current version is no longer the base) raises AssetChangedError; any other failure propagates.
Json register_version(const Json& payload, const std::string& project_id,
                      const std::string& asset_id, const std::optional<VersionBase>& base,
                      const IniConfig* config = nullptr);

// ---- Read-after-write wait ----

struct ConsistencyPace {
  int max_rereads = 400;
  std::chrono::milliseconds pause{300};
};
// The pace every later wait uses (tests shorten the pause).
ConsistencyPace& consistency_pace();

// Waits until a read of the asset shows `expected_manifest_object_key` (or, in delete mode, no
// asset): at most 401 reads with a pause after each re-read. Raises VeldraMgmtOperationError
// "Operation on asset <id> did not complete successfully, check control plane logs. Manifest
// <expected> expected, last obtained value was <value|None>" when it never does.
// With the `base` the version was registered from, a version recorded among the asset's versions
// counts as shown even when a later one is current, and a registration that can no longer take
// effect ends the wait at once with AssetChangedError: another registration replaced it (the
// asset's pending manifest key is another one) or another version became current (a current key
// that is neither the base's nor the expected one).
void ensure_consistency(const std::string& asset_id, const std::string& project_id,
                        const std::string& expected_manifest_object_key = "",
                        bool delete_mode = false, const IniConfig* config = nullptr,
                        const std::optional<VersionBase>& base = std::nullopt);
// The wait itself over any reader and sleeper.
void wait_for_consistency(const std::function<Json()>& read_asset, const std::string& asset_id,
                          const std::string& expected_manifest_object_key, bool delete_mode,
                          const ConsistencyPace& pace,
                          const std::function<void(std::chrono::milliseconds)>& sleep,
                          const std::optional<VersionBase>& base = std::nullopt);

// The next step for an asset whose registered version did not finish uploading: continue it with
// `asset resume-upload` (or, for a new asset, remove it with `asset delete --force`).
std::string unfinished_upload_next_step(const std::string& asset_id, const std::string& project_id,
                                        bool new_asset);

// ---- Working metadata file ----

// Every / \ : * ? " < > | becomes "_".
std::string sanitize_for_filepath(std::string_view asset_name);
// "<root_path>/<sanitised name>.json".
std::string default_metadata_filepath(const std::string& asset_name, const std::string& root_path);

struct MetadataObject {
  std::string path;  // absolute path of the working metadata file
  job_attachments::AssetMetadata metadata;
  bool created = false;  // this call created the file (the caller removes it when done)
};
// The working metadata file and the document: a given file is read and decoded; otherwise an
// empty file "<sanitised name>.json" is created in the root (MisconfiguredInputsError when one
// exists) and the JSON text, when given, is decoded. An existing document takes only the new
// description, asset attributes and, for the files it already has, file attributes. Without any
// document an empty one ("A new asset") results.
MetadataObject get_metadata_object(
    const std::string& asset_name, const std::string& root_path,
    const std::optional<std::string>& metadata_file_path = std::nullopt,
    const std::optional<std::string>& metadata_json = std::nullopt,
    const std::optional<job_attachments::AssetMetadata>& existing_metadata = std::nullopt);

// ---- Time and identity ----

double get_time();                    // seconds since the epoch
std::int64_t get_time_seconds();      // its whole seconds (metadata timestamps)
std::string get_current_timestamp();  // seconds with fraction, as decimal text
// For display in metadata only: the portal login's user id, else the caller identity's NRN.
std::string get_user_id(const IniConfig* config = nullptr);

// ---- Download plans ----

// Removes every internal path from the plan (root → group) unless `named_paths` names it or a
// directory containing it; each root's byte total drops by the sizes removed.
void filter_internal_files(std::map<std::string, job_attachments::ManifestPathGroup>& plan,
                           const std::vector<std::string>& named_paths);

}  // namespace veldra::client::api
