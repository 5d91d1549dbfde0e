// The pure parts of the asset read operations: version ids, search bodies and the per-file
// entries of a listing built from documents already read (no service, no object store).
#include "client/api/asset_queries.hpp"

#include <gtest/gtest.h>

#include "client/exceptions.hpp"
#include "common/json_text.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Same contract as the metadata tests' helper: the thrown message, or an empty string when nothing
// was thrown.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(asset_queries, prior_version_ids) {
  // An empty error means the call must succeed and return prior; otherwise the call must throw
  // VeldraMgmtOperationError with exactly that message.
  struct Case {
    std::string given;
    std::optional<std::string> prior;
    std::string error;
  } cases[] = {
      {"a-version-3", "a-version-2", ""},
      {"asset-12-version-10", "asset-12-version-9", ""},
      {"a-version-1", std::nullopt, ""},
      {"a-version-0", std::nullopt, ""},
      {"aversion3", std::nullopt, "Invalid version string format"},
      {"a-version-x", std::nullopt, "Invalid version number format"},
      {"a-version-", std::nullopt, "Invalid version number format"},
      {"a-version-2.5", std::nullopt, "Invalid version number format"},
  };
  // The prior of -version-N is N-1 compared as a number, so 10 steps to 9, and the asset part may
  // contain hyphens and digits of its own. Versions 1 and 0 have no prior. A missing -version-
  // separator fails on format, and an empty, non-digit or decimal suffix fails on number.
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(get_prior_version_id(c.given), c.prior) << c.given;
    } else {
      EXPECT_EQ(failure_of([&] { get_prior_version_id(c.given); }), c.error) << c.given;
      EXPECT_THROW(get_prior_version_id(c.given), VeldraMgmtOperationError);
    }
  }
}

// Names compare lower-cased by the Unicode simple mapping, then by code point: accented capitals
// sort with their small letters, not by the bytes of their upper-case form.
TEST(asset_queries, assets_sort_by_unicode_lower_cased_name) {
  // Besides the string names, two entries have no usable string name: one lacks assetName and one
  // has a number.
  Json assets = Json::array();
  for (const char* name : {"\xC3\x89"
                           "bc",
                           "\xC3\xA9"
                           "ab",
                           "f", "Beta", "alpha", "\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", "\xD0\x96",
                           "\xD0\xB0", "\xC3\x84", "Z", "\xC4\xB0x", "iy"})
    assets.push_back(Json{{"assetName", name}});
  assets.push_back(Json{{"assetId", "nameless"}});
  assets.push_back(Json{{"assetName", 7}});
  std::vector<std::string> order;
  for (const auto& asset : sorted_by_asset_name(assets))
    order.push_back(asset.contains("assetName") ? to_message_json(asset["assetName"]) : "-");
  // Entries without a string name sort first, the missing name before the number; the ASCII names
  // follow case-insensitively (alpha, Beta, f, ..., Z), and the remaining names sort after Z.
  EXPECT_EQ(order, (std::vector<std::string>{"-", "7", "\"alpha\"", "\"Beta\"", "\"f\"",
                                             "\"\\u0130x\"", "\"iy\"", "\"Z\"", "\"\\u00c4\"",
                                             "\"\\u00e9ab\"", "\"\\u00c9bc\"", "\"\\u03a3\\u03b1\"",
                                             "\"\\u03c3\\u03b1\"", "\"\\u0430\"", "\"\\u0416\""}));
}

TEST(asset_queries, search_patterns_and_bodies) {
  struct Case {
    std::string given, sent;
  } patterns[] = {
      {"Report 2024", "(?i)report\\ 2024"},
      {"a.b", "a.b"},
      {"R&D-Team #1~x", "(?i)r\\&d\\-team\\ \\#1\\~x"},
      {"tab\there\nline", "(?i)tab\\\there\\\nline"},
      {"[Ab]+", "[Ab]+"},
      {"C:\\Dir", "C:\\Dir"},
      {"plain", "(?i)plain"},
  };
  // Text with no regex characters is treated as a literal: it is lower-cased, spaces and
  // punctuation such as &, -, #, ~, tab and newline are backslash-escaped, and (?i) is prefixed.
  // Text containing ., [ ], + or a backslash is sent unchanged, case included.
  for (const auto& c : patterns) EXPECT_EQ(convert_search_pattern(c.given), c.sent) << c.given;

  // Member order is part of the body: compare the texts.
  EXPECT_EQ(to_message_json(search_payload({}, true)),
            R"({"from": 0, "size": 10000, "sort": "sortable.assetName", "sortDescending": false, )"
            R"("logicalOperator": "and"})");
  // With sorting off, sort and sortDescending are left out; a natural-language prompt alone adds
  // no member to the body.
  EXPECT_EQ(to_message_json(search_payload({.natural_language_prompt = "last week"}, false)),
            R"({"from": 0, "size": 10000, "logicalOperator": "and"})");
  // item_offset becomes from, and page_size 0 is sent as 10000. The pattern passes through
  // convert_search_pattern, and each filter triple becomes key, operator and stringValue, in that
  // order.
  SearchOptions full{.pattern = "Scan",
                     .filters = {{"createdBy", "eq", "ann"}, {"fileCount", "gt", "2"}},
                     .logical_operator = "or",
                     .item_offset = 20,
                     .page_size = 0,
                     .sort = "size",
                     .sort_descending = true};
  EXPECT_EQ(to_message_json(search_payload(full, true)),
            R"({"from": 20, "size": 10000, "sort": "size", "sortDescending": true, )"
            R"("logicalOperator": "or", "searchPattern": "(?i)scan", "searchFilters": )"
            R"([{"key": "createdBy", "operator": "eq", "stringValue": "ann"}, )"
            R"({"key": "fileCount", "operator": "gt", "stringValue": "2"}]})");
  // A non-zero page size is sent as given.
  full.page_size = 5;
  EXPECT_EQ(search_payload(full, false)["size"], 5);
  EXPECT_FALSE(search_payload(full, false).contains("sort"));
}

// Builds one manifest entry from its path, hash, size and mtime.
ja::ManifestPath entry(const std::string& path, const std::string& hash, std::int64_t size,
                       std::int64_t mtime) {
  return {path, hash, size, mtime};
}

// The total size is the sum of the entry sizes, and the algorithm is XXH128, which is where the
// .xxh128 suffix on the expected object keys comes from.
ja::AssetManifest manifest(std::vector<ja::ManifestPath> paths) {
  std::int64_t total = 0;
  for (const auto& p : paths) total += p.size;
  return ja::AssetManifest(ja::HashAlgorithm::XXH128, std::move(paths), total);
}

// Version 2 of three: a.txt modified (and changed again in version 3), b/c.png added, old.txt
// removed; the metadata document describes a.txt only.
FullAsset version_two() {
  // h is 32 zeros; each hash below replaces its first two characters, so a key shows at a glance
  // which content it names.
  const std::string h(32, '0');
  FullAsset asset;
  asset.record = Json::parse(R"({
    "assetId": "asset-1", "projectId": "project-1", "caskBucketName": "bucket",
    "caskPrefix": "projects/project-1",
    "versions": [
      {"versionId": "asset-1-version-1", "createdAt": 1, "createdBy": "ann"},
      {"versionId": "asset-1-version-2", "createdAt": 2, "createdBy": "bob"},
      {"versionId": "asset-1-version-3", "createdAt": 3, "createdBy": "ann"}]})");
  const std::string a1 = "a1" + h.substr(2), a2 = "a2" + h.substr(2), a3 = "a3" + h.substr(2),
                    c = "cc" + h.substr(2), m = "ee" + h.substr(2);
  // manifest is the version being listed, latest_manifest the newest and prior_manifest the one
  // before. a.txt differs in hash, size and mtime in all three, while old.txt exists only in the
  // prior.
  asset.manifest = manifest({entry(".veldra_mgmt_asset_metadata.json", m, 9, 5),
                             entry("a.txt", a2, 7, 2000000), entry("b/c.png", c, 3, 3000000)});
  asset.latest_manifest =
      manifest({entry(".veldra_mgmt_asset_metadata.json", m, 9, 5), entry("a.txt", a3, 8, 4000000),
                entry("b/c.png", c, 3, 3000000)});
  asset.prior_manifest = manifest({entry(".veldra_mgmt_asset_metadata.json", m, 9, 5),
                                   entry("a.txt", a1, 6, 1000000), entry("old.txt", h, 1, 1)});

  ja::AssetMetadata metadata;
  ja::FileMetadata a_txt;
  a_txt.addedAt = 10;
  a_txt.updatedAt = 20;
  a_txt.suggestedMetadataAttributes = Json::parse(R"({"colour": {"value": "red"}})");
  a_txt.metadataAttributes = std::vector<ja::Attribute>{
      ja::Attribute("owner", ja::AttributeSource::USER, ja::AttributeType::STRING, Json("ann"))};
  // Longitude is a float and latitude an integer; the listing keeps each number's kind (1.5 and
  // 2).
  a_txt.location = ja::Location{Json(1.5), Json(2), "Quay"};
  metadata.fileMetadata = ja::FileMetadataMap{{"a.txt", a_txt}};
  ja::Event first{.versionId = "asset-1-version-1", .comment = "", .fileChanges = {}};
  first.fileChanges.added = std::vector<std::string>{"a.txt", "old.txt"};
  // The comment holds a quote, a newline and a non-ASCII letter, to check how the comment is
  // escaped when versions are expanded.
  ja::Event second{.versionId = "asset-1-version-2", .comment = "say \"hi\"\nand \xc3\xa9"};
  second.fileChanges.added = std::vector<std::string>{"b/c.png"};
  second.fileChanges.modified = std::vector<std::string>{"a.txt"};
  second.fileChanges.removed = std::vector<std::string>{"old.txt"};
  second.attributeChanges.modified = std::vector<std::string>{"a.txt"};
  metadata.history = std::vector<ja::Event>{first, second};
  // One document serves as the current, latest and prior metadata alike.
  asset.metadata = metadata;
  asset.latest_metadata = metadata;
  asset.prior_metadata = metadata;
  return asset;
}

TEST(asset_queries, versions_expand_with_their_history_events) {
  FullAsset asset = version_two();
  // Each record version takes the history event with the same versionId: fileChanges become files,
  // attributeChanges become metadata, and the comment is added only when it is non-empty.
  expand_versions(asset.record, *asset.metadata);
  const Json& versions = asset.record["versions"];
  EXPECT_FALSE(versions[0].contains("comment"));  // empty comments are left out
  EXPECT_EQ(versions[0]["files"],
            Json::parse(R"({"added": ["a.txt", "old.txt"], "modified": [], "removed": []})"));
  // The comment is stored as already escaped JSON text, so the quotes, the newline and the
  // non-ASCII letter appear as backslash sequences inside the string value.
  EXPECT_EQ(versions[1]["comment"], "say \\\"hi\\\"\\nand \\u00e9");
  EXPECT_EQ(versions[1]["metadata"],
            Json::parse(R"({"added": [], "modified": ["a.txt"], "removed": []})"));
  // Version 3 has no history event, so it keeps exactly its original members.
  EXPECT_EQ(versions[2], Json::parse(R"({"versionId": "asset-1-version-3", "createdAt": 3,
                                          "createdBy": "ann"})"));
}

TEST(asset_queries, listing_entries_follow_the_field_rules) {
  FullAsset asset = version_two();
  expand_versions(asset.record, *asset.metadata);
  const ja::Event& event = asset.metadata->history->at(1);
  // The object key is the cask prefix, then /Data/, then the content hash with the algorithm as
  // suffix; only a.txt has a service status entry.
  const std::string a_key = "projects/project-1/Data/a2" + std::string(30, '0') + ".xxh128";
  const std::map<std::string, Json> service{
      {a_key, Json{{"objectKey", a_key}, {"state", "ANALYZING"}, {"analysisState", "done"}}}};
  // The changes come from the version-2 event, so each file's status is taken from that event's
  // lists.
  ProcessFilesOptions options{.file_changes = event.fileChanges,
                              .attribute_changes = event.attributeChanges,
                              .file_metadata = true,
                              .status_details = &service};
  const Json files = process_files(asset.manifest->paths, asset, options);

  // a.txt takes state and analysisState from the service entry, while b/c.png has none and gets
  // READY and none. latest is true only when the hash matches latest_manifest, and latestMtime and
  // latestSize appear only when it does not. Prior values come from prior_manifest. old.txt is
  // absent from this manifest but removed in the event, so it is appended with zero size and mtime
  // as deleted. The metadata document is skipped.
  const Json expected = Json::parse(R"([
    {"path": "a.txt", "size": 7, "state": "ANALYZING", "analysisState": "done",
     "hasSuggestedMetadata": true, "key": ")" +
                                    a_key + R"(", "mtime": 2000000,
     "addedAt": 10, "updatedAt": 20, "type": "txt",
     "suggestedMetadata": [{"attribute": "colour", "value": {"value": "red"}}],
     "userDefinedMetadata": [{"attribute": "owner", "value": "ann", "source": "user"}],
     "status": "modified", "latest": false, "latestMtime": 4000000, "latestSize": 8,
     "priorMtime": 1000000, "priorSize": 6,
     "location": {"longitude": 1.5, "latitude": 2, "place": "Quay"},
     "versions": [
       {"versionId": "asset-1-version-1", "createdAt": 1, "createdBy": "ann", "action": "added"},
       {"versionId": "asset-1-version-2", "createdAt": 2, "createdBy": "bob", "action": "modified"},
       {"versionId": "asset-1-version-2", "createdAt": 2, "createdBy": "bob",
        "action": "metadata-modified"}]},
    {"path": "b/c.png", "size": 3, "state": "READY", "analysisState": "none",
     "hasSuggestedMetadata": false, "key": "projects/project-1/Data/cc)" +
                                    std::string(30, '0') + R"(.xxh128", "mtime": 3000000,
     "type": "png", "status": "added", "latest": true,
     "versions": [{"versionId": "asset-1-version-2", "createdAt": 2, "createdBy": "bob",
                   "action": "added"}]},
    {"path": "old.txt", "size": 0, "mtime": 0, "status": "deleted"}])");
  // dump(1) prints the whole listing when the values differ.
  EXPECT_EQ(files, expected) << files.dump(1);
  // Key order is part of the output.
  EXPECT_EQ(to_message_json(files), to_message_json(expected));

  // Hidden files only on request; without changes or status details those keys are absent.
  options = {.include_hidden_files = true};
  // With only include_hidden_files set, the metadata document is kept, in its manifest position,
  // ahead of the two ordinary files.
  const Json all = process_files(asset.manifest->paths, asset, options);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["path"], ".veldra_mgmt_asset_metadata.json");
  // all[1] is a.txt; with file_metadata off, even its suggested metadata is left out.
  for (const char* absent : {"state", "key", "status", "suggestedMetadata", "url"})
    EXPECT_FALSE(all[1].contains(absent)) << absent;
}

}  // namespace
}  // namespace veldra::client::api
