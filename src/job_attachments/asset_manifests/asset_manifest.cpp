/*
 * Reads, checks, builds and writes asset manifests of the 2023-03-03 format. decode_manifest
 * parses the text, checks the declared manifestVersion, validates the document against that
 * version's schema, then decodes it through the model registry and refuses non-alphanumeric hashes
 * and paths listed twice. encode sorts the entries by the UTF-16 code units of their paths and
 * then writes JSON with every key in fixed sorted order. The registry is filled once, on the first
 * model lookup.
 */
#include "job_attachments/asset_manifests/asset_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/json_text.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/schema_validation.hpp"

namespace veldra::job_attachments {
namespace {

// UNDEFINED is listed so that manifest_version_from_string can map "UNDEFINED" back to it;
// decode_manifest still refuses that version and leaves it out of its list of supported versions.
constexpr ManifestVersion ALL_MANIFEST_VERSIONS[] = {ManifestVersion::UNDEFINED,
                                                     ManifestVersion::v2023_03_03};

// The text starts as "[", so a size above 1 means an item is already written. With the one
// supported algorithm the result is ['xxh128']; a second item would add ", '" before its name.
std::string supported_hash_algorithms_text() {
  std::string text = "[";
  for (auto algorithm : AssetManifest::SUPPORTED_HASH_ALGS())
    text += (text.size() > 1 ? ", '" : "'") + std::string(to_string(algorithm)) + "'";
  return text + "]";
}

// Marked [[noreturn]], so callers such as the delegating constructor's lambda need no value after
// calling it.
[[noreturn]] void unsupported_algorithm(std::string_view shown) {
  throw ManifestDecodeValidationError(
      fmt::format("Unsupported hashing algorithm: {}. Must be one of: {}", shown,
                  supported_hash_algorithms_text()));
}

// A value "as found" in a document, for messages: text bare, anything else as JSON.
std::string shown(const nlohmann::json& value) {
  // Strings are shown bare, so a bad hashAlg "md5" appears as md5 and not "md5". A number or an
  // object appears in its JSON form.
  return value.is_string() ? value.get<std::string>() : to_message_json(value);
}

// An empty hash is not alphanumeric, so decode_manifest refuses it. Only ASCII digits and letters
// pass: the unsigned char view makes any byte of 0x80 or above fail.
bool is_alphanumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A function-local static is built on its first call, so the map exists before any lookup,
// whatever the order of static initialisation.
std::map<ManifestVersion, ManifestModel>& registry() {
  static std::map<ManifestVersion, ManifestModel> models;
  return models;
}

// Lets concurrent first lookups fill the registry exactly once.
std::once_flag registered;

}  // namespace

std::string_view to_string(ManifestVersion version) {
  switch (version) {
    case ManifestVersion::UNDEFINED:
      return "UNDEFINED";
    case ManifestVersion::v2023_03_03:
      return "2023-03-03";
  }
  // Reached only for values outside the enumerators.
  return "UNDEFINED";
}

// A linear scan that compares the text with each version's to_string: "2023-03-03" gives
// v2023_03_03, and unknown text gives nullopt.
std::optional<ManifestVersion> manifest_version_from_string(std::string_view text) {
  for (auto version : ALL_MANIFEST_VERSIONS)
    if (to_string(version) == text) return version;
  return std::nullopt;
}

// Decodes the UTF-8 path by hand and re-encodes it as UTF-16, so that comparing the resulting
// strings orders paths by code unit.
std::u16string canonical_path_comparator(const ManifestPath& entry) {
  std::u16string units;
  units.reserve(entry.path.size());
  const auto& text = entry.path;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // and anything else gives 4. For "é" (C3 A9) the lead 0xC3 shifted right by 5 is 6, so the
    // length is 2 and cp starts at 0x03; adding 0xA9 & 0x3F gives 0xE9.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
    // The i + k bound stops a sequence cut off at the end of the text from reading past it; the
    // missing low bits are simply left out.
    for (int k = 1; k < length && i + static_cast<std::size_t>(k) < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    // Advances by the full length even for a cut-off sequence; the loop condition then ends the
    // scan.
    i += static_cast<std::size_t>(length);
    // Code points above the BMP become surrogate pairs. For U+1F600, cp becomes 0xF600, the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

const std::vector<HashAlgorithm>& AssetManifest::SUPPORTED_HASH_ALGS() {
  // XXH128 is the only algorithm accepted; the constructors and decode check against this list.
  static const std::vector<HashAlgorithm> algorithms = {HashAlgorithm::XXH128};
  return algorithms;
}

AssetManifest::AssetManifest(HashAlgorithm hash_alg, std::vector<ManifestPath> paths_,
                             std::int64_t total_size)
    : paths(std::move(paths_)), totalSize(total_size) {
  const auto& supported = SUPPORTED_HASH_ALGS();
  // An algorithm outside the list raises ManifestDecodeValidationError before any field is set
  // from it.
  if (std::find(supported.begin(), supported.end(), hash_alg) == supported.end())
    unsupported_algorithm(to_string(hash_alg));
  hashAlg = hash_alg;
  // Every manifest built here is of version 2023-03-03, replacing the base class's UNDEFINED.
  manifestVersion = ManifestVersion::v2023_03_03;
}

AssetManifest::AssetManifest(std::string_view hash_alg, std::vector<ManifestPath> paths_,
                             std::int64_t total_size)
    : AssetManifest(
          [&] {
            // The name is converted before delegating, so an unknown name is reported as the
            // caller gave it.
            auto algorithm = hash_algorithm_from_string(hash_alg);
            if (!algorithm) unsupported_algorithm(hash_alg);
            return *algorithm;
          }(),
          std::move(paths_), total_size) {}

namespace {

// Sizes and times are 64-bit signed integers; a value beyond that range is refused rather than
// read as another number.
std::int64_t integer_member(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  if (auto exact = exact_int64(value)) return *exact;
  throw ManifestDecodeValidationError(fmt::format(
      "The value {} of \"{}\" is not an integer in the 64-bit signed range", shown(value), key));
}

}  // namespace

AssetManifest AssetManifest::decode(const nlohmann::json& manifest_data) {
  const auto& hash_alg = manifest_data.at("hashAlg");
  // A non-string hashAlg becomes nullopt, so the error shows its JSON form.
  auto algorithm =
      hash_alg.is_string() ? hash_algorithm_from_string(hash_alg.get<std::string>()) : std::nullopt;
  if (!algorithm) unsupported_algorithm(shown(hash_alg));
  std::vector<ManifestPath> paths;
  const auto& entries = manifest_data.at("paths");
  paths.reserve(entries.size());
  for (const auto& entry : entries) {
    // Entries keep the document's order; sorting happens only in encode.
    paths.push_back(ManifestPath{entry.at("path").get<std::string>(),
                                 entry.at("hash").get<std::string>(), integer_member(entry, "size"),
                                 integer_member(entry, "mtime")});
  }
  // totalSize is taken as stored and is not summed from the entries.
  return AssetManifest(*algorithm, std::move(paths), integer_member(manifest_data, "totalSize"));
}

AssetManifest AssetManifest::from_entries(
    const std::vector<std::tuple<std::string, std::string, std::int64_t>>& entries,
    const std::string& metadata_hash, std::int64_t metadata_size, std::int64_t mtime) {
  std::vector<ManifestPath> paths;
  // One extra slot for the metadata document's entry.
  paths.reserve(entries.size() + 1);
  std::int64_t total = 0;
  for (const auto& [path, hash, size] : entries) {
    paths.push_back(ManifestPath{path, hash, size, mtime});
    // For entries of 10 and 20 bytes and metadata of 5 bytes, totalSize is 35.
    total += size;
  }
  // The metadata entry goes last here; encode later sorts it into place among the others.
  paths.push_back(
      ManifestPath{std::string(METADATA_SENTINEL), metadata_hash, metadata_size, mtime});
  return AssetManifest(HashAlgorithm::XXH128, std::move(paths), total + metadata_size);
}

std::string AssetManifest::encode() {
  // Keys are computed once per entry, not once per comparison.
  std::vector<std::pair<std::u16string, std::size_t>> keys;
  keys.reserve(paths.size());
  // Each key is paired with its entry's index, so the entries can be reordered once the keys are
  // sorted.
  for (std::size_t i = 0; i < paths.size(); ++i)
    keys.emplace_back(canonical_path_comparator(paths[i]), i);
  // A stable sort keeps entries with equal paths in their original order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ManifestPath> sorted;
  sorted.reserve(paths.size());
  // Each index appears exactly once, so each entry is moved out exactly once.
  for (const auto& key : keys) sorted.push_back(std::move(paths[key.second]));
  paths = std::move(sorted);
  return manifest_to_canonical_json_string(*this);
}

std::string manifest_to_canonical_json_string(const AssetManifest& manifest) {
  // Written directly in key order: the members are fixed and already sorted.
  std::string out = "{\"hashAlg\":";
  // The algorithm and version are written by name; integers are written bare through
  // std::to_string.
  append_json_string(out, to_string(manifest.hashAlg));
  out += ",\"manifestVersion\":";
  append_json_string(out, to_string(manifest.manifestVersion));
  out += ",\"paths\":[";
  bool first = true;
  for (const auto& entry : manifest.paths) {
    if (!first) out += ',';
    first = false;
    out += "{\"hash\":";
    append_json_string(out, entry.hash);
    out += ",\"mtime\":";
    out += std::to_string(entry.mtime);
    out += ",\"path\":";
    append_json_string(out, entry.path);
    out += ",\"size\":";
    out += std::to_string(entry.size);
    out += '}';
  }
  out += "],\"totalSize\":";
  out += std::to_string(manifest.totalSize);
  out += '}';
  return out;
}

void ManifestModelRegistry::register_models() {
  std::call_once(registered, [] {
    // Only 2023-03-03 gets a model, so looking up UNDEFINED raises the runtime_error.
    registry()[ManifestVersion::v2023_03_03] =
        ManifestModel{ManifestVersion::v2023_03_03, &AssetManifest::decode};
  });
}

const ManifestModel& ManifestModelRegistry::get_manifest_model(ManifestVersion version) {
  // Runs on every lookup; call_once makes every call after the first do nothing.
  register_models();
  auto it = registry().find(version);
  if (it == registry().end())
    throw std::runtime_error(
        fmt::format("No model for asset manifest version: {}", to_string(version)));
  return it->second;
}

std::pair<bool, std::optional<std::string>> validate_manifest(const nlohmann::json& document,
                                                              ManifestVersion version) {
  // The schema is chosen by the version's text, here "2023-03-03".
  return validate_against_schema(document, to_string(version));
}

AssetManifest decode_manifest(std::string_view text) {
  auto document = parse_document_text<nlohmann::json>(text, "Manifest");
  // A document that is not an object, or has no version, is refused before any version lookup.
  if (!document.is_object() || !document.contains("manifestVersion"))
    throw ManifestDecodeValidationError(
        "Manifest is missing the required \"manifestVersion\" field");
  const auto& declared = document["manifestVersion"];
  // A version that is not a string becomes nullopt and is reported as unknown, shown in its JSON
  // form.
  auto version = declared.is_string() ? manifest_version_from_string(declared.get<std::string>())
                                      : std::nullopt;
  // UNDEFINED names the base model, never a document format.
  if (!version || *version == ManifestVersion::UNDEFINED) {
    // Built from ALL_MANIFEST_VERSIONS without UNDEFINED, so the message currently lists only
    // 2023-03-03.
    std::string supported;
    for (auto candidate : ALL_MANIFEST_VERSIONS)
      if (candidate != ManifestVersion::UNDEFINED)
        supported += (supported.empty() ? "" : ", ") + std::string(to_string(candidate));
    throw ManifestDecodeValidationError(
        fmt::format("Unknown manifest version: {} (Currently supported Manifest versions: {})",
                    shown(declared), supported));
  }
  // Schema validation comes before decode, whose at() calls rely on the required members being
  // present.
  auto [valid, reason] = validate_manifest(document, *version);
  if (!valid) throw ManifestDecodeValidationError(*reason);

  AssetManifest manifest = ManifestModelRegistry::get_manifest_model(*version).decode(document);
  for (const auto& entry : manifest.paths) {
    if (!is_alphanumeric(entry.hash))
      throw ManifestDecodeValidationError(
          fmt::format("The hash {} for path {} is not alphanumeric", entry.hash, entry.path));
  }
  // Two entries for one path leave no single content for that file: a download would write one
  // and drop the other without a word, so the manifest is refused as a whole.
  std::set<std::string_view> seen;
  // The string_views point into manifest.paths, which stays unchanged until the manifest is
  // returned after the loop.
  for (const auto& entry : manifest.paths) {
    if (!seen.insert(entry.path).second)
      throw ManifestDecodeValidationError(
          fmt::format("The path {} is listed more than once in the manifest", entry.path));
  }
  return manifest;
}

}  // namespace veldra::job_attachments
