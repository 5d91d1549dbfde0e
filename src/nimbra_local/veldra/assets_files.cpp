// An asset's files (the index of each version's manifest) and its multipart-upload data: the
// progress of the large file in flight, and which of the current version's files are still to
// be uploaded, for a resume.
#include <algorithm>
#include <cctype>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/assets.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Page sizes for list_files: the default when the request names none, and the cap on what it may
// ask for.
constexpr int MAX_FILE_PAGE = 1000;
constexpr int DEFAULT_FILE_PAGE = 100;
constexpr std::size_t MAX_PARTS = 10000;

// The path a page of files starts after: the hex text of the last path of the previous page.
std::string path_of_token(const std::string& token) {
  // A token that does not decode as hex is refused with 400; otherwise its decoded text is the
  // path the next page starts after.
  auto path = ::veldra::from_hex(token);
  if (!path) throw ServiceError{400, "", "nextToken is not a token this service gave"};
  return *path;
}

// An asset whose manifest could not be indexed carries the error text, and file answers are
// refused with 422 and that text instead of a silently empty list.
void require_files(const AssetRow& asset) {
  if (!asset.manifest_error.empty())
    throw ServiceError{422, "", "Asset " + asset.asset_id + ": " + asset.manifest_error};
}

// The version number of "<asset id>-version-<n>", or 0.
long long version_number(const AssetRow& asset, const std::string& version_id) {
  // For asset "a1" with version_count 3, "a1-version-2" gives 2, while "a1-version-02",
  // "a1-version-4", "a1-version-" and "b1-version-1" all give 0; the 12-digit cap keeps stoll from
  // overflowing.
  const std::string prefix = asset.asset_id + "-version-";
  if (version_id.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = version_id.substr(prefix.size());
  if (digits.empty() || digits.size() > 12 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 0;
  const long long number = std::stoll(digits);
  return number <= asset.version_count ? number : 0;
}

// Every version whose manifest holds this path id is listed, in the same "<asset id>-version-<n>"
// form that version_number parses.
json file_with_versions(RequestContext& context, const AssetRow& asset, const FileRow& file) {
  json entry = file_entry(asset, file);
  json versions = json::array();
  for (long long number :
       AssetStore(context.platform.db()).versions_with_path(asset.asset_id, file.path_id))
    versions.push_back(asset.asset_id + "-version-" + std::to_string(number));
  entry["versions"] = versions;
  return entry;
}

// The stored record in the form answered: parts as {"partNumber", "etag"}.
json normalised_upload_data(const json& data) {
  // Null becomes an empty object, which put_multipart_upload_data stores as empty text; keys other
  // than completedParts are kept as given.
  if (data.is_null()) return json::object();
  if (!data.is_object()) throw ServiceError{400, "", "multipartUploadData must be an object"};
  json out = data;
  if (!data.contains("completedParts")) return out;
  const json& parts = data["completedParts"];
  if (!parts.is_array() || parts.size() > MAX_PARTS)
    throw ServiceError{400, "", "completedParts must be a list of at most 10000 parts"};
  json normalised = json::array();
  for (const auto& part : parts) {
    // The capitalised key is tried first, then the lowercase one, so {"PartNumber":3,"ETag":"x"}
    // and {"partNumber":3,"etag":"x"} both become {"partNumber":3,"etag":"x"}.
    const json number =
        part.is_object() ? part.value("PartNumber", part.value("partNumber", json())) : json();
    const json etag = part.is_object() ? part.value("ETag", part.value("etag", json())) : json();
    if (!number.is_number_integer() || number.get<long long>() < 1 ||
        number.get<long long>() > 10000 || !etag.is_string())
      throw ServiceError{400, "",
                         "each completed part needs a partNumber from 1 to 10000 and an etag"};
    normalised.push_back({{"partNumber", number}, {"etag", etag}});
  }
  out["completedParts"] = normalised;
  return out;
}

// Backslashes are used only when the root has a backslash and no slash: root "C:\data" with path
// "a/b.txt" gives "C:\data\a\b.txt", and root "/mnt/x/" with "a/b" gives "/mnt/x/a/b".
std::string joined_location(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  const char separator =
      root.find('/') == std::string::npos && root.find('\\') != std::string::npos ? '\\' : '/';
  std::string out = root;
  if (out.back() != '/' && out.back() != '\\') out += separator;
  for (char c : path) out += c == '/' ? separator : c;
  return out;
}

}  // namespace

void list_files(RequestContext& context) {
  // A scan budget of 0 means the refresh checks no data objects, so listing never waits on the
  // upload scan.
  const AssetRow asset = requested_asset(context, 0);
  require_files(asset);
  std::string root = context.param("root").value_or("");
  while (!root.empty() && root.back() == '/') root.pop_back();
  const bool hidden = context.param("include_hidden_files").value_or("") == "true";
  const int limit = static_cast<int>(context.page_size(DEFAULT_FILE_PAGE, MAX_FILE_PAGE));
  const std::string after = path_of_token(context.param("nextToken").value_or(""));
  // The current version's files, or those of the version asked for.
  long long number = asset.version_count;
  if (auto version_id = context.param("versionId")) {
    number = version_number(asset, *version_id);
    if (number == 0) throw ServiceError{404, "", "Version " + *version_id + " not found"};
  }
  json files = json::array();
  json answer = json::object();
  // The number is 0 only when no versionId was given and the asset has no version yet; the answer
  // is then an empty list with no nextToken.
  if (number > 0) {
    // One row past the limit is fetched to learn whether more exist: with limit 100 and 101 rows,
    // 100 are answered and nextToken is the hex of rows[99].path.
    auto rows = AssetStore(context.platform.db())
                    .files(asset.asset_id, number, root, hidden, after, limit + 1);
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < limit; ++i)
      files.push_back(file_entry(asset, rows[i]));
    if (static_cast<int>(rows.size()) > limit)
      answer["nextToken"] = ::veldra::to_hex(rows[limit - 1].path);
  }
  answer["files"] = files;
  context.reply(answer);
}

void get_file(RequestContext& context) {
  const AssetRow asset = requested_asset(context, 0);
  require_files(asset);
  // Only the current version is searched; an asset with no version yet answers 404.
  auto file = asset.version_count > 0
                  ? AssetStore(context.platform.db())
                        .file(asset.asset_id, asset.version_count, context.id("pathId"))
                  : std::nullopt;
  if (!file) throw ServiceError{404, "", "File not found in the current version"};
  context.reply(file_with_versions(context, asset, *file));
}

void get_file_version(RequestContext& context) {
  const AssetRow asset = requested_asset(context, 0);
  // The version id is checked against this asset's count first, so an id of another asset or past
  // the count answers 404 before any lookup.
  const long long number = version_number(asset, context.id("versionId"));
  if (number == 0) throw ServiceError{404, "", "Version " + context.id("versionId") + " not found"};
  auto file = AssetStore(context.platform.db()).file(asset.asset_id, number, context.id("pathId"));
  if (!file) throw ServiceError{404, "", "File not found in that version"};
  context.reply(file_with_versions(context, asset, *file));
}

void get_multipart_upload_data(RequestContext& context) {
  // The default scan budget applies here, so this read may move an UPLOADING asset to COMPLETE
  // before its files are sorted.
  const AssetRow asset = requested_asset(context);
  json data = json::object();
  // Stored text that does not parse to an object is answered as an empty object below.
  if (!asset.multipart_data.empty()) data = ::veldra::parse_json_or_discarded(asset.multipart_data);
  json to_upload = json::array(), uploaded = json::array();
  if (asset.version_count > 0 && asset.manifest_error.empty()) {
    AssetStore store(context.platform.db());
    // Files are read in ordinal order, 1000 at a time; ordinal is moved past the last one seen,
    // and an empty page ends the loop.
    long long ordinal = 0;
    for (;;) {
      auto files = store.files_in_order(asset.asset_id, asset.version_count, ordinal, 1000);
      if (files.empty()) break;
      for (const auto& file : files) {
        const std::string key = data_object_key(asset.cask_prefix, file.hash, file.hash_alg);
        // Files before the completion scan's mark are known to be stored.
        bool stored = file.ordinal < asset.upload_checked;
        if (!stored) {
          try {
            // A failed head call counts the file as not stored, so it lands in filesToUpload and
            // the answer still goes out.
            stored = context.platform.objects().head(asset.bucket, key).has_value();
          } catch (const CaskError&) {
          }
        }
        (stored ? uploaded : to_upload)
            .push_back({{"userLocation", joined_location(asset.root_path, file.path)},
                        {"caskLocation", key}});
        ordinal = file.ordinal + 1;
      }
    }
  }
  context.reply({{"multipartUploadData", data.is_object() ? data : json::object()},
                 {"filesToUpload", to_upload},
                 {"uploadedFiles", uploaded},
                 {"caskBucketName", asset.bucket}});
}

void put_multipart_upload_data(RequestContext& context) {
  const AssetRow asset = requested_asset(context, 0);
  const json data = normalised_upload_data(
      context.payload.is_object() ? context.payload.value("multipartUploadData", json()) : json());
  const std::string text = data.empty() ? "" : data.dump();
  // The row is read again inside the transaction so the write starts from the current record, and
  // an asset gone since the first read answers 404.
  context.platform.db().transaction([&] {
    AssetStore store(context.platform.db());
    auto row = store.get(asset.asset_id);
    if (!row) throw ServiceError{404, "", "Asset " + asset.asset_id + " not found"};
    row->multipart_data = text;
    store.update(*row);
  });
  context.reply({{"multipartUploadData", data}});
}

}  // namespace nimbra_local::veldra
