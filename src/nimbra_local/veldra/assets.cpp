// Assets: registration, versions, upload state and the soft-delete life cycle.
//
// A registration records the manifest key the client is about to write; the key becomes the
// asset's manifestObjectKey, and a version is appended, only once that object exists in the
// project's bucket. Every read checks the bucket first (refresh_asset), so a reader never sees a
// version whose manifest cannot be fetched.
#include "nimbra_local/veldra/assets.hpp"

#include <httplib.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <string_view>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "job_attachments/utils.hpp"
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/connector_store.hpp"
#include "nimbra_local/veldra/permissions.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Caps on what read_object loads into memory: 64 MiB for a manifest and 16 MiB for its metadata
// document.
constexpr std::uint64_t MAX_MANIFEST_BYTES = 64ULL << 20;
constexpr std::uint64_t MAX_METADATA_BYTES = 16ULL << 20;
// Thirty days: how long a soft-deleted asset stays restorable before refresh_asset removes it.
constexpr long long SOFT_DELETE_SECONDS = 30LL * 24 * 3600;
constexpr const char* METADATA_PATH = ".veldra_mgmt_asset_metadata.json";
constexpr const char* THUMBNAIL_PATH = ".veldra_mgmt_asset_thumbnail.jpg";
// The only hashAlg index_manifest accepts. data_object_key appends it to each file's object name.
constexpr const char* HASH_ALG = "xxh128";
constexpr std::size_t MAX_NAME_BYTES = 1024;
// The largest page a listing returns, and the page size reply_asset_page fetches from the store.
constexpr int MAX_PAGE = 1000;

// The states control_set_asset_upload_state may set directly. Through update_asset, callers may
// set only PAUSED, CANCELED or UPLOADING.
const std::set<std::string> UPLOAD_STATES = {"UPLOADING", "PAUSED", "CANCELED", "CANCELING",
                                             "COMPLETE"};

// Non-empty, at most max_length bytes, and only letters, digits, '-' and '_'. It checks
// caller-chosen asset ids (128) and base version ids (256).
bool is_identifier(const std::string& text, std::size_t max_length) {
  return !text.empty() && text.size() <= max_length &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Exactly 32 characters, each a digit or a to f; upper-case hex is refused.
bool is_hex_digest(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

// The whole object as text, or nullopt with the reason when it is missing or too large.
std::optional<std::string> read_object(Platform& platform, const std::string& bucket,
                                       const std::string& key, std::uint64_t cap,
                                       std::string& reason) {
  try {
    // The size comes from the opened object and is checked before the buffer is allocated, so an
    // oversized object is never loaded.
    auto [object, reader] = platform.objects().open(bucket, key);
    if (object.size > cap) {
      reason = "it is larger than " + std::to_string(cap) + " bytes";
      return std::nullopt;
    }
    std::string text(object.size, '\0');
    std::uint64_t offset = 0;
    // A read may return fewer bytes than asked, so it loops at increasing offsets until the whole
    // size is filled. A zero or negative count ends the attempt as unreadable.
    while (offset < object.size) {
      long long got = reader->read(text.data() + offset, object.size - offset, offset);
      if (got <= 0) {
        reason = "it could not be read";
        return std::nullopt;
      }
      offset += static_cast<std::uint64_t>(got);
    }
    return text;
  } catch (const CaskError& error) {
    reason = error.what();
    return std::nullopt;
  }
}

// Any store error counts as absent, so a promotion or upload check simply waits for a later read
// instead of failing the request.
bool object_exists(Platform& platform, const std::string& bucket, const std::string& key) {
  try {
    return platform.objects().head(bucket, key).has_value();
  } catch (const CaskError&) {
    return false;
  }
}

// Why a manifest path cannot be one of an asset's files, or nothing. Resuming clients read
// local files at these paths below the asset's root, and downloads write them there: the one
// asset-path rule (relative, no empty, "." or ".." segment, no control character), and no
// internal name but the two internal files every manifest lists under their fixed names.
std::optional<std::string> manifest_path_problem(const std::string& path) {
  if (auto problem = ::veldra::job_attachments::asset_path_problem(path)) return problem;
  // Only the exact top-level internal names pass: 'a/.veldra_mgmt_asset_metadata.json' is refused
  // although its last component is the metadata file's name.
  if (is_hidden_path(path) && path != METADATA_PATH && path != THUMBNAIL_PATH)
    return std::string("it is an internal name (a component beginning .veldra_mgmt)");
  return std::nullopt;
}

// Why a metadata document's rootPath is not a local root a client records, or nothing. Clients
// write the absolute, lexically normal folder they uploaded from: a POSIX path, a Windows drive
// path ("C:\\..." or "C:/...") or a UNC path ("\\\\server\\share..."). Anything relative, with an
// empty, "." or ".." segment, or holding a control character would move the files a resume
// reads somewhere else.
std::optional<std::string> root_path_problem(const std::string& root) {
  // The control-character test runs first and applies to all three forms, DEL (0x7f) included.
  if (std::any_of(root.begin(), root.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::string("it holds a control character");
  std::string_view rest;
  // Drive paths and UNC paths go on to the segment check of what follows their prefix. POSIX paths
  // are judged whole by is_clean_absolute.
  if (root.size() >= 3 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' &&
      (root[2] == '\\' || root[2] == '/')) {
    rest = std::string_view(root).substr(3);
  } else if (root.size() > 2 && root[0] == '\\' && root[1] == '\\') {
    rest = std::string_view(root).substr(2);
  } else if (!root.empty() && root[0] == '/') {
    if (::veldra::job_attachments::is_clean_absolute(root)) return std::nullopt;
    return std::string("it is not a lexically normal path (an empty, \".\" or \"..\" segment)");
  } else {
    return std::string("it is not an absolute path");
  }
  // A bare drive root such as 'C:\' or 'C:/' is accepted.
  if (rest.empty()) return std::nullopt;  // a drive's root
  // Both '\' and '/' split segments. The loop runs until start passes the end, so a trailing
  // separator yields a final empty segment: 'C:\data\' is refused, while 'C:\data' and
  // '\\server\share' pass.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..")
      return std::string("it is not a lexically normal path (an empty, \".\" or \"..\" segment)");
    start = end + 1;
  }
  return std::nullopt;
}

bool is_alnum_text(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

// Indexes the manifest at the pending key into `promotion`; a manifest that cannot be read or
// decoded leaves the reason in `manifest_error` and indexes nothing.
void index_manifest(Platform& platform, const AssetRow& row, Promotion& promotion) {
  std::string reason;
  auto text = read_object(platform, row.bucket, row.pending_key, MAX_MANIFEST_BYTES, reason);
  if (!text) {
    promotion.manifest_error = "The manifest cannot be read: " + reason;
    return;
  }
  json manifest = ::veldra::parse_json_or_discarded(*text);
  // The raw manifest text is freed before entries are copied into rows, so the two copies are not
  // held together.
  text.reset();
  // fail discards everything indexed so far, so a promotion carries either every entry or none,
  // plus the reason.
  const auto fail = [&](const std::string& why) {
    promotion.files.clear();
    promotion.file_count = promotion.total_size = 0;
    promotion.manifest_error = "The manifest is not a valid manifest: " + why;
  };
  // Parsed with its nesting bounded: a deeper document would exhaust the stack when its value is
  // copied or destroyed, on every retry of the promotion.
  if (manifest.is_discarded())
    return fail("it is not JSON nesting at most " + std::to_string(::veldra::JSON_MAX_DEPTH) +
                " levels");
  if (!manifest.is_object() || !manifest.contains("paths") || !manifest["paths"].is_array())
    return fail("it has no paths");
  // A missing or non-string hashAlg reads as '' and is refused by the next check.
  const std::string hash_alg =
      manifest.value("hashAlg", json()).is_string() ? manifest["hashAlg"].get<std::string>() : "";
  // The one algorithm clients hash with: an object key naming another would make resuming
  // clients upload files whose content they cannot check against it.
  if (hash_alg != HASH_ALG)
    return fail("hashAlg " + ::veldra::to_message_json(manifest.value("hashAlg", json())) +
                " is not supported (only " + HASH_ALG + ")");
  std::set<std::string> seen;
  std::string metadata_hash;
  long long ordinal = 0;
  for (const auto& entry : manifest["paths"]) {
    // size must be a JSON unsigned integer and mtime any integer; path and hash must be strings.
    if (!entry.is_object() || !entry.value("path", json()).is_string() ||
        !entry.value("hash", json()).is_string() ||
        !entry.value("size", json()).is_number_unsigned() ||
        !entry.value("mtime", json()).is_number_integer())
      return fail("an entry lacks path, hash, size or mtime");
    FileRow file;
    file.version = promotion.version.number;
    // Ordinals are the entries' 0-based positions in manifest order. The upload scan walks files
    // in this order, and upload_checked counts against it.
    file.ordinal = ordinal++;
    file.path = entry["path"];
    file.hash = entry["hash"];
    file.hash_alg = hash_alg;
    file.size = entry["size"].get<long long>();
    file.mtime = entry["mtime"].get<long long>();
    if (auto problem = manifest_path_problem(file.path))
      return fail("the path " + ::veldra::to_message_json(json(file.path)) +
                  " cannot name a file of " + "the asset: " + *problem);
    // A hash must be non-empty letters and digits only, so it cannot add separators or dots when
    // data_object_key builds an object key from it.
    if (!is_alnum_text(file.hash) || file.size < 0)
      return fail("the entry " + file.path + " has an unusable hash or size");
    // One repeated path fails the whole manifest.
    if (!seen.insert(file.path).second) return fail("the path " + file.path + " appears twice");
    file.path_id = path_id(row.asset_id, file.path);
    file.hidden = is_hidden_path(file.path);
    // The metadata entry's hash locates its content object, which is read once every entry is
    // indexed.
    if (file.path == METADATA_PATH) metadata_hash = file.hash;
    // Hidden entries stay in the index and in indexed_files, but stay out of the shown count and
    // size.
    if (!file.hidden) {
      ++promotion.file_count;
      promotion.total_size += file.size;
    }
    promotion.files.push_back(std::move(file));
  }
  // Without a metadata entry, or when its object is missing, too large or not a JSON object, the
  // files stay indexed and description, templateId and rootPath stay empty.
  if (metadata_hash.empty()) return;
  auto metadata_text =
      read_object(platform, row.bucket, data_object_key(row.cask_prefix, metadata_hash, hash_alg),
                  MAX_METADATA_BYTES, reason);
  if (!metadata_text) return;
  json metadata = ::veldra::parse_json_or_discarded(*metadata_text);
  if (!metadata.is_object()) return;
  const auto text_member = [&](const char* name) {
    return metadata.value(name, json()).is_string() ? metadata[name].get<std::string>() : "";
  };
  const std::string root_path = text_member("rootPath");
  // Only a bad rootPath fails the manifest. An absent, non-string or empty one is accepted and
  // stored as ''.
  if (!root_path.empty())
    if (auto problem = root_path_problem(root_path))
      return fail("its metadata document's rootPath " + ::veldra::to_message_json(json(root_path)) +
                  " is not a local folder: " + *problem);
  promotion.description = text_member("description");
  promotion.template_id = text_member("templateId");
  promotion.root_path = root_path;
}

// Re-reads the asset inside one transaction, applies `change` and writes it back.
AssetRow change_asset(Platform& platform, const std::string& asset_id,
                      const std::function<void(AssetRow&)>& change) {
  AssetRow result;
  // The read, the change and the write share one transaction, so concurrent changes cannot
  // interleave. `change` may throw to abort before anything is written.
  platform.db().transaction([&] {
    AssetStore store(platform.db());
    auto row = store.get(asset_id);
    if (!row) throw ServiceError{404, "", "Asset " + asset_id + " not found"};
    change(*row);
    store.update(*row);
    result = *row;
  });
  return result;
}

json project_of(RequestContext& context) {
  auto project =
      context.platform.veldra_store().project(context.id("libraryId"), context.id("projectId"));
  if (!project) throw ServiceError{404, "", "Project not found"};
  return *project;
}

// The name is returned unchanged: non-empty, at most 1024 bytes, and no byte below 0x20.
std::string checked_name(const std::string& name) {
  if (name.empty()) throw ServiceError{400, "", "assetName must not be empty"};
  if (name.size() > MAX_NAME_BYTES)
    throw ServiceError{400, "", "assetName is longer than 1024 bytes"};
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20; }))
    throw ServiceError{400, "", "assetName must not hold control characters"};
  return name;
}

// A manifest key the service will read: below the project's manifest prefix, with no segment
// that could lead elsewhere.
std::string checked_manifest_key(const json& project, const std::string& key) {
  // With manifestPrefix 'p/Manifests', 'p/Manifests/a/m.json' passes while 'p/Manifests/' (nothing
  // after the prefix), 'p/Manifests/a//m' and 'p/Manifests/../x' are refused. A project without
  // manifestPrefix gives the prefix '/'.
  const std::string prefix = project.value("manifestPrefix", "") + "/";
  bool valid = key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
  std::size_t start = prefix.size();
  // start may equal the key's size, so a trailing '/' produces a final empty segment, which is
  // refused.
  while (valid && start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") valid = false;
    start = end + 1;
  }
  if (!valid)
    throw ServiceError{
        400, "", "manifestObjectKey must be a key below the project's manifest prefix " + prefix};
  return key;
}

std::string checked_manifest_hash(const RequestContext& context) {
  std::string hash = context.body_text("manifestHash").value_or("");
  if (!hash.empty() && !is_hex_digest(hash))
    throw ServiceError{400, "", "manifestHash must be 32 lower-case hex digits"};
  return hash;
}

// A body member as sent by signed callers (snake_case) or by bearer callers (camelCase).
std::optional<std::string> either(const RequestContext& context, const char* snake,
                                  const char* camel) {
  // When both spellings are sent, the snake_case member wins.
  if (auto value = context.body_text(snake)) return value;
  return context.body_text(camel);
}

void register_manifest(AssetRow& row, const std::string& key, const std::string& hash,
                       const std::string& caller) {
  // Sending the current manifest again while nothing is pending changes nothing, not even
  // upload_state. Otherwise the key becomes pending, replacing any earlier pending key, and the
  // upload restarts as UPLOADING.
  if (row.pending_key.empty() && key == row.manifest_key) return;
  row.pending_key = key;
  row.pending_hash = hash;
  row.pending_by = caller;
  row.upload_state = UPLOADING;
}

// The version id the asset's version number `number` is known by.
std::string version_id_of(const std::string& asset_id, long long number) {
  // Asset 'asset-1' at version 2 gives 'asset-1-version-2'. file_entry builds the same form from a
  // file's version.
  return asset_id + "-version-" + std::to_string(number);
}

// The version a change was built from, when the caller names one: the change applies only while
// that version is still current. Empty when the header is absent (the change applies as before).
std::string base_version(const RequestContext& context) {
  if (!context.request.has_header(BASE_VERSION_HEADER)) return "";
  std::string base = context.request.get_header_value(BASE_VERSION_HEADER);
  // Limited to 256 letters, digits, '-' and '_'; an empty header value is refused too.
  if (!is_identifier(base, 256))
    throw ServiceError{400, "",
                       std::string(BASE_VERSION_HEADER) +
                           " must name a version id (letters, digits, '-' and '_')"};
  return base;
}

// Refuses (409) a change built from `base` once another version has replaced it: one that is
// recorded, or one registered from the same base whose manifest is already stored (the next read
// records it). Runs inside the change's transaction, so no registration slips in between.
void require_current_base(Platform& platform, const AssetRow& row, const std::string& base) {
  // With version_count 3, base 'A-version-2' is refused as replaced by 'A-version-3'. Base
  // 'A-version-3' is refused only when a pending manifest object already exists, as replaced by
  // 'A-version-4'. With no versions yet, any base is refused with 'no version'.
  const std::string current =
      row.version_count > 0 ? version_id_of(row.asset_id, row.version_count) : "";
  std::string replaced_by;
  if (base != current)
    replaced_by = current.empty() ? std::string("no version") : current;
  else if (!row.pending_key.empty() && object_exists(platform, row.bucket, row.pending_key))
    replaced_by = version_id_of(row.asset_id, row.version_count + 1);
  if (replaced_by.empty()) return;
  throw ServiceError{409, "",
                     "Asset " + row.asset_id + " changed since version " + base +
                         " was read: its current version is " + replaced_by +
                         ". Read the asset again and build the change on its current version."};
}

// The ttl is the moment refresh_asset removes the asset for good. Until then, update_asset can
// restore it.
void soft_delete(AssetRow& row, long long now) {
  row.asset_state = PENDING_DELETE;
  row.ttl = now + SOFT_DELETE_SECONDS;
}

// PAUSED is allowed only from UPLOADING or PAUSED, CANCELED from anything but COMPLETE, and
// UPLOADING from anything but CANCELED. COMPLETE and CANCELING are refused with 400, since only
// the service sets them.
void change_upload_state(AssetRow& row, const std::string& state, long long now) {
  const auto refuse = [&] {
    throw ServiceError{
        409, "",
        "Upload of asset " + row.asset_id + " is " + row.upload_state + "; it cannot be " + state};
  };
  if (state == "PAUSED") {
    if (row.upload_state != "UPLOADING" && row.upload_state != "PAUSED") refuse();
  } else if (state == "CANCELED") {
    if (row.upload_state == "COMPLETE") refuse();
    // A new asset whose upload never completed has nothing worth keeping.
    if (!row.completed_once) soft_delete(row, now);
  } else if (state == "UPLOADING") {
    if (row.upload_state == "CANCELED") refuse();
  } else {
    throw ServiceError{400, "",
                       "upload_state must be PAUSED, CANCELED or UPLOADING; " + state +
                           " is set by the service only"};
  }
  row.upload_state = state;
}

// A page of assets: `accept` decides which stored rows the caller may see.
void reply_asset_page(RequestContext& context, AssetFilter filter,
                      const std::function<bool(const AssetRow&)>& accept) {
  const int limit = static_cast<int>(context.page_size(MAX_PAGE, MAX_PAGE));
  std::string after = context.param("nextToken").value_or("");
  AssetStore store(context.platform.db());
  AssetRecords records(context.platform);
  json assets = json::array();
  std::string last;
  bool more = false;
  // Store rows are fetched in pages of `limit` and filtered by accept and by refresh_asset, which
  // may remove or change rows, so one answer may need several fetches. A visible row beyond
  // `limit` sets `more`; nextToken is then the last row returned, and the next page starts after
  // it.
  while (!more) {
    auto rows = store.list(filter, after, limit);
    if (rows.empty()) break;
    for (auto& row : rows) {
      // after advances past every fetched row, accepted or not, so each fetch moves on.
      after = row.asset_id;
      if (!accept(row)) continue;
      // Budget 0: pending manifests already stored are promoted and expired soft deletes removed,
      // but no file objects are checked.
      auto fresh = refresh_asset(context.platform, std::move(row), 0);
      if (!fresh) continue;
      // A state changed by the refresh (an expired soft delete is gone already).
      if (!filter.asset_state.empty() && fresh->asset_state != filter.asset_state) continue;
      if (static_cast<int>(assets.size()) == limit) {
        more = true;
        break;
      }
      assets.push_back(records(*fresh));
      last = fresh->asset_id;
    }
    // A fetch shorter than `limit` means the store holds no more rows.
    if (static_cast<int>(rows.size()) < limit) break;
  }
  json answer = {{"assets", assets}};
  if (more) answer["nextToken"] = last;
  context.reply(answer);
}

AssetFilter listing_filter(RequestContext& context) {
  AssetFilter filter;
  filter.library_id = context.id("libraryId");
  filter.asset_name = context.param("asset_name").value_or("");
  filter.asset_state = context.param("asset_state").value_or("");
  // The states a listing may ask for; '' means live assets.
  static const std::set<std::string> states = {"DRAFT",     "READY",          "PUBLISHED",
                                               "ANALYZING", "PENDING_DELETE", ""};
  if (!states.count(filter.asset_state))
    throw ServiceError{400, "", "asset_state " + filter.asset_state + " is not a listable state"};
  return filter;
}

}  // namespace

long long now_seconds(Platform& platform) { return static_cast<long long>(platform.now_seconds()); }

// An XXH3 128-bit hash of the asset id, '-' and the path, in canonical byte order, passed through
// to_hex and prefixed 'path-'. The version plays no part, so a path keeps one id across all
// versions of its asset.
std::string path_id(const std::string& asset_id, const std::string& path) {
  const std::string text = asset_id + "-" + path;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(text.data(), text.size()));
  return "path-" + ::veldra::to_hex(
                       {reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest});
}

// Tests the start of each '/'-separated component: 'a/.veldra_mgmt_x/b' and '.veldra_mgmt' are
// hidden, 'a.veldra_mgmt' is not. The loop stops after the last component.
bool is_hidden_path(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    if (path.compare(start, 12, ".veldra_mgmt") == 0) return true;
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// Prefix 'root', hash 'abc' and alg 'xxh128' give 'root/Data/abc.xxh128'. Keys are
// content-addressed, so files with equal hash and algorithm share one object.
std::string data_object_key(const std::string& cask_prefix, const std::string& hash,
                            const std::string& hash_alg) {
  return cask_prefix + "/Data/" + hash + "." + hash_alg;
}

// Each file is reported as READY with analysisState 'none'.
json file_entry(const AssetRow& asset, const FileRow& file) {
  return {{"path", file.path},
          {"pathId", file.path_id},
          {"objectKey", data_object_key(asset.cask_prefix, file.hash, file.hash_alg)},
          {"hash", file.hash},
          {"hashAlg", file.hash_alg},
          {"size", file.size},
          {"mtime", file.mtime},
          {"state", "READY"},
          {"analysisState", "none"},
          {"versionId", asset.asset_id + "-version-" + std::to_string(file.version)}};
}

// On each read the asset's soft delete, pending manifest and upload progress are settled in this
// order, then the resulting row is returned. nullopt means the asset is gone.
std::optional<AssetRow> refresh_asset(Platform& platform, AssetRow row, int scan_budget) {
  AssetStore store(platform.db());
  const long long now = now_seconds(platform);
  // An expired soft delete is removed for good by the first read after its ttl.
  if (row.asset_state == PENDING_DELETE && row.ttl && *row.ttl <= now) {
    store.remove(row.asset_id);
    return std::nullopt;
  }
  // A pending manifest becomes the next version as soon as its object exists in the bucket.
  if (!row.pending_key.empty() && object_exists(platform, row.bucket, row.pending_key)) {
    Promotion promotion;
    promotion.expected_pending_key = row.pending_key;
    promotion.version.number = row.version_count + 1;
    promotion.version.version_id = version_id_of(row.asset_id, promotion.version.number);
    promotion.version.created_at = now;
    promotion.version.created_by = row.pending_by;
    promotion.version.manifest_key = row.pending_key;
    promotion.version.manifest_hash = row.pending_hash;
    // Indexing problems do not stop the promotion: the version is still recorded, with
    // manifest_error set and no files.
    index_manifest(platform, row, promotion);
    // Only the reader whose promote wins notifies connectors, so each version's event is sent
    // once.
    if (store.promote(row.asset_id, promotion, now))
      ConnectorStore(platform.db())
          .notify(row.library_id, {{"event", "AssetVersionCreated"},
                                   {"assetId", row.asset_id},
                                   {"projectId", row.project_id},
                                   {"versionId", promotion.version.version_id},
                                   {"manifestObjectKey", promotion.version.manifest_key}});
    // The row is read again whether or not this reader won, since another reader may have recorded
    // this or a later version.
    auto fresh = store.get(row.asset_id);
    if (!fresh) return std::nullopt;
    row = std::move(*fresh);
  }
  // Only a completed, error-free version with nothing pending and the upload still UPLOADING is
  // scanned. A positive budget lets it become COMPLETE.
  if (scan_budget > 0 && row.upload_state == UPLOADING && row.pending_key.empty() &&
      row.version_count > 0 && row.manifest_error.empty()) {
    long long checked = row.upload_checked;
    bool missing = false;
    // Objects are checked in manifest order from upload_checked, in batches of at most 500 and at
    // most scan_budget in all, stopping at the first missing one. With 1200 indexed files,
    // upload_checked 0 and budget 700, the batches are 500 and 200 and checked ends at 700.
    while (!missing && checked < row.indexed_files && scan_budget > 0) {
      auto files = store.files_in_order(row.asset_id, row.version_count, checked,
                                        std::min(scan_budget, 500));
      if (files.empty()) break;
      for (const auto& file : files) {
        --scan_budget;
        if (!object_exists(platform, row.bucket,
                           data_object_key(row.cask_prefix, file.hash, file.hash_alg))) {
          missing = true;
          break;
        }
        checked = file.ordinal + 1;
      }
    }
    // It writes only when the scan advanced or all files are known stored. That includes a version
    // with no files, where checked 0 already reaches indexed_files 0.
    if (checked != row.upload_checked || checked >= row.indexed_files) {
      const long long version = row.version_count;
      row = change_asset(platform, row.asset_id, [&](AssetRow& stored) {
        // Only the version and state this scan looked at.
        if (stored.version_count != version || stored.upload_state != UPLOADING ||
            !stored.pending_key.empty())
          return;
        // max keeps further progress written by a concurrent scan.
        stored.upload_checked = std::max(stored.upload_checked, checked);
        if (stored.upload_checked >= stored.indexed_files) {
          stored.upload_state = COMPLETE;
          stored.completed_once = true;
        }
      });
    }
  }
  return row;
}

AssetRow requested_asset(RequestContext& context, int scan_budget) {
  const std::string& asset_id = context.id("assetId");
  AssetStore store(context.platform.db());
  auto row = store.get(asset_id);
  // An asset of another library or project reads as not found, as does one that refresh_asset
  // removes for an expired soft delete.
  if (!row || row->library_id != context.id("libraryId") ||
      row->project_id != context.id("projectId"))
    throw ServiceError{404, "", "Asset " + asset_id + " not found"};
  auto fresh = refresh_asset(context.platform, std::move(*row), scan_budget);
  if (!fresh) throw ServiceError{404, "", "Asset " + asset_id + " not found"};
  return *fresh;
}

json AssetRecords::operator()(const AssetRow& row) {
  // Project names are looked up once per project for this object's lifetime. A missing project is
  // cached as '', and projectName is then left out.
  auto name = project_names_.find(row.project_id);
  if (name == project_names_.end()) {
    auto project = platform_.veldra_store().project(row.library_id, row.project_id);
    name = project_names_.emplace(row.project_id, project ? project->value("projectName", "") : "")
               .first;
  }
  json record = {{"assetId", row.asset_id}, {"projectId", row.project_id}};
  if (!name->second.empty()) record["projectName"] = name->second;
  record["assetName"] = row.asset_name;
  record["caskBucketName"] = row.bucket;
  record["caskPrefix"] = row.cask_prefix;
  if (!row.manifest_key.empty()) record["manifestObjectKey"] = row.manifest_key;
  if (!row.manifest_hash.empty()) record["manifestHash"] = row.manifest_hash;
  if (!row.pending_key.empty()) record["pendingManifestObjectKey"] = row.pending_key;
  json versions = json::array();
  for (const auto& version : AssetStore(platform_.db()).versions(row.asset_id)) {
    json entry = {{"versionId", version.version_id},
                  {"createdAt", version.created_at},
                  {"createdBy", version.created_by},
                  {"manifestObjectKey", version.manifest_key}};
    if (!version.manifest_hash.empty()) entry["manifestHash"] = version.manifest_hash;
    versions.push_back(std::move(entry));
  }
  // versions come ordered by number, so the last one is current.
  if (!versions.empty()) record["currentVersionId"] = versions.back()["versionId"];
  record["versions"] = std::move(versions);
  record["uploadState"] = row.upload_state;
  record["assetState"] = row.asset_state;
  record["state"] = row.asset_state;
  // File counts are shown only for a version whose manifest was indexed without error.
  if (row.version_count > 0 && row.manifest_error.empty()) {
    record["fileCount"] = row.file_count;
    record["totalSize"] = row.total_size;
  }
  if (!row.description.empty()) record["description"] = row.description;
  if (!row.template_id.empty()) record["templateId"] = row.template_id;
  record["createdAt"] = row.created_at;
  record["createdBy"] = row.created_by;
  record["updatedAt"] = row.updated_at;
  record["updatedBy"] = row.updated_by;
  // ttl appears only on a soft-deleted asset.
  if (row.asset_state == PENDING_DELETE && row.ttl) record["ttl"] = *row.ttl;
  return record;
}

void create_asset(RequestContext& context) {
  const json project = project_of(context);
  const std::string name = checked_name(context.body_text("assetName").value_or(""));
  const std::string key =
      checked_manifest_key(project, context.body_text("manifestObjectKey").value_or(""));
  const std::string hash = checked_manifest_hash(context);
  std::string asset_id = context.body_text("assetId").value_or("");
  // Without an assetId the service generates one; a sent id must pass the same identifier check.
  if (asset_id.empty()) asset_id = "asset-" + random_hex(16);
  if (!is_identifier(asset_id, 128))
    throw ServiceError{400, "", "assetId must be letters, digits, '-' and '_' (at most 128)"};

  const long long now = now_seconds(context.platform);
  AssetRow row;
  row.asset_id = asset_id;
  row.library_id = context.id("libraryId");
  row.project_id = context.id("projectId");
  row.asset_name = name;
  row.asset_state = "DRAFT";
  row.bucket = project.value("caskBucketName", "");
  row.cask_prefix = project.value("rootPrefix", "");
  row.description = context.body_text("description").value_or("");
  row.created_at = row.updated_at = now;
  row.created_by = row.updated_by = context.caller.user_id;
  // checked_manifest_key never returns '', so it always differs from the new row's empty
  // manifest_key, and every new asset starts with a pending manifest in state UPLOADING.
  register_manifest(row, key, hash, context.caller.user_id);
  // The id and name checks and the insert share one transaction, so two concurrent creations
  // cannot both pass the checks.
  context.platform.db().transaction([&] {
    AssetStore store(context.platform.db());
    if (store.get(asset_id)) throw ServiceError{409, "", "Asset " + asset_id + " already exists"};
    if (store.name_taken(row.project_id, name, ""))
      throw ServiceError{409, "",
                         "An asset named " + name + " already exists in project " + row.project_id};
    store.insert(row);
  });
  // A manifest already stored is promoted at once. When the refresh yields nothing, the row as
  // built is returned.
  auto fresh = refresh_asset(context.platform, row, 0);
  context.reply(AssetRecords(context.platform)(fresh.value_or(row)));
}

void list_assets(RequestContext& context) {
  AssetFilter filter = listing_filter(context);
  filter.project_id = context.id("projectId");
  // Called only to get its 404 for an unknown project.
  project_of(context);
  reply_asset_page(context, filter, [](const AssetRow&) { return true; });
}

// Library-wide: only the assets of projects where the caller may read records.
void list_library_assets(RequestContext& context) {
  // The permission answer is cached per project, so effective_level runs once per project in a
  // request.
  std::map<std::string, bool> readable;
  reply_asset_page(context, listing_filter(context), [&](const AssetRow& row) {
    auto known = readable.find(row.project_id);
    if (known == readable.end())
      known = readable
                  .emplace(row.project_id, effective_level(context.platform, context.caller,
                                                           row.project_id) >= Level::VIEWER)
                  .first;
    return known->second;
  });
}

void get_asset(RequestContext& context) {
  context.reply(AssetRecords(context.platform)(requested_asset(context)));
}

void update_asset(RequestContext& context) {
  // Budget 0 still records manifests already stored, so the change is judged against the latest
  // version.
  const AssetRow current = requested_asset(context, 0);
  const auto name = context.body_text("assetName");
  const auto key = context.body_text("manifestObjectKey");
  const auto description = context.body_text("description");
  const auto upload_state = either(context, "upload_state", "uploadState");
  const auto asset_state = either(context, "asset_state", "assetState");
  if (!name && !key && !description && !upload_state && !asset_state)
    throw ServiceError{400, "",
                       "Nothing to change: send assetName, manifestObjectKey, description, "
                       "upload_state or asset_state"};
  if (asset_state && *asset_state != "DRAFT")
    throw ServiceError{400, "",
                       "asset_state can only be DRAFT (a restore); delete an asset with DELETE"};
  if (name) checked_name(*name);
  std::string hash;
  if (key) {
    // The project is read only when a key is sent, to check the key against its manifest prefix.
    checked_manifest_key(project_of(context), *key);
    hash = checked_manifest_hash(context);
  }
  const std::string base = base_version(context);
  const long long now = now_seconds(context.platform);
  const std::string& caller = context.caller.user_id;
  // Inside the transaction the base check runs first, then the restore, rename, description,
  // manifest and upload state. The name checks therefore see the names committed at that moment.
  AssetRow row = change_asset(context.platform, current.asset_id, [&](AssetRow& stored) {
    AssetRow& row = stored;
    AssetStore store(context.platform.db());
    if (!base.empty()) require_current_base(context.platform, row, base);
    // A soft-deleted asset accepts only a restore with no other member. Its own name is checked
    // again because another live asset may have taken it meanwhile.
    if (row.asset_state == PENDING_DELETE) {
      if (!asset_state || name || key || description || upload_state)
        throw ServiceError{409, "", "Asset " + row.asset_id + " is deleted; restore it first"};
      if (store.name_taken(row.project_id, row.asset_name, row.asset_id))
        throw ServiceError{409, "",
                           "An asset named " + row.asset_name + " already exists in project " +
                               row.project_id + "; rename it before restoring this one"};
      row.ttl.reset();
    }
    if (asset_state) row.asset_state = *asset_state;
    if (name && *name != row.asset_name) {
      if (store.name_taken(row.project_id, *name, row.asset_id))
        throw ServiceError{
            409, "", "An asset named " + *name + " already exists in project " + row.project_id};
      row.asset_name = *name;
    }
    if (description) row.description = *description;
    // The key registers before the upload state, so a PAUSED sent with a new key applies to the
    // UPLOADING state register_manifest has just set.
    if (key) register_manifest(row, *key, hash, caller);
    if (upload_state) change_upload_state(row, *upload_state, now);
    row.updated_at = now;
    row.updated_by = caller;
  });
  // A second refresh records a manifest already stored under a newly registered key, so it shows
  // as a version in this answer.
  auto fresh = refresh_asset(context.platform, std::move(row), 0);
  if (!fresh) throw ServiceError{404, "", "Asset " + current.asset_id + " not found"};
  context.reply(AssetRecords(context.platform)(*fresh));
}

void delete_asset(RequestContext& context) {
  const AssetRow current = requested_asset(context, 0);
  // A forced delete removes the asset, its versions and its file index at once, without the
  // soft-delete period.
  if (context.param("force").value_or("") == "true") {
    // Forced deletion is a manager's, except for the creator of a new asset whose upload never
    // completed (cancelling such an upload removes it).
    const bool own_unfinished =
        current.created_by == context.caller.user_id && !current.completed_once;
    if (!own_unfinished) context.require(Level::MANAGER);
    AssetStore(context.platform.db()).remove(current.asset_id);
    context.reply(json::object());
    return;
  }
  const long long now = now_seconds(context.platform);
  AssetRow row = change_asset(context.platform, current.asset_id, [&](AssetRow& row) {
    // Deleting an already soft-deleted asset keeps its first ttl and returns it unchanged.
    if (row.asset_state == PENDING_DELETE) return;
    soft_delete(row, now);
    // Deleting stops an upload in progress: its monitor reads the cancellation.
    if (row.upload_state == "UPLOADING" || row.upload_state == "PAUSED" ||
        row.upload_state == "CANCELING")
      row.upload_state = "CANCELED";
    row.updated_at = now;
    row.updated_by = context.caller.user_id;
  });
  context.reply(AssetRecords(context.platform)(row));
}

// Sets any of the five upload states without a transition check. assetState PENDING_DELETE
// soft-deletes the asset, and DRAFT restores it and clears the ttl; a state equal to the current
// one changes nothing.
void control_set_asset_upload_state(RequestContext& context) {
  const std::string state = context.body_text("uploadState").value_or("");
  if (!UPLOAD_STATES.count(state))
    throw ServiceError{400, "", "uploadState must be one of the five upload states"};
  const auto asset_state = context.body_text("assetState");
  if (asset_state && *asset_state != "DRAFT" && *asset_state != PENDING_DELETE)
    throw ServiceError{400, "", "assetState must be DRAFT or PENDING_DELETE"};
  const long long now = now_seconds(context.platform);
  AssetRow row = change_asset(context.platform, context.id("assetId"), [&](AssetRow& row) {
    row.upload_state = state;
    if (asset_state && *asset_state != row.asset_state) {
      if (*asset_state == PENDING_DELETE)
        soft_delete(row, now);
      else {
        row.asset_state = *asset_state;
        row.ttl.reset();
      }
    }
  });
  context.reply(AssetRecords(context.platform)(row));
}

}  // namespace nimbra_local::veldra
