// Asset references: the serialised form, the containment check over link layouts, and the split
// and expansion of user paths.
#include "client/api/asset_references.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
using veldra::testing::TempDir;
using veldra::testing::write_text;

TEST(asset_references, normalize_path_collapses_dots_and_separators) {
  const std::pair<const char*, const char*> cases[] = {{"a//b/./c/../d", "a/b/d"},
                                                       {"", "."},
                                                       {"./", "."},
                                                       {"a/..", "."},
                                                       {"../a/../../b", "../../b"},
                                                       {"/../a", "/a"},
                                                       {"///a//", "/a"},
                                                       {"//a", "//a"},
                                                       {"a/b/", "a/b"},
                                                       {"/", "/"},
                                                       {"a/./../..", ".."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(asset_references, serialised_form_sorts_normalises_and_tolerates_absence) {
  AssetReferences references{.input_filenames = {"b", "a"}, .referenced_paths = {"/r"}};
  EXPECT_TRUE(references);
  EXPECT_EQ(references.to_dict().dump(),
            R"({"assetReferences":{"inputs":{"directories":[],"filenames":["a","b"]},)"
            R"("outputs":{"directories":[]},"referencedPaths":["/r"]}})");

  auto read = AssetReferences::from_dict(Json::parse(
      R"({"assetReferences": {"inputs": {"filenames": ["x//y/./z", "x/q/../y/z"]},
          "referencedPaths": ["/m/"]}})"));
  EXPECT_EQ(read.input_filenames, std::set<std::string>{"x/y/z"});
  EXPECT_EQ(read.referenced_paths, std::set<std::string>{"/m"});
  EXPECT_TRUE(read.input_directories.empty());
  EXPECT_EQ(AssetReferences::from_dict(read.to_dict()), read);

  EXPECT_FALSE(AssetReferences::from_dict(Json::object()));
  EXPECT_FALSE(AssetReferences::from_dict(Json()));
  EXPECT_FALSE(AssetReferences{});

  AssetReferences other{.input_filenames = {"c"}, .output_directories = {"/out"}};
  auto both = references.union_(other);
  EXPECT_EQ(both.input_filenames, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(both.output_directories, std::set<std::string>{"/out"});
  EXPECT_EQ(both.referenced_paths, std::set<std::string>{"/r"});
}

// One layout per case: links made below "asset" (relative or absolute targets), and whether the
// check must refuse it, naming which entry.
struct LinkLayout {
  const char* name;
  std::vector<std::pair<const char*, const char*>> links;  // link path -> target ("@" = tmp root)
  const char* refused_entry;                               // nullptr: accepted
};

TEST(asset_references, containment_check_follows_every_link_layout) {
  const LinkLayout layouts[] = {
      {"plain tree", {}, nullptr},
      {"relative link to a file inside", {{"asset/link", "sub/inside.txt"}}, nullptr},
      {"absolute link to a file inside", {{"asset/link", "@/asset/sub/inside.txt"}}, nullptr},
      {"link to a directory inside", {{"asset/dirlink", "sub"}}, nullptr},
      {"relative link to a file outside", {{"asset/link", "../outside/secret.txt"}}, "asset/link"},
      {"absolute link to a file outside", {{"asset/link", "@/outside/secret.txt"}}, "asset/link"},
      {"link to a directory outside",
       {{"asset/sub/dirlink", "../../outside"}},
       "asset/sub/dirlink"},
      {"dangling link pointing outside", {{"asset/gone", "@/outside/missing"}}, "asset/gone"},
      {"chain that ends outside",
       {{"asset/first", "second"}, {"asset/second", "../outside/secret.txt"}},
       "asset/first"},
      {"chain through an outside link back inside",
       {{"asset/away", "@/outside/back"}, {"outside/back", "@/asset/sub/inside.txt"}},
       nullptr},
      {"link to the asset's parent", {{"asset/sub/up", "../.."}}, "asset/sub/up"},
      {"link escaping through a linked directory",
       {{"asset/sub/dirlink", "../sub"}, {"asset/sub/esc", "dirlink/../../outside"}},
       "asset/sub/esc"},
  };
  for (const auto& layout : layouts) {
    TempDir tmp;
    const std::string root = fs::canonical(tmp.path()).string();
    fs::create_directories(tmp / "asset" / "sub");
    fs::create_directories(tmp / "outside");
    write_text(tmp / "asset" / "sub" / "inside.txt", "in");
    write_text(tmp / "outside" / "secret.txt", "out");
    for (auto [link, target] : layout.links) {
      std::string to = target;
      if (to.starts_with("@")) to = root + to.substr(1);
      fs::create_symlink(to, tmp / link);
    }
    const std::string asset = (tmp / "asset").string();
    if (!layout.refused_entry) {
      EXPECT_NO_THROW(validate_directory_symlink_containment(asset)) << layout.name;
      continue;
    }
    try {
      validate_directory_symlink_containment(asset);
      ADD_FAILURE() << layout.name << ": accepted";
    } catch (const VeldraMgmtOperationError& error) {
      const std::string entry = root + "/" + layout.refused_entry;
      const std::string text = error.what();
      const std::string expected_start =
          "Asset cannot contain a path that resolves outside of the resolved asset directory:\n" +
          root + "/asset\n\nPath in asset:\n" + entry + "\nResolves to:\n";
      EXPECT_TRUE(text.starts_with(expected_start)) << layout.name << "\n" << text;
      EXPECT_FALSE(text.substr(expected_start.size()).starts_with(root + "/asset/"))
          << layout.name << "\n"
          << text;
    }
  }
}

TEST(asset_references, containment_check_reports_exact_target_and_refuses_non_directories) {
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "real" / "asset");
  write_text(tmp / "secret", "s");
  fs::create_symlink("../../secret", tmp / "real" / "asset" / "link");
  // The asset given through a link of its own: the root is reported resolved.
  fs::create_symlink("real/asset", tmp / "alias");
  try {
    validate_directory_symlink_containment((tmp / "alias").string());
    ADD_FAILURE();
  } catch (const VeldraMgmtOperationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Asset cannot contain a path that resolves outside of the resolved asset "
              "directory:\n" +
                  root + "/real/asset\n\nPath in asset:\n" + root +
                  "/real/asset/link\nResolves to:\n" + root + "/secret");
  }
  for (const std::string& given : {(tmp / "secret").string(), (tmp / "missing").string()}) {
    try {
      validate_directory_symlink_containment(given);
      ADD_FAILURE() << given;
    } catch (const VeldraMgmtOperationError& error) {
      EXPECT_EQ(std::string(error.what()), "Asset path provided is not a directory:\n" + given);
    }
  }
}

TEST(asset_references, user_paths_split_and_expand) {
  TempDir tmp;
  fs::create_directories(tmp / "dir" / "deep");
  write_text(tmp / "dir" / "deep" / "f.txt", "f");
  write_text(tmp / "target.txt", "t");
  fs::create_symlink(tmp / "target.txt", tmp / "dir" / "filelink");
  fs::create_symlink(tmp / "dir" / "deep", tmp / "dir" / "dirlink");
  fs::create_symlink(tmp / "nowhere", tmp / "dir" / "dangling");
  write_text(tmp / "plain.txt", "p");

  const std::string dir_given = (tmp / "dir").string() + "//deep/..";
  auto [files, directories] =
      separate_files_and_directories({(tmp / "plain.txt").string(), dir_given, "no/such/path"});
  EXPECT_EQ(files, (std::vector<std::string>{(tmp / "plain.txt").string(), "no/such/path"}));
  EXPECT_EQ(directories, std::vector<std::string>{dir_given});

  const std::string real = fs::canonical(tmp.path()).string();
  AssetReferences references;
  apply_asset_references(dir_given, references);
  apply_asset_references("relative/missing.txt", references);
  EXPECT_EQ(references.input_directories, std::set<std::string>{(tmp / "dir").string()});
  EXPECT_EQ(references.input_filenames,
            (std::set<std::string>{real + "/dir/deep/f.txt", real + "/target.txt",
                                   fs::current_path().string() + "/relative/missing.txt"}));
}

}  // namespace
}  // namespace veldra::client::api
