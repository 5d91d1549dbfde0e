/*
 * Checks the job-attachment models: key prefixes derived from project settings, selection and byte
 * totals of manifest paths in a group, the JSON forms of manifest properties and attachments, and
 * enumeration conversions from text and numbers. entry fixes the hash and last field, so only path
 * and size vary between manifest paths.
 */
#include "job_attachments/models.hpp"

#include <gtest/gtest.h>

#include "job_attachments/exceptions.hpp"

namespace veldra::job_attachments {
namespace {

ManifestPath entry(const std::string& path, std::int64_t size) {
  return ManifestPath{path, "0123456789abcdef0123456789abcdef", size, 1};
}

TEST(models, project_settings_key_prefixes) {
  auto settings = ProjectSettings::from_json(
      {{"caskBucketName", "bucket"}, {"rootPrefix", "root/"}, {"projectId", "project-1"}});
  // The root prefix is joined with "/" even though it already ends in one, giving root//Data and
  // root//Manifests/x_input.
  EXPECT_EQ(settings.full_cas_prefix(), "root//Data");
  EXPECT_EQ(settings.add_root_and_manifest_folder_prefix("x_input"), "root//Manifests/x_input");
  // The partial prefix is project id, "/Inputs/" and 32 fresh characters, so two calls differ.
  auto first = settings.partial_manifest_prefix();
  EXPECT_TRUE(first.starts_with("project-1/Inputs/")) << first;
  EXPECT_EQ(first.size(), std::string("project-1/Inputs/").size() + 32);
  EXPECT_NE(settings.partial_manifest_prefix(), first);

  // With an empty root prefix, the CAS and manifest prefix builders throw
  // MissingCaskRootPrefixError. The partial prefix still works, even with an empty project id.
  ProjectSettings empty{"bucket", "", ""};
  EXPECT_TRUE(empty.partial_manifest_prefix().starts_with("/Inputs/"));
  // The unary plus turns each capture-less lambda into a function pointer, so the braced list has
  // a single element type.
  for (auto call :
       {+[](const ProjectSettings& s) { s.full_cas_prefix(); },
        +[](const ProjectSettings& s) { s.add_root_and_manifest_folder_prefix("p"); }}) {
    try {
      call(empty);
      ADD_FAILURE();
    } catch (const MissingCaskRootPrefixError& error) {
      EXPECT_STREQ(error.what(), "Missing Cask root prefix");
    }
  }
}

TEST(models, manifest_path_group_selection) {
  AssetManifest manifest(HashAlgorithm::XXH128,
                         {entry("b", 10), entry("a", 20), entry("b", 99), entry("c", 40)}, 169);
  ManifestPathGroup group;
  group.add_manifest_to_group(manifest);
  // Within one add, the repeated "b" keeps its first entry: b 10 + a 20 + c 40 = 70 bytes in 3
  // entries.
  ASSERT_EQ(group.files_by_hash_alg[HashAlgorithm::XXH128].size(), 3u);  // the first "b" wins
  EXPECT_EQ(group.files_by_hash_alg[HashAlgorithm::XXH128][0].size, 10);
  EXPECT_EQ(group.total_bytes, 70);

  ManifestPathGroup filtered;
  // The second argument includes and the third excludes, and exclusion wins. A path in both is
  // dropped, yet the algorithm's list is still created.
  filtered.add_manifest_to_group(manifest, std::set<std::string>{"a"}, {"a"});
  EXPECT_EQ(filtered.files_by_hash_alg.count(HashAlgorithm::XXH128), 1u);  // created, but empty
  EXPECT_TRUE(filtered.files_by_hash_alg[HashAlgorithm::XXH128].empty());
  EXPECT_EQ(filtered.total_bytes, 0);

  ManifestPathGroup some;
  some.add_manifest_to_group(manifest, std::set<std::string>{"a", "c"}, {"c"});
  EXPECT_EQ(some.total_bytes, 20);

  // Combining and re-adding append rather than merge: 70 + 20 + 70 = 160 bytes in 3 + 1 + 3 = 7
  // entries. get_all_paths still reports each path once, sorted.
  group.combine_with_group(some);
  group.add_manifest_to_group(manifest, std::set<std::string>{}, {});  // empty include: all
  EXPECT_EQ(group.total_bytes, 160);
  EXPECT_EQ(group.files_by_hash_alg[HashAlgorithm::XXH128].size(), 7u);
  EXPECT_EQ(group.get_all_paths(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(models, attachments_json_forms) {
  ManifestProperties bare{"/data", PathFormat::POSIX};
  // An empty output directory list and an empty location name are left out of the dict, like unset
  // fields.
  bare.outputRelativeDirectories = std::vector<std::string>{};
  bare.fileSystemLocationName = "";
  EXPECT_EQ(bare.to_dict().dump(), R"({"rootPath":"/data","rootPathFormat":"posix"})");

  ManifestProperties full{
      "C:\\data", PathFormat::WINDOWS, "fs", "p/Inputs/x", "hash", std::vector<std::string>{"out"}};
  Attachments attachments{{full, bare}};
  // Keys keep declaration order rather than being sorted, and Attachments adds fileSystem
  // "COPIED".
  EXPECT_EQ(
      attachments.to_dict().dump(),
      R"({"manifests":[{"rootPath":"C:\\data","fileSystemLocationName":"fs",)"
      R"("rootPathFormat":"windows","inputManifestPath":"p/Inputs/x","inputManifestHash":"hash",)"
      R"("outputRelativeDirectories":["out"]},{"rootPath":"/data","rootPathFormat":"posix"}],)"
      R"("fileSystem":"COPIED"})");
}

TEST(models, enumerations) {
  // These expectations assume a POSIX host.
  EXPECT_EQ(get_host_path_format(), PathFormat::POSIX);
  EXPECT_EQ(get_host_path_format_string(), "posix");
  // The OS family name is matched as given, and an unknown one throws. Conflict-resolution names
  // must be upper case, and unknown names or numbers give nullopt instead of throwing. Number 1
  // maps to SKIP.
  EXPECT_EQ(storage_profile_os_family_from("Windows"),
            StorageProfileOperatingSystemFamily::WINDOWS);
  EXPECT_THROW(storage_profile_os_family_from("beos"), std::invalid_argument);
  EXPECT_EQ(file_conflict_resolution_from_name("CREATE_COPY"), FileConflictResolution::CREATE_COPY);
  EXPECT_EQ(file_conflict_resolution_from_name("create_copy"), std::nullopt);
  EXPECT_EQ(file_conflict_resolution_from_number(1), FileConflictResolution::SKIP);
  EXPECT_EQ(file_conflict_resolution_from_number(4), std::nullopt);
  EXPECT_EQ(to_string(FileConflictResolution::NOT_SELECTED), "NOT_SELECTED");
}

}  // namespace
}  // namespace veldra::job_attachments
