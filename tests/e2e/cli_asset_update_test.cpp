// `asset update` and `asset diff` through the built binary against nimbra-local: versions made
// from changed trees, what a diff reports (and that it writes nothing), the removal switches,
// renames, and the inputs refused before anything is hashed.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "e2e/cli_fixture.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

class cli_asset_update : public CliTest {
 protected:
  cli_asset_update() {
    project_ = create_project("versions");
    project_id_ = project_["projectId"];
    set_default_project(project_id_);
    tree_ = data_.path() / "tree";
    write_tree(tree_,
               {{"a.txt", "alpha"}, {"b.bin", std::string(3000, 'b')}, {"sub/c.txt", "gamma"}});
  }

  static void write_tree(const fs::path& root, const Files& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories((root / path).parent_path());
      write_text(root / path, content);
    }
  }
  // Every regular file below `root` by relative path, with its bytes.
  static Files tree_of(const fs::path& root) {
    Files files;
    for (const auto& item : fs::recursive_directory_iterator(root))
      if (item.is_regular_file())
        files[fs::relative(item.path(), root).generic_string()] = read_text(item.path());
    return files;
  }

  std::string create(const std::string& name) {
    auto made =
        result({"asset", "create", "--asset-name", name, "--directory", tree_.string(), "--yes"});
    return made["AssetId"];
  }
  json asset(const std::string& id) { return result({"asset", "get", "--asset-id", id}); }
  Files download(const std::string& id, const std::string& version, const std::string& into) {
    const fs::path target = data_.path() / into;
    fs::create_directories(target);
    auto ran = run({"asset", "download", "--asset-id", id, "--version-id",
                    id + "-version-" + version, "--destination", target.string(), "--yes"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return tree_of(target);
  }
  // "path (size)" per file: what a failing comparison prints instead of the bytes.
  static Strings listing(const Files& files) {
    Strings out;
    for (const auto& [path, content] : files)
      out.push_back(path + " (" + std::to_string(content.size()) + ")");
    return out;
  }
  static void expect_same(const Files& got, const Files& expected) {
    EXPECT_EQ(listing(got), listing(expected));
    EXPECT_TRUE(got == expected) << "same names and sizes, other bytes";
  }
  static std::map<std::string, std::string> statuses(const json& diff) {
    std::map<std::string, std::string> out;
    for (const auto& entry : diff["files"]) out[entry["path"]] = entry["status"];
    return out;
  }

  json project_;
  std::string project_id_;
  fs::path tree_;
};

TEST_F(cli_asset_update, diff_then_update_makes_a_second_version_with_exactly_those_changes) {
  const std::string id = create("Survey");
  const Files first = tree_of(tree_);

  // Unchanged content: every file unmodified in JSON, nothing at all in verbose mode.
  auto same = result({"asset", "diff", "--asset-id", id, "--directory", tree_.string()});
  EXPECT_EQ(statuses(same),
            (std::map<std::string, std::string>{
                {"a.txt", "unmodified"}, {"b.bin", "unmodified"}, {"sub/c.txt", "unmodified"}}))
      << same.dump();
  auto quiet = run({"asset", "diff", "--asset-id", id, "--directory", tree_.string()});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");

  // A file whose name merely contains the working document's ("Survey.json") is a file like any
  // other; a removed path that is still in the folder is listed once, as deleted.
  write_text(tree_ / "old-Survey.json", "{}");
  auto named = result(
      {"asset", "diff", "--asset-id", id, "--directory", tree_.string(), "--remove-file", "b.bin"});
  EXPECT_EQ(statuses(named)["old-Survey.json"], "added") << named.dump();
  std::vector<std::string> b_bin;
  for (const auto& entry : named["files"])
    if (entry["path"] == "b.bin") b_bin.push_back(entry["status"]);
  EXPECT_EQ(b_bin, (std::vector<std::string>{"deleted"})) << named.dump();
  fs::remove(tree_ / "old-Survey.json");

  // One file changed (same size), one added, one removed.
  write_text(tree_ / "a.txt", "ALPHA");
  write_text(tree_ / "d.txt", "delta");
  fs::remove(tree_ / "sub" / "c.txt");
  const std::size_t objects = object_count(project_);
  const json before = asset(id);
  auto diff = result({"asset", "diff", "--asset-id", id, "--directory", tree_.string(),
                      "--remove-file", "sub/c.txt"});
  EXPECT_EQ(statuses(diff), (std::map<std::string, std::string>{{"a.txt", "modified"},
                                                                {"b.bin", "unmodified"},
                                                                {"d.txt", "added"},
                                                                {"sub/c.txt", "deleted"}}))
      << diff.dump();
  for (const auto& entry : diff["files"])
    if (entry["status"] == "deleted") {
      EXPECT_EQ(entry["size"], 0);
      EXPECT_EQ(entry["mtime"], 0);
    }
  auto verbose = run({"asset", "diff", "--asset-id", id, "--directory", tree_.string(),
                      "--remove-file", "sub/c.txt"});
  EXPECT_EQ(lines_of(verbose.out), (Strings{"- a.txt", "- d.txt", "- sub/c.txt", ""}))
      << verbose.out << verbose.err;
  // A diff writes nothing: no object, no version.
  EXPECT_EQ(object_count(project_), objects);
  EXPECT_EQ(asset(id)["versions"], before["versions"]);

  auto updated = run({"asset", "update", "--asset-id", id, "--directory", tree_.string(),
                      "--remove-file", "sub/c.txt", "--comment", "second pass", "--yes"},
                     {.stdin_text = "y\n"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("Asset " + id + " updated Successfully!"), std::string::npos)
      << updated.out;

  const json after = asset(id);
  ASSERT_EQ(after["versions"].size(), 2u) << after.dump();
  const json& event = after["versions"][1];
  EXPECT_EQ(event["versionId"], id + "-version-2");
  EXPECT_EQ(event["files"]["added"], json::array({"d.txt"})) << event.dump();
  EXPECT_EQ(event["files"]["modified"], json::array({"a.txt"}));
  EXPECT_EQ(event["files"]["removed"], json::array({"sub/c.txt"}));

  // Each version lists the files it was made from, a file removed later included.
  auto paths = [&](const std::string& version) {
    auto listed = result(
        {"asset", "file", "list", "--asset-id", id, "--version-id", id + "-version-" + version});
    std::map<std::string, std::string> out;
    for (const auto& entry : listed["files"]) out[entry["path"]] = entry.value("status", "");
    return out;
  };
  EXPECT_EQ(paths("1"), (std::map<std::string, std::string>{
                            {"a.txt", "added"}, {"b.bin", "added"}, {"sub/c.txt", "added"}}));
  EXPECT_EQ(paths("2"), (std::map<std::string, std::string>{{"a.txt", "modified"},
                                                            {"b.bin", "unmodified"},
                                                            {"d.txt", "added"},
                                                            {"sub/c.txt", "deleted"}}));

  // Each version downloads as the tree it was made from.
  expect_same(download(id, "1", "v1"), first);
  expect_same(download(id, "2", "v2"), tree_of(tree_));
}

// Two updates of one asset at once, made deterministic: the first one's registration is held at
// the service (after it read the asset and hashed) while the second one runs from start to end.
// Exactly one of them makes a version; the other ends with status 1, names the command to run
// again and registers nothing; no change is dropped silently. In both output modes.
TEST_F(cli_asset_update, racing_updates_make_one_version_and_the_other_is_refused_not_lost) {
  const std::string id = create("Raced");
  Files expected = tree_of(tree_);
  const std::string changed = "Asset " + id + " changed since it was read";
  const std::string again = "run 'veldra-mgmt asset update' again";

  for (const bool json_mode : {false, true}) {
    SCOPED_TRACE(json_mode ? "JSON output" : "verbose output");
    const std::string round = json_mode ? "json" : "verbose";
    const fs::path first_tree = data_.path() / (round + "-first");
    const fs::path second_tree = data_.path() / (round + "-second");
    write_tree(first_tree, {{"first-" + round + ".txt", "first " + round}});
    write_tree(second_tree, {{"second-" + round + ".txt", "second " + round}});
    auto update_of = [&](const fs::path& tree) {
      Strings args{"asset", "update", "--asset-id", id, "--directory", tree.string(), "--yes"};
      if (json_mode) args.insert(args.end(), {"--output", "json"});
      return args;
    };
    const std::size_t versions = asset(id)["versions"].size();

    inject_fault({{"operation", "UpdateAsset"},
                  {"method", "PUT"},
                  {"status", 0},
                  {"count", 1},
                  {"latency_ms", 8000}});
    auto first = start(update_of(first_tree), round + "-first");
    // The first update's registration has arrived and waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (queued_faults() > 0 && !first->ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(queued_faults(), 0u) << "the first update never registered";
    auto second = run(update_of(second_tree));
    auto first_ran = first->wait();

    // Exactly one made a version, with its change on top of everything before it.
    ASSERT_NE(first_ran.status == 0, second.status == 0)
        << "first: " << first_ran.status << " " << first_ran.out << first_ran.err
        << "\nsecond: " << second.status << " " << second.out << second.err;
    const bool second_won = second.status == 0;
    const ProcessResult& lost = second_won ? first_ran : second;
    const fs::path& winner_tree = second_won ? second_tree : first_tree;
    const fs::path& loser_tree = second_won ? first_tree : second_tree;
    EXPECT_EQ(lost.status, 1);
    if (json_mode) {
      // One "error" line ends the output.
      const Strings lines = lines_of(lost.out);
      ASSERT_FALSE(lines.empty());
      const json last = json::parse(lines.back());
      EXPECT_EQ(last["messageType"], "error") << lost.out;
      const std::string message = last.value("value", "");
      EXPECT_NE(message.find(changed), std::string::npos) << message;
      EXPECT_NE(message.find(again), std::string::npos) << message;
      EXPECT_EQ(lost.out.find("\"error\""), lost.out.rfind("\"error\"")) << lost.out;
    } else {
      EXPECT_NE(lost.out.find(changed), std::string::npos) << lost.out << lost.err;
      EXPECT_NE(lost.out.find(again), std::string::npos) << lost.out;
      EXPECT_EQ(lost.out.find("updated Successfully"), std::string::npos) << lost.out;
    }
    const json after = asset(id);
    ASSERT_EQ(after["versions"].size(), versions + 1) << after.dump();
    EXPECT_FALSE(after.contains("pendingManifestObjectKey")) << after.dump();
    const Files winner = tree_of(winner_tree);
    expected.insert(winner.begin(), winner.end());
    expect_same(download(id, std::to_string(versions + 1), round + "-won"), expected);

    // Run again, as the message says, the refused change lands on top of the winner's.
    auto rerun = run(update_of(loser_tree));
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    const Files loser = tree_of(loser_tree);
    expected.insert(loser.begin(), loser.end());
    expect_same(download(id, std::to_string(versions + 2), round + "-both"), expected);
  }
}

TEST_F(cli_asset_update, removal_switches_rename_and_a_deleted_state) {
  const std::string id = create("Plates");

  // --sync: the files not given go.
  auto synced = run({"asset", "update", "--asset-id", id, "--file", (tree_ / "a.txt").string(),
                     "--sync", "--yes"},
                    {.stdin_text = "y\n"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  expect_same(download(id, "2", "synced"), (Files{{"a.txt", "alpha"}}));

  // --remove (deprecated): the given paths are removed, nothing is added.
  write_text(tree_ / "e.txt", "epsilon");
  ASSERT_EQ(run({"asset", "update", "--asset-id", id, "--directory", tree_.string(), "--yes"},
                {.stdin_text = "y\n"})
                .status,
            0);
  // (the paths are the asset's own: a local path names nothing in it, and is said so)
  auto unknown = run({"asset", "update", "--asset-id", id, "--file", (tree_ / "e.txt").string(),
                      "--remove", "--yes"});
  EXPECT_NE(unknown.err.find("is not in asset " + id), std::string::npos) << unknown.err;
  auto removed = run({"asset", "update", "--asset-id", id, "--file", "e.txt", "--remove", "--yes"},
                     {.stdin_text = "y\n"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  Files expected = tree_of(tree_);
  expected.erase("e.txt");
  expect_same(download(id, "5", "removed"), expected);

  // A new name; one already taken is refused before anything is hashed.
  ASSERT_EQ(run({"asset", "update", "--asset-id", id, "--asset-name", "Plates two", "--yes"},
                {.stdin_text = "y\n"})
                .status,
            0);
  EXPECT_EQ(asset(id)["assetName"], "Plates two");
  create("Other");
  auto clash = run({"asset", "update", "--asset-id", id, "--asset-name", "Other", "--directory",
                    tree_.string(), "--yes"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.out.find("Asset names must be unique"), std::string::npos) << clash.out;
  // The unchanged name is no clash.
  EXPECT_EQ(run({"asset", "update", "--asset-id", id, "--asset-name", "Plates two", "--yes"},
                {.stdin_text = "y\n"})
                .status,
            0);

  // "deleted" in any case records no event, though the service records the version; the state is
  // never sent, so the command waits for the new version, not for the asset to disappear.
  for (const char* state : {"deleted", "DELETED"}) {
    const std::size_t events = asset(id)["versions"].size();
    auto deleted = run({"asset", "update", "--asset-id", id, "--file", (tree_ / "a.txt").string(),
                        "--state", state, "--yes"},
                       {.stdin_text = "y\n"});
    ASSERT_EQ(deleted.status, 0) << state << deleted.out << deleted.err;
    const json after = asset(id);
    EXPECT_EQ(after["versions"].size(), events + 1) << state;
    EXPECT_FALSE(after["versions"].back().contains("files")) << after["versions"].back().dump();
    EXPECT_EQ(after["uploadState"], "COMPLETE") << state << after.dump();
  }
}

TEST_F(cli_asset_update, bad_input_is_refused_before_anything_is_written) {
  const std::string id = create("Checked");
  const std::size_t objects = object_count(project_);

  struct Usage {
    Strings args;
    std::string message;
  };
  const std::vector<Usage> usage = {
      {{"--remove", "--remove-file", "a.txt"},
       "--remove cannot be combined with --remove-file/--remove-directory. Use --remove-file and "
       "--remove-directory instead."},
      {{"--remove", "--sync"}, "--remove cannot be combined with --sync."},
      {{"--sync", "--remove-directory", "sub"},
       "--sync cannot be combined with --remove-file/--remove-directory. In sync mode, files not "
       "included in the update are automatically removed."},
  };
  for (const auto& [extra, message] : usage) {
    Strings args{"asset", "update", "--asset-id", id, "--directory", tree_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto ran = run(args);
    EXPECT_EQ(ran.status, 2) << message;
    EXPECT_NE(ran.err.find("Error: " + message), std::string::npos) << ran.err;
  }

  const std::string unknown = "asset-00000000000000000000000000000000";
  for (const Strings& command : {Strings{"update"}, Strings{"diff"}}) {
    auto ran =
        run({"asset", command[0], "--asset-id", unknown, "--directory", tree_.string(), "--yes"});
    EXPECT_EQ(ran.status, 1) << command[0];
    EXPECT_NE(ran.out.find("Asset " + unknown + " not found"), std::string::npos) << ran.out;
  }

  // A link that leaves the folder.
  fs::create_directories(data_.path() / "outside");
  write_text(data_.path() / "outside" / "secret.txt", "s");
  fs::create_symlink(data_.path() / "outside" / "secret.txt", tree_ / "escape.txt");
  auto escaping =
      run({"asset", "update", "--asset-id", id, "--directory", tree_.string(), "--yes"});
  EXPECT_EQ(escaping.status, 1) << escaping.out;
  fs::remove(tree_ / "escape.txt");

  // A file beside the folder has no path inside the asset's root: update, diff and create refuse
  // it, naming it and the root, before anything is hashed or stored (with --sync nothing else is
  // removed either).
  write_text(data_.path() / "README.txt", "read me");
  const std::size_t versions = asset(id)["versions"].size();
  const std::string readme = (data_.path() / "README.txt").string();
  for (const Strings& command :
       {Strings{"update", "--asset-id", id, "--sync"}, Strings{"diff", "--asset-id", id},
        Strings{"create", "--asset-name", "beside"}}) {
    Strings args{"asset"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--file", readme, "--directory", tree_.string(), "--yes"});
    auto ran = run(args);
    EXPECT_EQ(ran.status, 1) << command[0] << ran.out << ran.err;
    EXPECT_NE(ran.out.find("This input lies outside the asset's root folder " + tree_.string() +
                           ":\n  " + readme),
              std::string::npos)
        << command[0] << ran.out;
  }
  EXPECT_EQ(asset(id)["versions"].size(), versions);
  EXPECT_EQ(object_count(project_), objects);

  // Removing a path the asset does not hold names it and removes nothing else.
  auto missing = run({"asset", "update", "--asset-id", id, "--remove-file", "nope.txt", "--yes"},
                     {.stdin_text = "y\n"});
  EXPECT_EQ(missing.status, 0) << missing.out << missing.err;
  EXPECT_NE(missing.err.find("'nope.txt' is not in asset " + id), std::string::npos) << missing.err;
  EXPECT_EQ(object_count(project_), objects + 2);  // the new version's manifest and metadata only
  expect_same(download(id, "2", "kept"), tree_of(tree_));
}

}  // namespace
}  // namespace veldra::testing
