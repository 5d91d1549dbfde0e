// Asset references: the serialised form, the containment check over link layouts, and the split
// and expansion of user paths.
#include "client/api/asset_references.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "client/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
using veldra::testing::TempDir;
using veldra::testing::write_text;

// The cases show a purely lexical normalisation: .. removes the component before it if there is
// one, stays on a relative path, and is dropped at the root. An empty result becomes ., a trailing
// slash is removed, and runs of slashes collapse, except that exactly two leading slashes are
// kept.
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

// to_dict writes each set sorted and always writes every list, empty ones included; from_dict
// normalises each path, so two spellings of x/y/z collapse into one entry.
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

  // Converting to bool gives false when every set is empty; a missing or null top-level value
  // reads as empty references rather than failing.
  EXPECT_FALSE(AssetReferences::from_dict(Json::object()));
  EXPECT_FALSE(AssetReferences::from_dict(Json()));
  EXPECT_FALSE(AssetReferences{});

  // union_ merges set by set, so members from both sides are kept and duplicates are dropped.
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
  // Only where a link finally resolves counts, so a chain that passes outside and returns inside
  // is accepted. A dangling link is judged by the path it names, a link to the asset's parent is
  // refused, and when escapes exist at two depths the one in the top folder is reported.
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
      {"escapes at two depths: the top folder's is met first",
       {{"asset/sub/out", "@/outside/secret.txt"}, {"asset/zz", "@/outside/secret.txt"}},
       "asset/zz"},
      {"link escaping through a linked directory",
       {{"asset/sub/dirlink", "../sub"}, {"asset/sub/esc", "dirlink/../../outside"}},
       "asset/sub/esc"},
  };
  // Each layout gets a fresh tree with asset/sub/inside.txt and outside/secret.txt. @ is replaced
  // by the canonical temp root, so absolute targets and the expected message use the same resolved
  // root.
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
    // An accepted layout must not throw, and the loop moves on to the next layout.
    if (!layout.refused_entry) {
      EXPECT_NO_THROW(validate_directory_symlink_containment(asset)) << layout.name;
      continue;
    }
    try {
      validate_directory_symlink_containment(asset);
      ADD_FAILURE() << layout.name << ": accepted";
    } catch (const VeldraMgmtOperationError& error) {
      // The message must name the resolved asset root and the offending entry. The text after
      // "Resolves to:" must not lie under the asset, which checks the reported target without
      // fixing its exact spelling.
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

// Paths in the message are resolved: the asset is given as alias, yet the root and the link are
// reported under real/asset, and the target is the final secret file.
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
  // A regular file or a missing path is refused before any walk, with the path quoted as given.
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

  // A directory spelled with a doubled slash and a trailing deep/.. component.
  const std::string dir_given = (tmp / "dir").string() + "//deep/..";
  // Directories go to the second list, kept exactly as given; everything else goes to files,
  // including a path that does not exist.
  auto [files, directories] =
      separate_files_and_directories({(tmp / "plain.txt").string(), dir_given, "no/such/path"});
  EXPECT_EQ(files, (std::vector<std::string>{(tmp / "plain.txt").string(), "no/such/path"}));
  EXPECT_EQ(directories, std::vector<std::string>{dir_given});

  const std::string real = fs::canonical(tmp.path()).string();
  AssetReferences references;
  // For a directory, the directory is recorded normalised but not resolved, and each file below it
  // is added by its resolved path: the file link adds target.txt, and the dangling link adds
  // nothing. A missing relative file is made absolute against the current directory.
  apply_asset_references(dir_given, references);
  apply_asset_references("relative/missing.txt", references);
  EXPECT_EQ(references.input_directories, std::set<std::string>{(tmp / "dir").string()});
  EXPECT_EQ(references.input_filenames,
            (std::set<std::string>{real + "/dir/deep/f.txt", real + "/target.txt",
                                   fs::current_path().string() + "/relative/missing.txt"}));
}

// Sets a path's modification time (links themselves are left alone).
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(asset_references, one_walk_names_each_file_both_ways_with_the_status_it_read) {
  TempDir tmp;
  const std::string real = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "real" / "top" / "deep");
  write_text(tmp / "real" / "top" / "a.txt", "abc");
  write_text(tmp / "real" / "top" / "deep" / "b.txt", "hello");
  set_mtime(tmp / "real" / "top" / "a.txt", 1700000000, 123456789);
  set_mtime(tmp / "real" / "top" / "deep" / "b.txt", 1600000000, 500000000);
  fs::create_symlink("deep/b.txt", tmp / "real" / "top" / "filelink");
  fs::create_symlink("deep", tmp / "real" / "top" / "dirlink");
  fs::create_symlink("nowhere", tmp / "real" / "top" / "dangling");
  // The directory is given through a link of its own.
  fs::create_symlink("real/top", tmp / "alias");

  job_attachments::KnownFileStatuses statuses;
  // The directory is given through the alias with a trailing /./.
  const std::string given = (tmp / "alias").string() + "/./";
  DirectoryScan scan = scan_directory(given, statuses);
  const std::string A = (tmp / "alias").string(), R = real + "/real/top";
  EXPECT_TRUE(scan.is_directory);
  // top is the given path normalised lexically, with /./ removed and the alias kept; resolved_top
  // is the canonical target.
  EXPECT_EQ(scan.top, A);
  EXPECT_EQ(scan.resolved_top, R);
  EXPECT_FALSE(scan.escape);
  EXPECT_FALSE(scan.listing_error);
  // The linked folder is not walked; the link to a file counts, under its target's final path
  // and under its own name below the top.
  using Set = std::set<std::string>;
  // b.txt is reached twice, through deep/ and through filelink, so resolved_files has three
  // entries but only two distinct paths.
  EXPECT_EQ(Set(scan.resolved_files.begin(), scan.resolved_files.end()),
            (Set{R + "/a.txt", R + "/deep/b.txt"}));
  EXPECT_EQ(scan.resolved_files.size(), 3u);
  EXPECT_EQ(Set(scan.listed_files.begin(), scan.listed_files.end()),
            (Set{A + "/a.txt", A + "/deep/b.txt", A + "/filelink"}));

  struct Expected {
    std::string path, resolved;
    std::int64_t size, seconds, nanoseconds;
  };
  // Each regular file is keyed both by its lexical name and by its resolved name, and a file link
  // only by its own name. All share the target's size and nanosecond mtime, giving five entries;
  // the dangling link and the directory link add none.
  const Expected expected[] = {
      {A + "/a.txt", R + "/a.txt", 3, 1700000000, 123456789},
      {R + "/a.txt", R + "/a.txt", 3, 1700000000, 123456789},
      {A + "/deep/b.txt", R + "/deep/b.txt", 5, 1600000000, 500000000},
      {R + "/deep/b.txt", R + "/deep/b.txt", 5, 1600000000, 500000000},
      {A + "/filelink", R + "/deep/b.txt", 5, 1600000000, 500000000},
  };
  EXPECT_EQ(statuses.size(), std::size(expected));
  for (const auto& want : expected) {
    auto found = statuses.find(want.path);
    ASSERT_NE(found, statuses.end()) << want.path;
    EXPECT_EQ(found->second.resolved, want.resolved) << want.path;
    EXPECT_EQ(found->second.size, want.size) << want.path;
    EXPECT_EQ(found->second.mtime_seconds, want.seconds) << want.path;
    EXPECT_EQ(found->second.mtime_nanoseconds, want.nanoseconds) << want.path;
  }

  // The references take the final paths from the same walk, made once per directory.
  DirectoryScans scans;
  AssetReferences references;
  // With a DirectoryScans cache, the references reuse that walk: input_directories keeps the
  // lexical top and input_filenames the resolved files.
  apply_asset_references(given, references, &scans);
  EXPECT_EQ(references.input_directories, Set{A});
  EXPECT_EQ(references.input_filenames, (Set{R + "/a.txt", R + "/deep/b.txt"}));
  // The cache is keyed by the normalised top, so the given spelling and the normalised one return
  // the same scan object, and only one is stored.
  EXPECT_EQ(&scans.scan(A), &scans.scan(given));
  EXPECT_EQ(scans.by_top.size(), 1u);
}

TEST(asset_references, escapes_in_sibling_folders_are_reported_for_the_folder_walked_first) {
  TempDir tmp;
  const std::string real = fs::canonical(tmp.path()).string();
  for (const char* folder : {"asset/p", "asset/q"}) {
    fs::create_directories(tmp / folder);
    fs::create_symlink(tmp / "elsewhere", tmp / folder / "out");
  }
  job_attachments::KnownFileStatuses statuses;
  // Both p and q hold a link to a path outside the asset, so the walk must record an escape.
  DirectoryScan scan = scan_directory((tmp / "asset").string(), statuses);
  ASSERT_TRUE(scan.escape);
  // Folders are walked last pushed first: q before p.
  EXPECT_EQ(*scan.escape,
            "Asset cannot contain a path that resolves outside of the resolved asset directory:\n" +
                real + "/asset\n\nPath in asset:\n" + real + "/asset/q/out\nResolves to:\n" + real +
                "/elsewhere");
  EXPECT_TRUE(statuses.empty());
}

TEST(asset_references, a_given_path_with_dots_after_a_link_is_checked_where_it_leads) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "top");
  fs::create_directories(tmp / "other");
  fs::create_symlink("real/top", tmp / "alias");
  // Inside the folder the lexical path names (tmp), outside the one the link leads to (real).
  fs::create_symlink("../other", tmp / "real" / "sideways");
  // Lexically this path is tmp, but on disk it is real, the parent of the alias's target;
  // real/sideways leads to other, which lies outside real, so both checks must refuse it.
  const std::string given = (tmp / "alias").string() + "/..";
  EXPECT_THROW(validate_directory_symlink_containment(given), VeldraMgmtOperationError);
  DirectoryScans scans;
  // The cached check on the same given path refuses it just as
  // validate_directory_symlink_containment does.
  EXPECT_THROW(check_symlink_containment(scans, given), VeldraMgmtOperationError);
  // The references still come from the walk of the lexical path.
  AssetReferences references;
  // The recorded directory is the lexical tmp, although the containment check was made against
  // real.
  apply_asset_references(given, references, &scans);
  EXPECT_EQ(references.input_directories, std::set<std::string>{tmp.path().string()});
}

}  // namespace
}  // namespace veldra::client::api
