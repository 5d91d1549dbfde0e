// The asset query, file, download and lifecycle commands through the built binary against
// nimbra-local. Assets are planted the way a writer leaves them: content and metadata document
// under their hashes, the manifest under the project's manifest prefix, then the registration.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "e2e/cli_fixture.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "vireo/http.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
namespace api = veldra::client::api;
namespace ja = veldra::job_attachments;
using nlohmann::json;

// Holds a file's bytes and its modification time in microseconds; a test that gives only the
// content, such as {"x"}, gets the default time.
struct PlantedFile {
  std::string content;
  std::int64_t mtime_us = 1700000000123456;
};
using Tree = std::map<std::string, PlantedFile>;

class cli_asset_read : public CliTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  // The short retry base keeps retried requests from slowing the tests; the project is created
  // through the API rather than the CLI and made the default, so commands without --project-id use
  // it.
  cli_asset_read() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    project_ = api::invoke_asset_operation(json{{"projectName", "Reads"}}, nullptr,
                                           api::ResourceOp::POST, {}, api::Resource::PROJECTS);
    set_default_project(project_id());
  }

  std::string project_id() const { return project_["projectId"]; }
  // Content objects live at <rootPrefix>/Data/<hash>.xxh128. Tests use this key both to plant
  // content and to overwrite it with forged or spoiled bytes.
  std::string data_key(const std::string& hash) const {
    return project_["rootPrefix"].get<std::string>() + "/Data/" + hash + ".xxh128";
  }

  // Stores the tree as a new asset (or, with `asset_id`, as its next version) and returns the
  // asset's record once the service shows the version.
  json plant(const std::string& name, const Tree& tree,
             const std::optional<std::string>& asset_id = std::nullopt,
             const std::string& description = "planted") {
    auto store = cask_client();
    // A new asset's id comes from hashing the name plus "#id", so it is fixed for a given name;
    // when asset_id is passed, that id is reused and the tree becomes the asset's next version.
    const std::string id = asset_id.value_or("asset-" + ja::hash_data(name + "#id"));
    std::vector<ja::ManifestPath> paths;
    std::int64_t total = 0;
    std::vector<std::string> keys;
    // The map iterates in path order, so manifest paths come out sorted, and files with equal
    // content share one data key.
    for (const auto& [path, file] : tree) {
      const std::string hash = ja::hash_data(file.content);
      store.put_object(bucket_, data_key(hash), {.data = file.content});
      paths.push_back({path, hash, static_cast<std::int64_t>(file.content.size()), file.mtime_us});
      total += static_cast<std::int64_t>(file.content.size());
      keys.push_back(path);
    }
    ja::InitialMetadataOptions options;
    options.description = description;
    // The metadata document records the file paths, the fixed creator "tester" and a fixed time;
    // like the files, it is stored under the hash of its encoded bytes.
    const std::string metadata = ja::AssetMetadata::create_initial(name, id, project_id(), keys,
                                                                   "tester", 1700000000, options)
                                     .encode();
    const std::string metadata_hash = ja::hash_data(metadata);
    store.put_object(bucket_, data_key(metadata_hash), {.data = metadata});
    // The metadata entry is appended after every file, which is why list_get_and_file_outputs can
    // find its key at paths.back().
    paths.push_back({std::string(ja::METADATA_SENTINEL), metadata_hash,
                     static_cast<std::int64_t>(metadata.size()), 1700000000000000});
    total += static_cast<std::int64_t>(metadata.size());
    // The manifest's total counts the file bytes plus the metadata document's bytes.
    ja::AssetManifest manifest(ja::HashAlgorithm::XXH128, std::move(paths), total);
    const std::string manifest_text = manifest.encode();
    // Hashing the name into the key gives two assets with identical trees different manifest keys,
    // while manifestHash covers the manifest text alone.
    const std::string manifest_key = project_["manifestPrefix"].get<std::string>() + "/" +
                                     ja::hash_data(manifest_text + name) + "_input";
    store.put_object(bucket_, manifest_key, {.data = manifest_text});
    json body = {{"assetName", name},
                 {"manifestObjectKey", manifest_key},
                 {"manifestHash", ja::hash_data(manifest_text)}};
    // A create sends the assetId in the body with POST, while an update sends it in the path with
    // PUT.
    if (!asset_id) body["assetId"] = id;
    api::invoke_asset_operation(
        body, nullptr, asset_id ? api::ResourceOp::PUT : api::ResourceOp::POST,
        {.project_id = project_id(), .asset_id = asset_id}, api::Resource::ASSETS);
    // Returns the GET record, from which callers take assetId and manifestObjectKey.
    return api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                       {.project_id = project_id(), .asset_id = id},
                                       api::Resource::ASSETS);
  }

  // Every regular file below `root` by relative path, with its bytes.
  static std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Only regular files are collected, so empty directories do not count; keys use '/'
    // separators, which lets them compare with Tree keys.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root))
      if (item.is_regular_file())
        files[fs::relative(item.path(), root).generic_string()] = read_text(item.path());
    return files;
  }
  static std::int64_t mtime_us(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Sub-microsecond time is dropped; for example 1700000000 s and 123456789 ns give
    // 1700000000123456.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
  }

  json project_;
};

// The sample has four files: a nested one, an image starting with the 8-byte PNG signature, a
// 70,004-byte binary and an empty file. Each has a distinct time, so a restored time cannot match
// by chance.
const Tree SAMPLE = {
    {"a.txt", {"alpha\n", 1700000000123456}},
    {"sub/b.png", {std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p'), 1600000000000001}},
    {"sub/deep/c.bin", {std::string(70000, '\0') + "tail", 1500000000500000}},
    {"empty.txt", {"", 1700000000000000}},
};

// Drops the times so a Tree compares with what tree_of reads back.
std::map<std::string, std::string> contents(const Tree& tree) {
  std::map<std::string, std::string> files;
  for (const auto& [path, file] : tree) files[path] = file.content;
  return files;
}

TEST_F(cli_asset_read, download_round_trip_retry_copies_and_the_conflict_question) {
  const std::string id = plant("Scan", SAMPLE)["assetId"];
  const fs::path target = data_.path() / "out";
  fs::create_directories(target);

  auto first = run({"asset", "download", "--asset-id", id, "--destination", target.string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // Exact equality also shows that the hidden metadata document is not written without
  // --include-hidden-files.
  EXPECT_EQ(tree_of(target), contents(SAMPLE));  // no internal file either
  for (const auto& [path, file] : SAMPLE) EXPECT_EQ(mtime_us(target / path), file.mtime_us) << path;
  EXPECT_NE(first.out.find("Downloading files from Asset " + id + "\n"), std::string::npos);
  EXPECT_NE(first.out.find("Summary of files to download:\n"), std::string::npos) << first.out;
  // Four files counts every SAMPLE entry, empty.txt included.
  EXPECT_NE(first.out.find("    Downloaded 4 files totaling "), std::string::npos) << first.out;

  // --retry skips every existing file: nothing moves, nothing is copied.
  write_text(target / "a.txt", "local edit");
  auto retry = run({"asset", "download", "--asset-id", id, "--destination", target.string(),
                    "--retry", "--output", "json"});
  ASSERT_EQ(retry.status, 0) << retry.out << retry.err;
  auto lines = lines_of(retry.out);
  ASSERT_GE(lines.size(), 3u) << retry.out;
  // The exact text pins the JSON line format, spacing included.
  EXPECT_EQ(lines.front(), "{\"messageType\": \"title\", \"value\": \"" + id + "\"}");
  EXPECT_EQ(json::parse(lines[1])["messageType"], "presummary");
  EXPECT_EQ(lines.back(), "{\"messageType\": \"summary\", \"value\": \"Downloaded 0 files\"}");
  EXPECT_EQ(tree_of(target).size(), SAMPLE.size());
  EXPECT_EQ(read_text(target / "a.txt"), "local edit");

  // The question: n cancels without writing; 3 (the default) writes copies; 2 overwrites.
  auto cancelled = run({"asset", "download", "--asset-id", id, "--destination", target.string()},
                       {.stdin_text = "n\n"});
  EXPECT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
  EXPECT_NE(cancelled.out.find("The following files already exist in your local directory:\n"),
            std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("> Please enter your choice (1, 2, 3, or n to cancel the download)"),
            std::string::npos);
  EXPECT_NE(cancelled.out.find("Download canceled.\n"), std::string::npos);
  EXPECT_EQ(tree_of(target).size(), SAMPLE.size());

  // An empty answer takes the default, which writes copies named with " (1)" before the extension,
  // in subdirectories too, and leaves the edited a.txt alone.
  auto copies = run({"asset", "download", "--asset-id", id, "--destination", target.string()},
                    {.stdin_text = "\n"});
  ASSERT_EQ(copies.status, 0) << copies.out << copies.err;
  EXPECT_EQ(read_text(target / "a (1).txt"), "alpha\n");
  EXPECT_EQ(read_text(target / "sub/deep/c (1).bin"), SAMPLE.at("sub/deep/c.bin").content);
  EXPECT_EQ(read_text(target / "a.txt"), "local edit");

  // With the download narrowed to a.txt, answer 2 overwrites it in place, and no stacked name such
  // as "a (1) (1).txt" appears.
  auto overwrite =
      run({"asset", "download", "--asset-id", id, "--destination", target.string(), "a.txt"},
          {.stdin_text = "2\n"});
  ASSERT_EQ(overwrite.status, 0) << overwrite.out << overwrite.err;
  EXPECT_EQ(read_text(target / "a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(target / "a (1) (1).txt"));

  // --yes without a resolution makes copies; the option names one outright.
  auto yes = run({"asset", "download", "--asset-id", id, "--destination", target.string(), "--yes",
                  "empty.txt"});
  ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
  EXPECT_TRUE(fs::exists(target / "empty (1).txt"));
  // With skip named outright, the existing sub/b.png counts as not downloaded.
  auto named = run({"asset", "download", "--asset-id", id, "--destination", target.string(),
                    "--conflict-resolution", "skip", "sub/b.png", "--output", "json"});
  EXPECT_EQ(lines_of(named.out).back(),
            "{\"messageType\": \"summary\", \"value\": \"Downloaded 0 files\"}");

  // Hidden files only on request; a path the version lacks downloads nothing.
  const fs::path hidden = data_.path() / "hidden";
  fs::create_directories(hidden);
  // A fresh directory with --include-hidden-files receives the metadata document under its hidden
  // file name.
  ASSERT_EQ(run({"asset", "download", "--asset-id", id, "--destination", hidden.string(),
                 "--include-hidden-files"})
                .status,
            0);
  EXPECT_TRUE(fs::exists(hidden / ".veldra_mgmt_asset_metadata.json"));
  // A path that the version lacks is not an error; the summary reports 0 files.
  auto nothing = run({"asset", "download", "--asset-id", id, "--destination",
                      (data_.path() / "hidden").string(), "no/such.txt", "--output", "json"});
  EXPECT_EQ(lines_of(nothing.out).back(),
            "{\"messageType\": \"summary\", \"value\": \"Downloaded 0 files\"}");
}

// In JSON mode standard output carries JSON lines only: with no terminal to ask the conflict
// question on, the download fails at once, naming the options that answer it, and writes nothing.
TEST_F(cli_asset_read, json_download_over_existing_files_without_a_terminal_fails_at_once) {
  const std::string id = plant("Clash", SAMPLE)["assetId"];
  const fs::path target = data_.path() / "clash";
  fs::create_directories(target);
  write_text(target / "a.txt", "local edit");
  // Every output line must parse as JSON on its own; empty output passes.
  auto every_line_is_json = [](const std::string& out) {
    for (const auto& line : lines_of(out))
      if (!json::accept(line)) return false;
    return true;
  };

  // An answer waits on standard input, but a pipe is no terminal.
  auto refused = run(
      {"asset", "download", "--asset-id", id, "--destination", target.string(), "--output", "json"},
      {.stdin_text = "3\n"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(every_line_is_json(refused.out)) << refused.out;
  auto lines = lines_of(refused.out);
  ASSERT_FALSE(lines.empty());
  const json last = json::parse(lines.back());
  EXPECT_EQ(last["messageType"], "error");
  const std::string text = last.value("value", "");
  EXPECT_NE(text.find("--conflict-resolution"), std::string::npos) << text;
  EXPECT_NE(text.find("--yes"), std::string::npos) << text;
  // The directory still holds only the edited a.txt, so nothing was written before the refusal.
  EXPECT_EQ(tree_of(target), (std::map<std::string, std::string>{{"a.txt", "local edit"}}));

  // --yes answers the question in JSON mode as well: a copy is written and the original is kept.
  auto answered = run({"asset", "download", "--asset-id", id, "--destination", target.string(),
                       "--output", "json", "--yes"});
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_TRUE(every_line_is_json(answered.out)) << answered.out;
  EXPECT_EQ(read_text(target / "a (1).txt"), "alpha\n");
  EXPECT_EQ(read_text(target / "a.txt"), "local edit");
}

// The main road: a tree made into an asset comes back byte for byte, with its times.
TEST_F(cli_asset_read, create_then_download_gives_the_same_tree) {
  const fs::path source = data_.path() / "source";
  // The tree covers a directory name with a space, a non-ASCII UTF-8 file name and an empty file,
  // each with its own time.
  const Tree files = {
      {"README.txt", {"Survey of the north site.\n", 1600000000250000}},
      {"shots/day 1/scan.bin", {std::string(300000, '\x7f') + "end", 1500000000000007}},
      {"shots/\xc3\xa9t\xc3\xa9.csv", {"t,d\n0,1.5\n", 1700000000999999}},
      {"notes/empty.txt", {"", 1400000000000000}}};
  for (const auto& [path, file] : files) {
    fs::create_directories((source / path).parent_path());
    write_text(source / path, file.content);
    // Microseconds split into seconds and nanoseconds; for example 1600000000250000 gives
    // 1600000000 s and 250000000 ns, used for both access and modification time.
    const timespec times[2] = {{file.mtime_us / 1000000, (file.mtime_us % 1000000) * 1000},
                               {file.mtime_us / 1000000, (file.mtime_us % 1000000) * 1000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / path).c_str(), times, 0), 0);
  }
  auto created = run({"asset", "create", "--asset-name", "Tree", "--directory", source.string(),
                      "--yes", "--output", "json"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // In JSON mode the last output line holds the new asset's id.
  const std::string id = json::parse(lines_of(created.out).back())["AssetId"];

  auto listed = result({"asset", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["assetId"], id);
  // The file count covers the four user files only.
  EXPECT_EQ(listed[0]["fileCount"], files.size());

  const fs::path target = data_.path() / "copy";
  fs::create_directories(target);
  auto downloaded = run({"asset", "download", "--asset-id", id, "--destination", target.string()});
  ASSERT_EQ(downloaded.status, 0) << downloaded.out << downloaded.err;
  EXPECT_EQ(tree_of(target), tree_of(source));
  for (const auto& [path, file] : files) EXPECT_EQ(mtime_us(target / path), file.mtime_us) << path;

  // A second download with --retry finds every file present, downloads 0 and leaves the tree as it
  // was.
  auto again = run({"asset", "download", "--asset-id", id, "--destination", target.string(),
                    "--retry", "--output", "json"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(lines_of(again.out).back(),
            "{\"messageType\": \"summary\", \"value\": \"Downloaded 0 files\"}");
  EXPECT_EQ(tree_of(target), tree_of(source));
}

TEST_F(cli_asset_read, bad_downloads_end_with_status_one_and_their_messages) {
  const std::string id = plant("Scan", SAMPLE)["assetId"];
  fs::create_directories(data_.path() / "out");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--asset-id", id, "--destination", "relative/out"},
       "The provided root path is not an absolute path: relative/out"},
      {{"--asset-id", "asset-missing", "--destination", (data_.path() / "out").string()},
       "Asset asset-missing does not exist in project " + project_id()},
      {{"--asset-id", id, "--version-id", "v2", "--destination", (data_.path() / "out").string()},
       "Invalid version"},
      {{"--asset-id", id, "--version-id", id + "-version-9", "--destination",
        (data_.path() / "out").string()},
       "Invalid version"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"asset", "download"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case runs twice: the plain run must print the message, and the JSON run must end with
    // an error line holding exactly that message.
    auto verbose = run(args);
    EXPECT_EQ(verbose.status, 1) << verbose.out;
    EXPECT_NE(verbose.out.find(c.message), std::string::npos) << verbose.out;
    args.insert(args.end(), {"--output", "json"});
    auto as_json = run(args);
    EXPECT_EQ(as_json.status, 1);
    EXPECT_EQ(lines_of(as_json.out).back(),
              "{\"messageType\": \"error\", \"value\": \"" + c.message + "\"}")
        << as_json.out;
  }
  // An empty directory shows that no failing case wrote anything.
  EXPECT_TRUE(fs::is_empty(data_.path() / "out"));

  // An object whose bytes do not match its hash (planted past the store's own check) never
  // reaches the destination; the others do, and the command fails naming the missing file.
  check_content_digests(false);
  cask_client().put_object(bucket_, data_key(ja::hash_data("alpha\n")), {.data = "forged\n"});
  auto forged = run(
      {"asset", "download", "--asset-id", id, "--destination", (data_.path() / "out").string()});
  EXPECT_EQ(forged.status, 1) << forged.out << forged.err;
  // The other three files still arrive; the failure names a.txt alone.
  EXPECT_NE(forged.out.find("1 file did not arrive:\n  a.txt: "), std::string::npos) << forged.out;
  auto arrived = tree_of(data_.path() / "out");
  EXPECT_EQ(arrived.count("a.txt"), 0u);
  EXPECT_EQ(arrived.size(), SAMPLE.size() - 1);
  // No file whose name contains "a.txt" is left behind at all, whether under its own name or any
  // other.
  for (const auto& item : fs::recursive_directory_iterator(data_.path() / "out"))
    EXPECT_EQ(item.path().filename().string().find("a.txt"), std::string::npos) << item.path();
}

TEST_F(cli_asset_read, list_get_and_file_outputs) {
  // The empty description is what the key-order check below expects to see left out.
  const json scan = plant("Scan", SAMPLE, std::nullopt, "");
  const std::string id = scan["assetId"];
  plant("alpha", {{"x.txt", {"x"}}});
  plant("Beta", {{"y.txt", {"y"}}});

  auto listed = result({"asset", "list"});
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // The order alpha, Beta, Scan ignores case; plain byte order would put the uppercase names
  // first.
  EXPECT_EQ(listed[0]["assetName"], "alpha");
  EXPECT_EQ(listed[1]["assetName"], "Beta");
  EXPECT_EQ(listed[2]["assetName"], "Scan");
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were printed, and the whole list is on the first
  // line.
  const auto ordered =
      nlohmann::ordered_json::parse(lines_of(run({"asset", "list", "--output", "json"}).out)[0]);
  for (const auto& [key, value] : ordered[2].items()) keys.push_back(key);
  // Summary fields only, in their order; the empty description is left out.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"assetId", "projectId", "projectName", "currentVersionId",
                                      "assetName", "state", "uploadState", "fileCount", "totalSize",
                                      "createdAt", "createdBy", "updatedAt", "updatedBy"}));

  auto got = result({"asset", "get", "--asset-id", id});
  EXPECT_EQ(got["totalVersions"], 1);
  EXPECT_EQ(got["versionId"], id + "-version-1");
  EXPECT_EQ(got["metadata"], json::array());
  EXPECT_EQ(got["createdBy"], "tester");
  EXPECT_FALSE(got.contains("manifest"));
  // Manifests and metadata documents never change: a second read takes them from the cache
  // (the store now holds other bytes under their keys, which only a store that does not check
  // content keys would take).
  check_content_digests(false);
  for (const auto& key : {scan["manifestObjectKey"].get<std::string>(),
                          data_key(json::parse(cask_client().get_object_bytes(
                              bucket_, scan["manifestObjectKey"]))["paths"]
                                       .back()["hash"])})
    cask_client().put_object(bucket_, key, {.data = "spoiled"});
  EXPECT_EQ(result({"asset", "get", "--asset-id", id})["createdBy"], "tester");
  auto yaml = run({"asset", "get", "--asset-id", id});
  EXPECT_NE(yaml.out.find("\nversionId: " + id + "-version-1\n"), std::string::npos) << yaml.out;

  auto files = result({"asset", "file", "list", "--asset-id", id});
  ASSERT_EQ(files["files"].size(), 4u) << files.dump();
  // The library asks the service for two more than the user: the largest pages work too.
  for (const char* size : {"999", "1000", "2147483645"})
    EXPECT_EQ(result({"asset", "file", "list", "--asset-id", id, "--max-results", size}), files)
        << size;
  // Files come sorted by path: a.txt, empty.txt, sub/b.png, sub/deep/c.bin.
  const json& a = files["files"][0];
  EXPECT_EQ(a["path"], "a.txt");
  EXPECT_EQ(a["state"], "READY");
  EXPECT_EQ(a["analysisState"], "none");
  EXPECT_EQ(a["hasSuggestedMetadata"], false);
  EXPECT_EQ(a["key"], data_key(ja::hash_data("alpha\n")));
  EXPECT_EQ(a["mtime"], 1700000000123456);
  EXPECT_FALSE(a.contains("url"));
  // The hidden file sorts first because '.' comes before any letter.
  auto hidden = result({"asset", "file", "list", "--asset-id", id, "--include-hidden-files"});
  EXPECT_EQ(hidden["files"][0]["path"], ".veldra_mgmt_asset_metadata.json");
  // --root sub keeps only sub/b.png and sub/deep/c.bin.
  auto paged = result({"asset", "file", "list", "--asset-id", id, "--root", "sub"});
  ASSERT_EQ(paged["files"].size(), 2u);
  EXPECT_EQ(paged["files"][0]["path"], "sub/b.png");

  // URLs read the objects without credentials; an image is its own preview.
  auto with_urls = result({"asset", "file", "list", "--asset-id", id, "--include-urls"});
  // Index 2 is sub/b.png in the path order above.
  const json& png = with_urls["files"][2];
  ASSERT_EQ(png["path"], "sub/b.png");
  EXPECT_EQ(png["previewType"], "jpg");
  // The request carries no session, so the URL alone must grant the read.
  auto fetched = vireo::perform({.method = "GET", .url = png["url"]}, config_);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, SAMPLE.at("sub/b.png").content);
  // With all versions, the result maps each path to its version ids and their URLs; the hidden
  // metadata document is left out.
  auto by_version = result(
      {"asset", "file", "list", "--asset-id", id, "--include-urls", "--include-all-versions"});
  EXPECT_EQ(by_version["a.txt"][id + "-version-1"], with_urls["files"][0]["url"]);
  EXPECT_FALSE(by_version.contains(".veldra_mgmt_asset_metadata.json"));

  auto one = result({"asset", "file", "get", "--asset-id", id, "--path", "sub/b.png"});
  EXPECT_EQ(one["path"], "sub/b.png");

  // File credentials read exactly that object.
  auto issued = run({"asset", "file", "get-credentials", "--asset-id", id, "--path", "a.txt",
                     "--output", "json"});
  ASSERT_EQ(issued.status, 0) << issued.out;
  // ordered_json keeps the printed key order, which the next check pins.
  const auto credentials = nlohmann::ordered_json::parse(lines_of(issued.out).back());
  std::vector<std::string> names;
  for (const auto& [key, value] : credentials.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"accessKeyId", "secretAccessKey", "sessionToken",
                                             "hash", "path", "caskBucket", "objectKey"}));
  // A session built from only the returned keys reads exactly the named object, and reading
  // another data object is refused with 403.
  auto scoped = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = "local",
      .credentials = vireo::Credentials{credentials["accessKeyId"], credentials["secretAccessKey"],
                                        credentials["sessionToken"]}});
  EXPECT_EQ(
      cask_client(scoped).get_object_bytes(credentials["caskBucket"], credentials["objectKey"]),
      "alpha\n");
  EXPECT_EQ(error_of([&] {
              cask_client(scoped).get_object_bytes(bucket_, data_key(ja::hash_data("x")));
            }).second,
            403);
}

TEST_F(cli_asset_read, a_missing_target_ends_with_status_one_and_says_what_and_where) {
  const std::string id = plant("Scan", SAMPLE)["assetId"];
  const std::string p = project_id();
  // The library id comes from the first listed library; it appears in the message for an unknown
  // project.
  const std::string library = result({"library", "list"})[0]["libraryId"];
  const std::string in_asset = " was not found in asset " + id + " of project " + p + ".";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"get", "--asset-id", "asset-none"}, "Asset asset-none was not found in project " + p + "."},
      {{"get", "--asset-id", id, "--version-id", id + "-version-9"},
       "Version " + id + "-version-9" + in_asset},
      {{"get", "--asset-id", id, "--project-id", "project-none"},
       "Project project-none was not found in library " + library + "."},
      {{"delete", "--asset-id", "asset-none"},
       "Asset asset-none was not found in project " + p + "."},
      {{"delete", "--asset-id", "asset-none", "--force"},
       "Asset asset-none was not found in project " + p + "."},
      {{"restore-deleted", "--project-id", p, "--asset-id", "asset-none"},
       "Asset asset-none was not found in project " + p + "."},
      {{"file", "list", "--asset-id", "asset-none"},
       "Asset asset-none was not found in project " + p + "."},
      {{"file", "list", "--asset-id", id, "--version-id", "v2"}, "Version v2" + in_asset},
      {{"file", "get", "--asset-id", id, "--path", "nope.txt"}, "File nope.txt" + in_asset},
      {{"file", "get", "--asset-id", id, "--version-id", id + "-version-1", "--path", "nope.txt"},
       "File nope.txt was not found in version " + id + "-version-1 of asset " + id + "."},
      // A directory is not a file of the asset.
      {{"file", "get-credentials", "--asset-id", id, "--path", "sub"}, "File sub" + in_asset},
      {{"file", "get-credentials", "--asset-id", "asset-none", "--path", "a.txt"},
       "Asset asset-none was not found in project " + p + "."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"asset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_not_found(args, c.line);
  }
  // Nothing was deleted on the way.
  EXPECT_EQ(result({"asset", "get", "--asset-id", id})["assetId"], id);
}

TEST_F(cli_asset_read, versions_show_their_changes) {
  const std::string id = plant("Scan", SAMPLE)["assetId"];
  Tree second = SAMPLE;
  // The new a.txt is 10 bytes, which is the latestSize expected below, and empty.txt is dropped
  // from version 2.
  second["a.txt"] = {"alpha two\n", 1700000001000000};
  second.erase("empty.txt");
  plant("Scan", second, id);

  auto latest = result({"asset", "get", "--asset-id", id});
  EXPECT_EQ(latest["totalVersions"], 2);
  EXPECT_EQ(latest["versionId"], id + "-version-2");
  auto first = result({"asset", "get", "--asset-id", id, "--version-id", id + "-version-1"});
  EXPECT_EQ(first["versionId"], id + "-version-1");
  // The latest record's versions list begins with version 1, whose manifest key matches the one
  // reported for that version.
  EXPECT_EQ(first["manifestObjectKey"], latest["versions"][0]["manifestObjectKey"]);

  // The old version's a.txt is not the latest one: its latest size and time come along.
  auto files =
      result({"asset", "file", "list", "--asset-id", id, "--version-id", id + "-version-1"});
  json a;
  for (const auto& file : files["files"])
    if (file["path"] == "a.txt") a = file;
  EXPECT_EQ(a["latest"], false) << files.dump();
  EXPECT_EQ(a["latestSize"], 10);
  EXPECT_EQ(a["latestMtime"], 1700000001000000);

  // Downloading the first version brings its bytes back.
  const fs::path target = data_.path() / "v1";
  fs::create_directories(target);
  ASSERT_EQ(run({"asset", "download", "--asset-id", id, "--version-id", id + "-version-1",
                 "--destination", target.string()})
                .status,
            0);
  // Version 1 brings back the original a.txt and the empty file that version 2 dropped.
  EXPECT_EQ(tree_of(target), contents(SAMPLE));
}

TEST_F(cli_asset_read, soft_delete_restore_and_forced_delete) {
  const std::string id = plant("Scan", SAMPLE)["assetId"];
  plant("Other", {{"x.txt", {"x"}}});

  // A soft delete marks the asset PENDING_DELETE, hides it from the list and shows it in
  // list-soft-deleted with a ttl.
  auto deleted = result({"asset", "delete", "--asset-id", id});
  EXPECT_EQ(deleted["assetState"], "PENDING_DELETE");
  EXPECT_EQ(result({"asset", "list"}).size(), 1u);
  auto soft = result({"asset", "list-soft-deleted"});
  ASSERT_EQ(soft.size(), 1u) << soft.dump();
  EXPECT_EQ(soft[0]["assetId"], id);
  EXPECT_TRUE(soft[0].contains("ttl"));
  std::string last_key;
  const auto ordered = nlohmann::ordered_json::parse(
      lines_of(run({"asset", "list-soft-deleted", "--output", "json"}).out)[0]);
  for (const auto& [key, value] : ordered[0].items()) last_key = key;
  // ttl must be the last field printed.
  EXPECT_EQ(last_key, "ttl");
  EXPECT_EQ(result({"asset", "list-soft-deleted", "--project-id", project_id()}), soft);

  // Restoring requires --project-id; leaving it out is a usage error with status 2.
  auto restore_without_project = run({"asset", "restore-deleted", "--asset-id", id});
  EXPECT_EQ(restore_without_project.status, 2);
  auto restored =
      result({"asset", "restore-deleted", "--project-id", project_id(), "--asset-id", id});
  EXPECT_EQ(restored["assetState"], "DRAFT");
  EXPECT_EQ(result({"asset", "list"}).size(), 2u);
  // With no soft-deleted assets, JSON mode prints nothing at all, not even an empty array.
  EXPECT_EQ(run({"asset", "list-soft-deleted", "--output", "json"}).out, "");

  // A forced delete removes the asset outright: get fails, and it does not appear among the
  // soft-deleted assets.
  auto forced = run({"asset", "delete", "--asset-id", id, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_EQ(run({"asset", "get", "--asset-id", id}).status, 1);
  EXPECT_EQ(result({"asset", "list"}).size(), 1u);
  EXPECT_EQ(run({"asset", "list-soft-deleted", "--output", "json"}).out, "");
}

TEST_F(cli_asset_read, search_by_pattern_and_by_filter) {
  plant("Harbour Scan", SAMPLE, std::nullopt, "north quay");
  plant("alpha", {{"x.txt", {"x"}}});

  // The pattern matches regardless of case.
  auto by_pattern = result({"asset", "search-assets", "--pattern", "harbour SCAN"});
  ASSERT_EQ(by_pattern["assets"].size(), 1u) << by_pattern.dump();
  EXPECT_EQ(by_pattern["assets"][0]["assetName"], "Harbour Scan");
  auto by_filter = result({"asset", "search-assets", "--filters", "assetName", "eq", "alpha"});
  ASSERT_EQ(by_filter["assets"].size(), 1u);
  EXPECT_EQ(by_filter["assets"][0]["assetName"], "alpha");
  // With OR, either filter is enough, so both assets match.
  auto either = result({"asset", "search-assets", "--filters", "assetName", "eq", "alpha",
                        "--filters", "description", "contains", "quay", "--operator", "OR"});
  EXPECT_EQ(either["assets"].size(), 2u);

  // The pattern is a regular expression: the escaped dot and the end anchor pick only sub/b.png.
  auto files = result({"asset", "search-files", "--pattern", "b\\.png$"});
  ASSERT_EQ(files["files"].size(), 1u) << files.dump();
  EXPECT_EQ(files["files"][0]["path"], "sub/b.png");
  // The txt files are a.txt (6 bytes), x.txt (1) and empty.txt (0); sorted by size descending with
  // a page of 2, a.txt comes first.
  auto sorted = result({"asset", "search-files", "--filters", "type", "eq", "txt", "--sort", "size",
                        "--sort-descending", "true", "--page-size", "2"});
  ASSERT_EQ(sorted["files"].size(), 2u);
  EXPECT_EQ(sorted["files"][0]["path"], "a.txt");

  // A search with no parameter is a usage error: status 2 with the message on standard error.
  auto none = run({"asset", "search-assets"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("No valid search parameter provided."), std::string::npos) << none.err;
}

TEST_F(cli_asset_read, validate_in_both_modes) {
  fs::create_directories(data_.path() / "content");
  write_text(data_.path() / "content" / "a.txt", "a");
  auto verbose = run({"asset", "validate", "--asset-name", "site", "--directory",
                      (data_.path() / "content").string()});
  EXPECT_EQ(verbose.status, 0);
  // The exact output is the result lines with their marks, then the result as YAML.
  EXPECT_EQ(
      verbose.out,
      "\u2713 Asset validation passed for 'site'\n"
      "\u26a0 Warning: No template specified - skipping validation\n"
      "valid: true\nerrors: []\nwarnings:\n  - No template specified - skipping validation\n\n");
  // Folder validation without --directory reports invalid, yet still exits with status 0.
  auto as_json = run({"asset", "validate", "--asset-name", "site", "--validate-folder-structure",
                      "--output", "json"});
  EXPECT_EQ(as_json.status, 0);
  EXPECT_EQ(as_json.out,
            "{\"valid\": false, \"errors\": [\"No files or directories provided\"], "
            "\"warnings\": []}\n");
  auto failed = run({"asset", "validate", "--asset-name", "site", "--validate-folder-structure"});
  EXPECT_NE(failed.out.find("\u2717 Folder structure validation failed for 'site'\n"
                            "  Error: No files or directories provided\n"),
            std::string::npos)
      << failed.out;
}

}  // namespace
}  // namespace veldra::testing
