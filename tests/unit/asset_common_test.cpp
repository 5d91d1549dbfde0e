/*
 * Checks the asset helper API using fakes passed in as callbacks, so no network or real clock is
 * involved. The areas covered are object keys and metadata hashes taken from manifests, file
 * typing and path sanitising, presigned URLs with their on-disk cache, version history, metadata
 * comparison, the consistency wait loop, the working metadata file and download-plan filtering. A
 * store-for-session callback, a session builder, read functions and a sleep function take the
 * place of real services. The presign fixture gives each test its own temporary cache directory
 * and a fresh counting store, so cache hits and call counts never carry over between tests.
 */
#include "client/api/asset_common.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "client/exceptions.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace api = veldra::client::api;
namespace ja = veldra::job_attachments;
using api::Json;
using veldra::testing::read_text;
using veldra::testing::TempDir;
using veldra::testing::write_text;

// Each entry gets the hash "h-" plus its path, size 1 and mtime 1, and totalSize is the entry
// count. For example, "a.txt" gets hash "h-a.txt", so a test can see which entry a helper picked
// from the hash it returns.
ja::AssetManifest manifest_of(std::vector<std::string> paths) {
  std::vector<ja::ManifestPath> entries;
  for (auto& path : paths) entries.push_back({path, "h-" + path, 1, 1});
  return ja::AssetManifest(ja::HashAlgorithm::XXH128, entries,
                           static_cast<std::int64_t>(paths.size()));
}

TEST(AssetKeys, KeysHashesAndPathIds) {
  // The data key is the root prefix, then "/Data/", then the hash, then the ".xxh128" suffix.
  EXPECT_EQ(api::get_data_object_key("abc", "projects/p1"), "projects/p1/Data/abc.xxh128");
  auto manifest = manifest_of({"a.txt", "sub/.veldra_mgmt_asset_metadata.json"});
  // The metadata hash comes from the one entry whose file name is the metadata file, even inside a
  // subdirectory, and not from the first entry.
  EXPECT_EQ(api::get_metadata_hash(manifest), "h-sub/.veldra_mgmt_asset_metadata.json");
  // The metadata key joins the two helpers above: root "r", "/Data/", the metadata entry's hash
  // and the suffix.
  EXPECT_EQ(api::get_metadata_object_key(manifest, "r"),
            "r/Data/h-sub/.veldra_mgmt_asset_metadata.json.xxh128");

  auto two =
      manifest_of({".veldra_mgmt_asset_metadata.json", "d/.veldra_mgmt_asset_metadata.json"});
  // A metadata file at the root and another in a subdirectory must be refused. The message lists
  // every matching path, in manifest order, as a bracketed list of quoted strings.
  try {
    api::get_metadata_hash(two);
    FAIL() << "two metadata files were accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Expected exactly one metadata file in the manifest ['.veldra_mgmt_asset_metadata."
                 "json', 'd/.veldra_mgmt_asset_metadata.json']");
  }
  // A manifest with no metadata entry is refused as well.
  EXPECT_THROW(api::get_metadata_hash(manifest_of({"a.txt"})), std::runtime_error);

  // XXH128 of "asset-1-dir/a.txt", from the reference tool (xxhsum -H2).
  EXPECT_EQ(api::get_path_id("dir/a.txt", "asset-1"), "path-168ac1ef488564f974cd7f67108c14e1");
}

TEST(AssetKeys, FileTypingAndSanitising) {
  struct Case {
    const char* path;
    const char* type;
    bool image;
    std::optional<std::string> self_preview;
  };
  // The type is everything after the last dot of the whole path, in lower case. A dot in a
  // directory name gives "b/readme", a double extension gives only "gz", and a path with no dot
  // gives "". PNG is an image but not a self-preview; glTF and GLB preview themselves under their
  // own lowercased type.
  for (const Case& c :
       {Case{"a.b/readme", "b/readme", false, std::nullopt},
        Case{"archive.tar.gz", "gz", false, std::nullopt}, Case{"noext", "", false, std::nullopt},
        Case{"X.PNG", "png", true, {}}, Case{"m.GLTF", "gltf", false, "gltf"},
        Case{"m.glb", "glb", false, "glb"}}) {
    EXPECT_EQ(api::get_file_type(c.path), c.type) << c.path;
    EXPECT_EQ(api::is_image_file(c.path), c.image) << c.path;
    EXPECT_EQ(api::is_self_preview_file(c.path), c.self_preview) << c.path;
  }
  // Each of the characters / : * ? becomes one underscore, so the length is kept: "a/b:c*?" has 7
  // characters before and after.
  EXPECT_EQ(api::sanitize_for_filepath("a/b:c*?"), "a_b_c__");
  // Backslash, double quote, angle brackets and pipe are replaced one for one as well.
  EXPECT_EQ(api::sanitize_for_filepath("\\\"<>|ok"), "_____ok");
}

// An object store that knows a set of keys and counts what it is asked.
class CountingStore : public ja::ObjectStore {
 public:
  // The keys that head reports as present; any other key gives a not-found error.
  std::set<std::string> keys;
  // The numbers of head and presign calls, which the tests use to tell cache hits from real store
  // calls.
  std::atomic<int> heads{0}, presigns{0};
  // When set, every head call fails with ACCESS_DENIED before the key is looked up. This checks
  // that errors other than not-found reach the caller.
  bool fail_other = false;

  // A missing key throws NOT_FOUND with status 404, which get_presigned_url turns into an empty
  // result instead of an error.
  ja::ObjectInfo head(const std::string& key) override {
    ++heads;
    if (fail_other) throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::ACCESS_DENIED, "denied");
    if (!keys.count(key))
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "missing", "404", 404);
    return {key, 1, "etag", {}};
  }
  // The URL holds the running presign count, so two equal URLs mean no new presign took place. It
  // also holds the expiry in seconds, so a test can read the lifetime that was asked for.
  std::string presign_get(const std::string& key, std::chrono::seconds expires) override {
    ++presigns;
    return "https://store/" + key + "?n=" + std::to_string(presigns) +
           "&expires=" + std::to_string(expires.count());
  }
  // The write, multipart, list and get calls are never used by these tests and return empty
  // values.
  std::string put(const std::string&, std::string_view, const ja::PutOptions&) override {
    return {};
  }
  std::string put_file(const std::string&, const ja::FileSlice&, const ja::PutOptions&) override {
    return {};
  }
  std::string create_multipart(const std::string&) override { return {}; }
  std::string upload_part(const std::string&, const std::string&, int, const ja::FileSlice&,
                          const ja::TransferOptions&) override {
    return {};
  }
  std::string complete_multipart(const std::string&, const std::string&,
                                 const std::vector<ja::CompletedPart>&, bool) override {
    return {};
  }
  void abort_multipart(const std::string&, const std::string&) override {}
  ja::ListPage list(const std::string&, int, const std::optional<std::string>&) override {
    return {};
  }
  std::string get(const std::string&, const std::optional<ja::ByteRange>&) override { return {}; }
};

struct PresignFixture : ::testing::Test {
  TempDir cache;
  // A fresh store for each test, so the counters start at zero.
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::string cache_dir() const { return cache.path().string(); }
  // The callback ignores both of its arguments and always returns this fixture's store. It
  // captures this, so it must not be used after the fixture is gone.
  api::StoreForSession stores() {
    return [this](const auto&, const std::string&) { return store; };
  }
};

TEST_F(PresignFixture, CachesForThreeMinutesAndAnswersNothingForMissingObjects) {
  store->keys = {"k1"};
  auto first = api::get_presigned_url("b", "k1", nullptr, std::nullopt, {}, cache_dir(), stores());
  // The second identical call is served from the cache: head and presign each stay at one call.
  auto second = api::get_presigned_url("b", "k1", nullptr, std::nullopt, {}, cache_dir(), stores());
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // The URL is asked for with a 3600-second lifetime, even though the cache reuses it for only
  // three minutes.
  EXPECT_NE(first->find("expires=3600"), std::string::npos);
  EXPECT_EQ(store->heads, 1);
  EXPECT_EQ(store->presigns, 1);

  // An entry older than 3 minutes is generated again.
  ja::ScopedCache<ja::CaskPresignedURLCache>(cache.path())
      ->put_entry({"b/k1", "https://old", std::to_string(api::get_time() - 181)});
  // The entry written just above uses the key "b/k1" (bucket, slash, key) and a time 181 seconds
  // old, one second past the three-minute window. So this call checks the object again and
  // presigns anew: presigns goes from 1 to 2.
  auto renewed =
      api::get_presigned_url("b", "k1", nullptr, std::nullopt, {}, cache_dir(), stores());
  EXPECT_NE(renewed, "https://old");
  EXPECT_EQ(store->presigns, 2);

  // A missing object gives no URL and is not cached.
  EXPECT_FALSE(
      api::get_presigned_url("b", "gone", nullptr, std::nullopt, {}, cache_dir(), stores()));
  EXPECT_FALSE(
      api::get_presigned_url("b", "gone", nullptr, std::nullopt, {}, cache_dir(), stores()));
  // Four heads: one for the first k1 call, one for the renewal and one for each "gone" call. A
  // missing result is not cached, so each repeat asks the store again.
  EXPECT_EQ(store->heads, 4);

  // With access denied, the head for k2 throws, and the error reaches the caller instead of being
  // read as a missing object.
  store->fail_other = true;
  EXPECT_THROW(api::get_presigned_url("b", "k2", nullptr, std::nullopt, {}, cache_dir(), stores()),
               ja::ObjectStoreError);
}

TEST_F(PresignFixture, SessionBuilderIsUsedOnlyWithAHash) {
  store->keys = {"k1", "k2"};
  std::vector<std::string> built;
  // The builder records every hash it is called with. It returns an empty session, which the
  // stores callback ignores anyway.
  api::SessionBuilder builder = [&](const std::string& hash) {
    built.push_back(hash);
    return std::shared_ptr<vireo::Session>();
  };
  api::get_presigned_url("b", "k1", nullptr, std::string("h1"), builder, cache_dir(), stores());
  api::get_presigned_url("b", "k2", nullptr, std::nullopt, builder, cache_dir(), stores());
  // Only the call that passed hash "h1" used the builder; the call with nullopt did not call it.
  EXPECT_EQ(built, std::vector<std::string>{"h1"});
}

TEST_F(PresignFixture, PreviewFieldsFollowTheFirstRuleThatApplies) {
  // The store knows the data keys under root "r" for each of these hashes, so each one can be
  // presigned.
  for (const char* hash : {"img", "model", "text", "prev"})
    store->keys.insert(api::get_data_object_key(hash, "r"));
  // Builds a manifest entry from path and hash, with size 1 and mtime 1, and asks for its preview
  // fields in bucket "b" under root "r".
  auto fields = [&](const std::string& path, const std::string& hash,
                    const std::optional<ja::FileMetadata>& metadata = std::nullopt) {
    return api::generate_preview_fields({path, hash, 1, 1}, metadata, nullptr, "b", "r", nullptr,
                                        cache_dir(), stores());
  };
  // A PNG with no metadata is previewed from its own data object and reports the type "jpg".
  auto png = fields("a.png", "img");
  EXPECT_EQ(png.type, "jpg");
  EXPECT_NE(png.url->find("r/Data/img.xxh128"), std::string::npos);
  EXPECT_EQ(fields("m.gltf", "model").type, "gltf");
  // A text file is neither an image nor a self-preview file, so both fields stay empty.
  auto text = fields("notes.txt", "text");
  EXPECT_FALSE(text.url);
  EXPECT_FALSE(text.type);

  ja::FileMetadata with_preview;
  // The first preview has no hash and is skipped. The second supplies both hash and type, and it
  // wins over the PNG's own image preview.
  with_preview.previews = std::vector<ja::FilePreview>{{std::nullopt, "x"}, {"prev", "webp"}};
  auto generated = fields("a.png", "img", with_preview);
  EXPECT_EQ(generated.type, "webp");
  EXPECT_NE(generated.url->find("r/Data/prev.xxh128"), std::string::npos);
}

TEST(AssetHistory, FileVersionsListContentThenAttributeChanges) {
  Json versions = Json::parse(R"([
    {"versionId": "v1", "createdAt": 1, "createdBy": "u", "files": {"added": ["a"], "modified": [], "removed": []}},
    {"versionId": "v2", "createdAt": 2, "createdBy": "u", "files": {"added": [], "modified": ["a"]},
     "metadata": {"modified": ["a"], "added": ["a", "b"]}},
    {"versionId": "v3", "createdAt": 3, "createdBy": "u", "files": {"removed": ["a"]}},
    {"versionId": "v4", "createdAt": 4, "createdBy": "u"}
  ])");
  // The result has one entry for each content action that names "a", then one for each metadata
  // action, in version order. Here v3's removal gives no entry, and v4, which has no files or
  // metadata members, gives none either.
  Json got = api::get_file_versions(versions, "a");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : got) pairs.emplace_back(entry["versionId"], entry["action"]);
  // The metadata actions of v2 come out modified before added, even though its "metadata" object
  // lists "added" second.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"v1", "added"},
                                                                     {"v2", "modified"},
                                                                     {"v2", "metadata-modified"},
                                                                     {"v2", "metadata-added"}}));
  // Each entry carries the createdAt of the version it came from.
  EXPECT_EQ(got[0]["createdAt"], 1);
  EXPECT_TRUE(api::get_file_versions(Json::array(), "a").empty());
  // A null document gives an empty result, the same as an empty array.
  EXPECT_TRUE(api::get_file_versions(Json(), "a").empty());
}

TEST(AssetMetadataComparison, DictsAndFileMetadata) {
  auto changes =
      api::compare_dicts(Json{{"a", 1}, {"b", 2}, {"c", 3}}, Json{{"b", 2}, {"c", 4}, {"d", 5}});
  // Keys only in the second object are added, keys only in the first are deleted, and keys in both
  // with different values are modified. The unchanged "b" is in none of the lists.
  EXPECT_EQ(changes.added, std::vector<std::string>{"d"});
  EXPECT_EQ(changes.deleted, std::vector<std::string>{"a"});
  EXPECT_EQ(changes.modified, std::vector<std::string>{"c"});
  // A null first argument counts as an empty object, so every key of the second is added.
  EXPECT_EQ(api::compare_dicts(Json(), Json{{"x", 1}}).added, std::vector<std::string>{"x"});

  auto attribute = [](const char* name, const char* value) {
    return ja::Attribute(name, ja::AttributeSource::USER, ja::AttributeType::STRING, value);
  };
  ja::AssetMetadata none, one, same, other;
  // "none" has no file-metadata map at all, which is different from an empty map.
  none.fileMetadata.reset();
  one.fileMetadata = ja::FileMetadataMap{};
  (*one.fileMetadata)["f"] = ja::FileMetadata{};
  (*one.fileMetadata)["f"]->metadataAttributes = std::vector{attribute("k", "v")};
  // "same" differs from "one" only in addedAt, which the comparison does not look at; only the
  // attributes are compared.
  same = one;
  (*same.fileMetadata)["f"]->addedAt = 7;  // not an attribute
  // "other" differs from "one" only in the value of the attribute "k".
  other = one;
  (*other.fileMetadata)["f"]->metadataAttributes = std::vector{attribute("k", "w")};
  ja::AssetMetadata none2 = none;

  // When both assets lack the map, the file counts as equal.
  EXPECT_TRUE(api::file_metadata_is_equal("f", none, none2));
  EXPECT_TRUE(api::file_metadata_is_equal("g", one, other));  // neither has the file
  EXPECT_TRUE(api::file_metadata_is_equal("f", one, same));
  EXPECT_FALSE(api::file_metadata_is_equal("f", one, other));
  // A file present in one asset and absent from a map-less other is not equal.
  EXPECT_FALSE(api::file_metadata_is_equal("f", one, none));
}

TEST(AssetConsistency, WaitsAtAFixedPaceAndReportsTheLastValue) {
  api::ConsistencyPace pace;  // 400 re-reads, 300 ms apart
  int reads = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // The injected sleep records each pause instead of waiting, so the test runs at once.
  auto sleep = [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); };

  // Never consistent: 401 reads, 400 sleeps of 0.3 s, the exact failure.
  try {
    api::wait_for_consistency(
        [&] {
          ++reads;
          return Json{{"manifestObjectKey", "old"}};
        },
        "asset-1", "new", false, pace, sleep);
    FAIL() << "an inconsistent asset was accepted";
  } catch (const veldra::client::VeldraMgmtOperationError& error) {
    // The message names the asset id, the expected manifest key and the last manifestObjectKey
    // that was read.
    EXPECT_STREQ(error.what(),
                 "Operation on asset asset-1 did not complete successfully, check control plane "
                 "logs. Manifest new expected, last obtained value was old");
  }
  EXPECT_EQ(reads, 401);
  ASSERT_EQ(sleeps.size(), 400u);
  EXPECT_EQ(sleeps.front(), std::chrono::milliseconds(300));

  // Consistent at the third read.
  reads = 0;
  sleeps.clear();
  // Reads 1 and 2 lack the key and read 3 matches. That makes 3 reads and 2 sleeps, with no sleep
  // after the successful read.
  api::wait_for_consistency(
      [&] {
        return ++reads < 3 ? Json::object() : Json{{"manifestObjectKey", "new"}};
      },
      "a", "new", false, pace, sleep);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(sleeps.size(), 2u);

  // Delete mode ends at the first read that finds no asset; an absent asset reads as None.
  reads = 0;
  sleeps.clear();
  api::wait_for_consistency(
      [&] {
        return ++reads < 2 ? Json{{"assetId", "a"}} : Json::object();
      },
      "a", "", true, pace, sleep);
  // The expected key "" plays no part in delete mode; the second read, an empty object, ends the
  // wait.
  EXPECT_EQ(reads, 2);
  try {
    // A pace of two re-reads with a default-built pause. Every read is an empty object, so no
    // manifest key is ever seen and the message reports "None".
    api::wait_for_consistency([] { return Json::object(); }, "a", "k", false, {2, {}}, sleep);
    FAIL();
  } catch (const veldra::client::VeldraMgmtOperationError& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("last obtained value was None"));
  }
}

// A version registered from a base: the wait ends at once when the registration can no longer
// take effect, and accepts the version once recorded even under a later one.
TEST(AssetConsistency, AVersionBuiltFromABaseStopsWaitingOnceAnotherTookItsPlace) {
  // The base version's id, its manifest key, and the command named in the error so the user can
  // run it again.
  const api::VersionBase base{"a-version-1", "m/base", "veldra-mgmt asset update"};
  const Json base_version = {{"versionId", "a-version-1"}, {"manifestObjectKey", "m/base"}};
  const Json mine = {{"versionId", "a-version-2"}, {"manifestObjectKey", "m/mine"}};
  const Json theirs = {{"versionId", "a-version-2"}, {"manifestObjectKey", "m/theirs"}};
  struct Case {
    const char* name;
    Json record;
    bool replaced;  // else consistent at the first read
  };
  // The first two records are "replaced": one has another key pending on the base, the other has a
  // different key current under the same next version id. The last two are accepted because the
  // expected key is current or already recorded in "versions".
  const std::vector<Case> cases = {
      {"another registration is pending",
       {{"manifestObjectKey", "m/base"},
        {"pendingManifestObjectKey", "m/theirs"},
        {"versions", {base_version}}},
       true},
      {"another version is current",
       {{"manifestObjectKey", "m/theirs"}, {"versions", {base_version, theirs}}},
       true},
      {"mine is current",
       {{"manifestObjectKey", "m/mine"}, {"versions", {base_version, mine}}},
       false},
      {"mine is recorded, a later one current",
       {{"manifestObjectKey", "m/later"},
        {"versions",
         {base_version, mine, {{"versionId", "a-version-3"}, {"manifestObjectKey", "m/later"}}}}},
       false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto read = [&] {
      ++reads;
      return c.record;
    };
    try {
      // A pace of five re-reads with a no-op sleep. The read returns the same record each time, so
      // any decision must come from the first read.
      api::wait_for_consistency(
          read, "a", "m/mine", false, {5, {}}, [](std::chrono::milliseconds) {}, base);
      EXPECT_FALSE(c.replaced) << c.name;
    } catch (const veldra::client::AssetChangedError& error) {
      EXPECT_TRUE(c.replaced) << c.name << ": " << error.what();
      EXPECT_NE(std::string(error.what())
                    .find("Asset a changed since it was read: this change was "
                          "built from version a-version-1"),
                std::string::npos)
          << error.what();
      // The error repeats the command taken from the base, so the user knows what to rerun.
      EXPECT_NE(std::string(error.what()).find("run 'veldra-mgmt asset update' again"),
                std::string::npos);
    }
    // Every case decides at the first read, either accepting the change or throwing
    // AssetChangedError, with no retries.
    EXPECT_EQ(reads, 1) << c.name;
  }

  // Still pending, or the base still current with nothing pending (a slower service): it waits.
  int reads = 0;
  const Json waiting = {{"manifestObjectKey", "m/base"},
                        {"pendingManifestObjectKey", "m/mine"},
                        {"versions", {base_version}}};
  try {
    api::wait_for_consistency(
        [&] {
          ++reads;
          // Reads 1 and 2 show the expected key still pending on the base. From read 3 on, the
          // base is current with nothing pending and no versions list. Neither state counts as
          // replaced, so the loop keeps waiting.
          return reads < 3 ? waiting : Json{{"manifestObjectKey", "m/base"}};
        },
        "a", "m/mine", false, {4, {}}, [](std::chrono::milliseconds) {}, base);
    FAIL() << "an unrecorded version was accepted";
  } catch (const veldra::client::AssetChangedError& error) {
    FAIL() << "a pending registration was taken as replaced: " << error.what();
  } catch (const veldra::client::VeldraMgmtOperationError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Operation on asset a did not complete"));
  }
  // A pace of four re-reads gives five reads, the same as 401 reads for the default pace of 400,
  // and then an operation error.
  EXPECT_EQ(reads, 5);
}

TEST(WorkingMetadataFile, CreatedEmptyAndRefusedWhenTaken) {
  TempDir root;
  // The file name is the sanitised asset name plus ".json". The file is created empty and holds
  // default metadata.
  auto made = api::get_metadata_object("My:Asset", root.path().string());
  EXPECT_EQ(made.path, (root.path() / "My_Asset.json").string());
  EXPECT_TRUE(made.created);
  EXPECT_EQ(read_text(made.path), "");
  EXPECT_EQ(made.metadata.description, "A new asset");
  EXPECT_EQ(made.metadata.metadataVersion, ja::MetadataVersion::v2024_06_18);

  try {
    // A second call with the same name finds the file already there. The message quotes the name
    // as given, colon included, in both places.
    api::get_metadata_object("My:Asset", root.path().string());
    FAIL() << "an existing file was reused";
  } catch (const ja::MisconfiguredInputsError& error) {
    EXPECT_STREQ(
        error.what(),
        "Asset name 'My:Asset' conflicts with existing file 'My:Asset.json'. Please choose "
        "a different asset name or rename the existing file.");
  }
  EXPECT_EQ(read_text(made.path), "");  // the clash leaves the file alone

  // Text that does not validate fails and leaves no file behind.
  EXPECT_ANY_THROW(api::get_metadata_object("Bad", root.path().string(), std::nullopt,
                                            std::string(R"({"metadataVersion": "1999-01-01"})")));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Bad.json"));
}

TEST(WorkingMetadataFile, GivenFileIsReadAndUpdatesMergeOnlyTheAllowedMembers) {
  TempDir root;
  write_text(root.path() / "meta.json",
             R"({"metadataVersion": "2024-06-18", "description": "from file"})");
  // When an explicit file is given it is read, and created stays false.
  auto from_file =
      api::get_metadata_object("n", root.path().string(), (root.path() / "meta.json").string());
  EXPECT_FALSE(from_file.created);
  EXPECT_EQ(from_file.metadata.description, "from file");

  ja::AssetMetadata existing;
  existing.description = "old";
  existing.assetName = "kept";
  existing.fileMetadata = ja::FileMetadataMap{{"a.txt", ja::FileMetadata{}}};
  (*existing.fileMetadata)["a.txt"]->addedAt = 5;
  // The update text sets the description and the top-level attributes but not assetName. File
  // entries are merged only for files already in the existing metadata: "a.txt" gets the new
  // attributes and keeps addedAt 5, while "unknown.txt" is dropped.
  auto merged = api::get_metadata_object(
      "upd", root.path().string(), std::nullopt,
      std::string(R"({"metadataVersion": "2024-06-18", "description": "new", "assetName": "ignored",
        "metadataAttributes": [{"name": "k", "source": "user", "type": "string", "value": "v"}],
        "fileMetadata": {
          "a.txt": {"metadataAttributes": [{"name": "f", "source": "user", "type": "string", "value": "1"}]},
          "unknown.txt": {"metadataAttributes": []}}})"),
      existing);
  EXPECT_EQ(merged.metadata.description, "new");
  EXPECT_EQ(merged.metadata.assetName, "kept");
  ASSERT_EQ(merged.metadata.metadataAttributes.size(), 1u);
  const auto& file = *merged.metadata.fileMetadata->at("a.txt");
  EXPECT_EQ(file.addedAt, 5);
  ASSERT_TRUE(file.metadataAttributes);
  EXPECT_EQ(file.metadataAttributes->at(0).name, "f");
  EXPECT_FALSE(merged.metadata.fileMetadata->count("unknown.txt"));
}

TEST(DownloadPlan, InternalFilesStayOnlyWhenNamed) {
  // Puts every file under XXH128 with hash "h" and mtime 1, and adds up the group's total bytes.
  auto group_of = [](std::vector<std::pair<std::string, std::int64_t>> files) {
    ja::ManifestPathGroup group;
    for (auto& [path, size] : files) {
      group.files_by_hash_alg[ja::HashAlgorithm::XXH128].push_back({path, "h", size, 1});
      group.total_bytes += size;
    }
    return group;
  };
  std::map<std::string, ja::ManifestPathGroup> plan{
      {"/r1",
       group_of(
           {{"a.txt", 10}, {".veldra_mgmt_asset_metadata.json", 3}, {"d/.veldra_mgmt_x/y", 4}})},
      {"/r2", group_of({{".veldra_mgmt_asset_thumbnail.jpg", 7}})}};
  // The root metadata file and the thumbnail are removed. "d/.veldra_mgmt_x/y" stays because it
  // lies under the listed "d/". Totals are recomputed: 10 + 4 = 14 for "/r1", and 0 for the now
  // empty "/r2".
  api::filter_internal_files(plan, {"d/"});
  EXPECT_EQ(plan["/r1"].get_all_paths(), (std::vector<std::string>{"a.txt", "d/.veldra_mgmt_x/y"}));
  EXPECT_EQ(plan["/r1"].total_bytes, 14);
  EXPECT_TRUE(plan["/r2"].get_all_paths().empty());
  EXPECT_EQ(plan["/r2"].total_bytes, 0);
}

}  // namespace
