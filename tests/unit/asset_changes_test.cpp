/*
 * Tests how asset changes are derived from a root folder, a stored manifest and stored metadata.
 * It covers which candidate paths count as modified, how get_updated_asset_metadata records
 * versions and file and attribute changes, how the manifest write hooks swap internal names around
 * encoding, and how summaries hide internal files. ChangesFixture gives each test a temporary
 * HOME, the telemetry opt-out variable set, and a root tree whose modification times are set to
 * exact microseconds, so they can be compared with manifest entries.
 */
#include "client/api/asset_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "client/api/asset_create.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace api = veldra::client::api;
namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;
using veldra::testing::ScopedEnv;
using veldra::testing::ScopedHome;
using veldra::testing::TempDir;
using veldra::testing::write_text;
using Strings = std::vector<std::string>;

// Sets a file's modification time to whole microseconds since the epoch.
void set_mtime(const fs::path& path, std::int64_t microseconds) {
  // utimes takes the access time and then the modification time. Both are set to the same value,
  // split into seconds and the remaining microseconds. For example, 1700000000000001 gives
  // 1700000000 s and 1 µs.
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = microseconds / 1000000;
  times[0].tv_usec = times[1].tv_usec = microseconds % 1000000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Builds a manifest entry from the file's real hash and size, but with the caller's mtime, so the
// test decides whether the times match.
ja::ManifestPath entry_for(const fs::path& root, const std::string& path, std::int64_t mtime) {
  const std::string full = (root / path).string();
  return {path, ja::hash_file(full), static_cast<std::int64_t>(fs::file_size(full)), mtime};
}

struct ChangesFixture : ::testing::Test {
  ScopedHome home;
  ScopedEnv no_telemetry{"VELDRA_MGMT_OPT_OUT", "true"};
  TempDir root;

  void SetUp() override {
    fs::create_directories(root / "dir");
    write_text(root / "same.txt", "same");
    write_text(root / "touched.txt", "touched");
    write_text(root / "edited.txt", "edited now");
    write_text(root / "dir" / "x.txt", "x");
    write_text(root / "dir" / "y.txt", "y");
    // same.txt matches its manifest time. touched.txt differs only in time. edited.txt differs in
    // time, size and hash.
    set_mtime(root / "same.txt", 1700000000000001);
    set_mtime(root / "touched.txt", 1700000000000002);  // the manifest says ...001
    set_mtime(root / "edited.txt", 1700000000000003);
  }

  // The asset as it was stored: every file of the tree as of its first version.
  ja::AssetManifest existing_manifest() {
    // Besides the tree's files, the manifest holds two internal .veldra_mgmt entries and gone.txt,
    // which is not on disk. The dir files carry mtime 1, which differs from disk, while their
    // hashes match.
    std::vector<ja::ManifestPath> paths{
        entry_for(root.path(), "same.txt", 1700000000000001),
        entry_for(root.path(), "touched.txt", 1700000000000001),
        {"edited.txt", std::string(32, '0'), 6, 1700000000000000},
        entry_for(root.path(), "dir/x.txt", 1),
        entry_for(root.path(), "dir/y.txt", 1),
        {".veldra_mgmt_asset_metadata.json", std::string(32, '1'), 10, 1},
        {".veldra_mgmt_asset_thumbnail.jpg", std::string(32, '2'), 10, 1},
        {"gone.txt", std::string(32, '3'), 1, 1}};
    return ja::AssetManifest(ja::HashAlgorithm::XXH128, paths, 0);
  }

  // Counts calls to inputs: the first call gets "A", the second "A2", the third "A3".
  int made = 0;
  // Each call names another asset, so their working metadata files never clash.
  api::UpdatedMetadataInputs inputs(Strings changed) {
    api::UpdatedMetadataInputs in;
    in.asset_name = made++ == 0 ? "A" : "A" + std::to_string(made);
    in.asset_id = "asset-1";
    in.project_id = "p1";
    in.root_path = root.path().string();
    for (auto& path : changed) in.changed_content.push_back((root / path).string());
    // A fixed user and clock make the recorded stamps predictable: user-7 at 1800000000.
    in.user_id = [] { return std::string("user-7"); };
    in.now = [] { return std::int64_t{1800000000}; };
    return in;
  }
};

TEST_F(ChangesFixture, ChangedPathsCompareTimeThenContent) {
  auto manifest = existing_manifest();
  Strings candidates{(root / "same.txt").string(), (root / "touched.txt").string(),
                     (root / "edited.txt").string(), "new.txt", (root / "missing").string()};
  write_text(root / "new.txt", "n");
  // same.txt is skipped on a time match, and touched.txt is skipped because its hash still
  // matches. edited.txt has a new hash, and new.txt is not in the manifest. Existing files come
  // back relative to the root, while the nonexistent path is returned exactly as given.
  EXPECT_EQ(api::get_paths_of_modified_files(root.path().string(), candidates, manifest, false),
            (Strings{"edited.txt", "new.txt", (root / "missing").string()}));
  // Without a manifest every regular file is changed; with removal every candidate.
  EXPECT_EQ(
      api::get_paths_of_modified_files(root.path().string(), {"same.txt"}, std::nullopt, false),
      Strings{"same.txt"});
  EXPECT_EQ(
      api::get_paths_of_modified_files(root.path().string(), {"nothing/here"}, manifest, true),
      Strings{"nothing/here"});
}

TEST_F(ChangesFixture, CreationRecordsVersionOneWithStamps) {
  // Without an existing manifest or metadata this is a creation: version 1 with every changed file
  // listed as added. The working metadata file is named after the asset, under the root.
  auto in = inputs({"same.txt", "dir/x.txt"});
  in.template_id = "tmpl-1";
  api::MetadataObject out = api::get_updated_asset_metadata(in);
  const ja::AssetMetadata& doc = out.metadata;
  EXPECT_TRUE(out.created);
  EXPECT_EQ(out.path, (root / "A.json").string());
  ASSERT_TRUE(doc.history);
  ASSERT_EQ(doc.history->size(), 1u);
  const ja::Event& event = doc.history->front();
  EXPECT_EQ(event.versionId, "asset-1-version-1");
  EXPECT_EQ(event.comment, "");
  EXPECT_EQ(event.fileChanges.added, (Strings{"same.txt", "dir/x.txt"}));
  EXPECT_EQ(event.fileChanges.modified, Strings{});
  EXPECT_EQ(doc.assetName, "A");
  EXPECT_EQ(doc.projectId, "p1");
  EXPECT_EQ(doc.templateId, "tmpl-1");
  EXPECT_EQ(doc.rootPath, root.path().string());
  EXPECT_EQ(doc.createdAt, 1800000000);
  EXPECT_EQ(doc.createdBy, "user-7");
  EXPECT_FALSE(doc.updatedAt);
  EXPECT_EQ(doc.fileMetadata->at("dir/x.txt")->addedAt, 1800000000);
}

TEST_F(ChangesFixture, UpdateInSyncModeRemovesStaleFilesButNeverInternalOnes) {
  ja::AssetMetadata existing;
  existing.history = std::vector<ja::Event>{ja::Event{}};
  existing.fileMetadata =
      ja::FileMetadataMap{{"gone.txt", ja::FileMetadata{}}, {"edited.txt", ja::FileMetadata{}}};
  (*existing.fileMetadata)["edited.txt"]->previews = std::vector<ja::FilePreview>{{"p", "jpg"}};
  // All five tree files are passed. Only edited.txt differs by hash, and the dir files' mismatched
  // times alone do not make them modified. Under sync, gone.txt is removed as a manifest entry
  // that was not passed, while the internal entries stay.
  auto in = inputs({"same.txt", "touched.txt", "edited.txt", "dir/x.txt", "dir/y.txt"});
  in.existing_manifest = existing_manifest();
  in.existing_metadata = existing;
  in.sync = true;
  // next_version sets the number in the version id, giving asset-1-version-2.
  in.next_version = 2;
  in.comment = "second";
  auto doc = api::get_updated_asset_metadata(in).metadata;
  ASSERT_EQ(doc.history->size(), 2u);
  const ja::Event& event = doc.history->back();
  EXPECT_EQ(event.versionId, "asset-1-version-2");
  EXPECT_EQ(event.comment, "second");
  EXPECT_EQ(event.fileChanges.added, Strings{});
  EXPECT_EQ(event.fileChanges.modified, Strings{"edited.txt"});
  EXPECT_EQ(event.fileChanges.removed, Strings{"gone.txt"});
  EXPECT_EQ(doc.updatedAt, 1800000000);
  EXPECT_EQ(doc.updatedBy, "user-7");
  EXPECT_FALSE(doc.createdAt);
  // A removed file drops out of fileMetadata. A modified file gets an updated stamp and loses its
  // previews.
  EXPECT_FALSE(doc.fileMetadata->count("gone.txt"));
  EXPECT_EQ(doc.fileMetadata->at("edited.txt")->updatedAt, 1800000000);
  EXPECT_FALSE(doc.fileMetadata->at("edited.txt")->previews);
}

TEST_F(ChangesFixture, RemovePathsAndDeletedState) {
  auto in = inputs({});
  in.existing_manifest = existing_manifest();
  in.existing_metadata = ja::AssetMetadata{};
  // A directory expands to the manifest files under it, while a path that is not in the manifest
  // is kept as given.
  in.remove_content = {"dir", "not/there"};
  auto event = api::get_updated_asset_metadata(in).metadata.history->back();
  EXPECT_EQ(event.fileChanges.removed, (Strings{"dir/x.txt", "dir/y.txt", "not/there"}));

  // The deprecated removal form: the given paths are removed, nothing is added.
  auto removal = inputs({});
  // With removal set, the changed_content entries count as removals and are listed before
  // remove_content.
  removal.changed_content = {"same.txt"};
  removal.removal = true;
  removal.existing_manifest = existing_manifest();
  removal.existing_metadata = ja::AssetMetadata{};
  removal.remove_content = {"gone.txt"};
  auto removed = api::get_updated_asset_metadata(removal).metadata.history->back();
  EXPECT_EQ(removed.fileChanges.removed, (Strings{"same.txt", "gone.txt"}));
  EXPECT_EQ(removed.fileChanges.added, Strings{});

  auto deleted = inputs({"same.txt"});
  deleted.existing_metadata = ja::AssetMetadata{};
  // A deleted asset gets no history and an empty fileMetadata map, even though a file was passed
  // as changed.
  deleted.asset_state = "deleted";
  auto doc = api::get_updated_asset_metadata(deleted).metadata;
  EXPECT_FALSE(doc.history);
  EXPECT_TRUE(doc.fileMetadata->empty());
}

TEST_F(ChangesFixture, AFileAttributeChangeMarksTheFileModified) {
  ja::AssetMetadata existing;
  existing.fileMetadata = ja::FileMetadataMap{{"same.txt", ja::FileMetadata{}}};
  (*existing.fileMetadata)["same.txt"]->metadataAttributes = std::vector{
      ja::Attribute("colour", ja::AttributeSource::USER, ja::AttributeType::STRING, "red"),
      ja::Attribute("size", ja::AttributeSource::USER, ja::AttributeType::STRING, "L")};
  auto in = inputs({"same.txt"});
  in.existing_manifest = existing_manifest();
  in.existing_metadata = existing;
  // Attributes are matched by name. colour changes its value, shape is new and size is gone. Any
  // attribute change also lists the file as modified, although its content is unchanged.
  in.metadata_json = R"({"metadataVersion": "2024-06-18", "fileMetadata": {"same.txt": {
      "metadataAttributes": [{"name": "colour", "source": "user", "type": "string", "value": "blue"},
                             {"name": "shape", "source": "user", "type": "string", "value": "round"}]}}})";
  auto event = api::get_updated_asset_metadata(in).metadata.history->back();
  EXPECT_EQ(event.fileChanges.modified, Strings{"same.txt"});
  EXPECT_EQ(event.attributeChanges.added, Strings{"same.txt: shape"});
  EXPECT_EQ(event.attributeChanges.modified, Strings{"same.txt: colour"});
  EXPECT_EQ(event.attributeChanges.removed, Strings{"same.txt: size"});
}

TEST(ManifestWriteHooks, InternalNamesOnlyWhileEncoding) {
  auto manifest_of = [](Strings paths) {
    std::vector<ja::ManifestPath> entries;
    for (auto& path : paths) entries.push_back({path, "h", 1, 1});
    return ja::AssetManifest(ja::HashAlgorithm::XXH128, entries, 0);
  };
  auto paths_of = [](const ja::AssetManifest& manifest) {
    Strings out;
    for (const auto& entry : manifest.paths) out.push_back(entry.path);
    return out;
  };
  auto manifest = manifest_of({"A.json", "thumb.png", ".veldra_mgmt_asset_metadata.json",
                               ".veldra_mgmt_asset_metadata.json/x", "sub/.DS_Store", ".DS_Store",
                               "old/a", "old/b", "older", "keep.txt"});
  // The asset's metadata and thumbnail entries take the internal names. Entries that already used
  // the internal metadata name, or lay under it, are dropped, as is the root .DS_Store but not
  // sub/.DS_Store. Entries under "old" from the last argument are dropped, while "older", which
  // only shares the prefix, stays.
  api::apply_pre_manifest_write_hook(manifest, "A.json", "thumb.png", {}, {"old"});
  EXPECT_EQ(paths_of(manifest),
            (Strings{".veldra_mgmt_asset_metadata.json", ".veldra_mgmt_asset_thumbnail.jpg",
                     "sub/.DS_Store", "older", "keep.txt"}));
  // This renames the two internal entries back to the given names and leaves the other entries in
  // place.
  api::apply_post_manifest_write_hook(manifest, "A.json", "thumb.png");
  EXPECT_EQ(paths_of(manifest),
            (Strings{"A.json", "thumb.png", "sub/.DS_Store", "older", "keep.txt"}));
}

TEST(SummaryForDisplay, InternalFilesComeOffSkippedFirst) {
  ja::SummaryStatistics summary;
  summary.total_files = 10;
  summary.processed_files = 7;
  summary.skipped_files = 3;
  summary.total_bytes = 99;
  summary.transfer_rate = 5;
  struct Case {
    int internal;
    std::int64_t total, processed, skipped;
  };
  // Internal files come off the total and off skipped first, and only the excess comes off
  // processed. For example, 2 internal files give 8/7/1, and 5 take all 3 skipped and then 2
  // processed, giving 5/5/0. Bytes and rate stay unchanged.
  for (const Case& c : {Case{0, 10, 7, 3}, Case{2, 8, 7, 1}, Case{3, 7, 7, 0}, Case{5, 5, 5, 0}}) {
    auto adjusted = api::_adjust_summary_for_display(summary, c.internal);
    EXPECT_EQ(adjusted.total_files, c.total) << c.internal;
    EXPECT_EQ(adjusted.processed_files, c.processed) << c.internal;
    EXPECT_EQ(adjusted.skipped_files, c.skipped) << c.internal;
    EXPECT_EQ(adjusted.total_bytes, 99);
    EXPECT_EQ(adjusted.transfer_rate, 5);
  }
}

}  // namespace
