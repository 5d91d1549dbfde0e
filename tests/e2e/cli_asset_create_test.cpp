// `asset create` through the built binary against nimbra-local: the JSON line protocol, what
// lands in the store, content stored once, and bad input refused before anything is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "e2e/cli_fixture.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
namespace ja = veldra::job_attachments;
using nlohmann::json;
using Strings = std::vector<std::string>;

class cli_asset_create : public CliTest {
 protected:
  cli_asset_create() {
    project_ = create_project("assets");
    project_id_ = project_["projectId"];
    bucket_ = project_["caskBucketName"];
    root_prefix_ = project_["rootPrefix"];

    // A small tree: two files at the top, one below, and a thumbnail beside it (outside).
    tree_ = data_.path() / "tree";
    fs::create_directories(tree_ / "sub");
    write_text(tree_ / "a.txt", "alpha");
    write_text(tree_ / "b.bin", std::string(70000, 'b'));
    write_text(tree_ / "sub" / "c.txt", "gamma");
    thumbnail_ = data_.path() / "thumb.png";
    write_text(thumbnail_, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  }

  using CliTest::run;
  ProcessResult run(const Strings& args, std::string stdin_text) {
    return CliTest::run(args, {.stdin_text = std::move(stdin_text)});
  }

  Strings create_args(const std::string& name, const Strings& extra = {}) {
    Strings args{"asset", "create", "--project-id", project_id_, "--asset-name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Every object below the project's prefix.
  Strings objects() {
    Strings keys;
    std::optional<std::string> token;
    do {
      json page = cask_client().list_objects_v2(bucket_, root_prefix_ + "/", 1000, token);
      for (const auto& object : page.value("Contents", json::array()))
        keys.push_back(object["Key"]);
      token.reset();
      if (page.value("IsTruncated", false)) token = page["NextContinuationToken"];
    } while (token);
    return keys;
  }

  json project_;
  std::string project_id_, root_prefix_;
  fs::path tree_, thumbnail_;
};

TEST_F(cli_asset_create, json_mode_prints_the_protocol_lines_in_order) {
  auto ran = run(create_args("lines", {"--directory", tree_.string(), "--output", "json"}));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  Strings lines = lines_of(ran.out);
  ASSERT_GE(lines.size(), 9u) << ran.out;

  EXPECT_EQ(lines[0], R"({"messageType": "title", "value": "lines"})");
  std::smatch id;
  ASSERT_TRUE(std::regex_match(
      lines[1], id,
      std::regex(R"re(\{"messageType": "title", "value": "(asset-[0-9a-f]{32})"\})re")))
      << lines[1];
  const std::string asset_id = id[1];

  // Progress lines, "100", the summary; twice (hashing, upload); then the result.
  const std::regex progress(R"(\{"messageType": "progress", "value": "\d{1,3}"\})");
  std::size_t at = 2;
  for (
      const char* summary :
      {R"({"messageType": "summary", "value": "Hashing Summary: Processed 3 files, skipped 0 files."})",
       R"({"messageType": "summary", "value": "Upload Summary: Uploaded 3 new files, 0 were pre-existing."})"}) {
    std::size_t first = at;
    while (at < lines.size() && std::regex_match(lines[at], progress)) ++at;
    ASSERT_GT(at, first) << "no progress lines before " << summary << "\n" << ran.out;
    EXPECT_EQ(lines[at - 1], R"({"messageType": "progress", "value": "100"})");
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at++], summary);
  }
  ASSERT_EQ(at + 1, lines.size()) << ran.out;
  EXPECT_EQ(lines[at], R"({"AssetId": ")" + asset_id + R"("})");
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(fs::exists(tree_ / "lines.json"));
}

TEST_F(cli_asset_create, stored_documents_read_back_and_content_is_stored_once) {
  const std::string metadata_json = R"({"metadataVersion": "2024-06-18", "description": "survey",
      "metadataAttributes": [{"name": "site", "source": "user", "type": "string", "value": "north"}]})";
  auto ran = run(
      create_args("first", {"--directory", tree_.string(), "--thumbnail-file", thumbnail_.string(),
                            "--asset-metadata-json", metadata_json, "--yes"}));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(
      ran.out, id, std::regex(R"re(Asset (asset-[0-9a-f]{32}) created Successfully!)re")))
      << ran.out;
  EXPECT_NE(ran.out.find("AssetId: " + std::string(id[1])), std::string::npos);
  EXPECT_NE(ran.err.find("Uploading Attachments"), std::string::npos);
  // The thumbnail from outside the folder is internal: the three files of the tree are new.
  EXPECT_NE(ran.out.find("Uploaded 3 new files totaling"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("0 were pre-existing"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(tree_ / "first.json"));

  // The manifest: the only object below the manifest prefix.
  const std::string manifest_prefix = project_["manifestPrefix"].get<std::string>() + "/";
  Strings manifests;
  for (const auto& key : objects())
    if (key.starts_with(manifest_prefix)) manifests.push_back(key);
  ASSERT_EQ(manifests.size(), 1u);
  ja::AssetManifest manifest =
      ja::decode_manifest(cask_client().get_object_bytes(bucket_, manifests[0]));
  Strings paths;
  for (const auto& entry : manifest.paths) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (Strings{".veldra_mgmt_asset_metadata.json", ".veldra_mgmt_asset_thumbnail.jpg",
                            "a.txt", "b.bin", "sub/c.txt"}));

  // Every data object holds the bytes its key names.
  for (const auto& entry : manifest.paths) {
    const std::string key = root_prefix_ + "/Data/" + entry.hash + ".xxh128";
    const std::string bytes = cask_client().get_object_bytes(bucket_, key);
    EXPECT_EQ(ja::hash_data(bytes), entry.hash) << entry.path;
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), entry.size) << entry.path;
  }

  // The metadata document decodes, validates and records the first version.
  std::string metadata_hash;
  for (const auto& entry : manifest.paths)
    if (entry.path == ".veldra_mgmt_asset_metadata.json") metadata_hash = entry.hash;
  ja::AssetMetadata metadata = ja::decode_metadata(
      cask_client().get_object_bytes(bucket_, root_prefix_ + "/Data/" + metadata_hash + ".xxh128"));
  EXPECT_EQ(metadata.assetId, std::string(id[1]));
  EXPECT_EQ(metadata.assetName, "first");
  EXPECT_EQ(metadata.projectId, project_id_);
  EXPECT_EQ(metadata.description, "survey");
  ASSERT_EQ(metadata.metadataAttributes.size(), 1u);
  EXPECT_EQ(metadata.metadataAttributes[0].name, "site");
  ASSERT_TRUE(metadata.history);
  ASSERT_EQ(metadata.history->size(), 1u);
  EXPECT_EQ(metadata.history->front().versionId, std::string(id[1]) + "-version-1");
  Strings added = *metadata.history->front().fileChanges.added;
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Strings{"a.txt", "b.bin", "sub/c.txt"}));
  EXPECT_FALSE(metadata.createdBy.value_or("").empty());

  // The same files again: only a new manifest and a new metadata document are stored.
  const std::size_t before = objects().size();
  auto again = run(create_args("second", {"--directory", tree_.string(), "--thumbnail-file",
                                          thumbnail_.string(), "--output", "json"}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Upload Summary: Uploaded 0 new files, 3 were pre-existing."),
            std::string::npos)
      << again.out;
  EXPECT_EQ(objects().size(), before + 2);
}

TEST_F(cli_asset_create, a_file_rewritten_in_place_is_hashed_again_though_its_folder_is_unchanged) {
  const std::string manifest_prefix = project_["manifestPrefix"].get<std::string>() + "/";
  auto manifest_keys = [&] {
    Strings keys;
    for (const auto& key : objects())
      if (key.starts_with(manifest_prefix)) keys.push_back(key);
    return keys;
  };
  auto first = run(create_args("before", {"--directory", tree_.string(), "--output", "json"}));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const Strings before = manifest_keys();
  ASSERT_EQ(before.size(), 1u);

  // The same size and a later time for the file; its folder's time is set back as it was, so
  // only the file's own status tells that it changed.
  const fs::path changed = tree_ / "a.txt";
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(tree_.c_str(), &folder), 0);
  ASSERT_EQ(::stat(changed.c_str(), &file), 0);
  write_text(changed, "ALPHA");
  struct timespec file_times[2] = {file.st_atim, file.st_mtim};
  file_times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), file_times, 0), 0);
  struct timespec folder_times[2] = {folder.st_atim, folder.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree_.c_str(), folder_times, 0), 0);

  auto second = run(create_args("after", {"--directory", tree_.string(), "--output", "json"}));
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  Strings after = manifest_keys();
  ASSERT_EQ(after.size(), 2u);
  const std::string key = after[0] == before[0] ? after[1] : after[0];
  ja::AssetManifest manifest = ja::decode_manifest(cask_client().get_object_bytes(bucket_, key));
  const ja::ManifestPath* entry = nullptr;
  for (const auto& path : manifest.paths)
    if (path.path == "a.txt") entry = &path;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, ja::hash_data("ALPHA"));
  EXPECT_EQ(entry->size, 5);
  EXPECT_EQ(entry->mtime, static_cast<std::int64_t>(file_times[1].tv_sec) * 1000000 +
                              file_times[1].tv_nsec / 1000);
  EXPECT_EQ(
      cask_client().get_object_bytes(bucket_, root_prefix_ + "/Data/" + entry->hash + ".xxh128"),
      "ALPHA");
}

TEST_F(cli_asset_create, bad_input_fails_before_anything_is_registered) {
  ASSERT_EQ(run(create_args("taken", {"--file", (tree_ / "a.txt").string(), "--yes"})).status, 0);
  const Strings stored = objects();

  fs::create_directories(data_.path() / "escapes");
  write_text(data_.path() / "escapes" / "ok.txt", "ok");
  fs::create_symlink(data_.path() / "tree", data_.path() / "escapes" / "out");

  struct Case {
    std::string name;
    Strings args;
    std::string message;    // what the output holds
    fs::path working_file;  // must not be left behind
  };
  const std::vector<Case> cases{
      {"taken",
       {"--directory", tree_.string()},
       "Asset names must be unique: asset asset-",
       tree_ / "taken.json"},
      {"missing",
       {"--directory", tree_.string(), "--file", (tree_ / "nope.txt").string(),
        "--require-paths-exist"},
       "Missing input files:\n\t" + (tree_ / "nope.txt").string(),
       tree_ / "missing.json"},
      {"escaping",
       {"--directory", (data_.path() / "escapes").string()},
       (data_.path() / "escapes" / "out").string(),
       data_.path() / "escapes" / "escaping.json"},
      {"badmeta",
       {"--directory", tree_.string(), "--asset-metadata-json",
        R"({"metadataVersion": "1999-01-01"})"},
       "",
       tree_ / "badmeta.json"},
  };
  for (const Case& c : cases) {
    Strings args = c.args;
    args.push_back("--yes");
    auto ran = run(create_args(c.name, args));
    EXPECT_EQ(ran.status, 1) << c.name << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find(c.message), std::string::npos) << c.name << "\n" << ran.out;
    EXPECT_FALSE(fs::exists(c.working_file)) << c.name;
    EXPECT_EQ(objects(), stored) << c.name;

    // JSON mode: one "error" line after the title, status 1.
    args.insert(args.end(), {"--output", "json"});
    auto json_ran = run(create_args(c.name, args));
    EXPECT_EQ(json_ran.status, 1) << c.name << "\n" << json_ran.out;
    Strings lines = lines_of(json_ran.out);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(R"({"messageType": "error", "value": ")")) << lines.back();
    EXPECT_FALSE(fs::exists(c.working_file)) << c.name;
  }
  EXPECT_EQ(objects(), stored);
}

TEST_F(cli_asset_create, refused_registration_fails_at_once_and_stores_nothing) {
  const Strings stored = objects();
  inject_fault({{"operation", "CreateAsset"}, {"status", 400}, {"count", 1}});
  const auto started = std::chrono::steady_clock::now();
  auto ran = run(create_args("refused", {"--directory", tree_.string(), "--yes"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("Injected fault"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(tree_ / "refused.json"));
  EXPECT_EQ(objects(), stored);
}

TEST_F(cli_asset_create, dry_run_and_declined_confirmation_end_quietly_with_nothing_made) {
  const Strings stored = objects();
  auto dry = run(create_args("dry", {"--directory", tree_.string(), "--dry-run"}));
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out, "");

  auto declined = run(create_args("declined", {"--directory", tree_.string()}), "n\n");
  EXPECT_EQ(declined.status, 0) << declined.out << declined.err;
  EXPECT_NE(declined.out.find("Do you wish to proceed? [y/N]: "), std::string::npos);
  EXPECT_EQ(declined.out.find("AssetId"), std::string::npos);
  EXPECT_FALSE(fs::exists(tree_ / "declined.json"));
  EXPECT_EQ(objects(), stored);

  // Neither name was taken: both can be created now.
  EXPECT_EQ(run(create_args("dry", {"--directory", tree_.string(), "--yes"})).status, 0);
}

// Through a pseudo-terminal (util-linux `script`), the way a person sees it: bars redrawn in place
// with sizes, files, rate and time left, each ended on its own line before the summary after it.
TEST_F(cli_asset_create,
       a_terminal_shows_sizes_rate_and_time_left_and_summaries_on_their_own_lines) {
  const fs::path many = data_.path() / "many";
  for (int i = 0; i < 5000; ++i) {
    const fs::path dir = many / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    write_text(dir / ("f" + std::to_string(i) + ".txt"), std::string(200 + i % 50, 'x'));
  }
  // A terminal of 160 columns (the pseudo-terminal has no size of its own).
  std::string command = std::string("stty cols 160 && exec '") + VELDRA_MGMT_BIN + "'";
  for (const auto& arg : create_args("many", {"--directory", many.string()}))
    command += " '" + arg + "'";
  auto ran = run_process({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"},
                         {.env = {{"HOME", home_.path().string()},
                                  {"VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt},
                                  {"VELDRA_MGMT_OPT_OUT", "true"}},
                          .stdin_text = "y\n"});
  ASSERT_EQ(ran.status, 0) << ran.out.substr(ran.out.size() > 3000 ? ran.out.size() - 3000 : 0);
  const std::string& screen = ran.out;
  EXPECT_NE(screen.find("created Successfully!"), std::string::npos);
  const std::regex bar(
      R"(\rUploading Attachments  \[[#-]+\] +\d+%  [0-9.]+ [KMG]?B / [0-9.]+ [KMG]?B  )"
      R"(\d+/\d+ files  [0-9.]+ [KMG]?B/s  [0-9:]+ left)");
  EXPECT_TRUE(std::regex_search(screen, bar)) << screen.substr(0, 3000);
  for (const char* summary : {"Hashing Summary:", "Upload Summary:"}) {
    const auto at = screen.find(summary);
    ASSERT_NE(at, std::string::npos) << summary;
    // At the start of a line (the terminal writes "\r\n" for a line break).
    EXPECT_EQ(screen.substr(at - 2, 2), "\r\n") << summary << ": " << screen.substr(at - 200, 220);
  }
}

TEST_F(cli_asset_create, a_create_that_did_not_finish_can_be_repeated) {
  // A run killed with SIGKILL leaves its working metadata file in the folder: a metadata document
  // of that asset name. The next run removes it and goes on; a file of the user's stays.
  ja::InitialMetadataOptions initial;
  write_text(tree_ / "again.json",
             ja::AssetMetadata::create_initial("again", "asset-0123", project_id_, {"a.txt"},
                                               "tester", 1700000000, initial)
                 .encode());
  auto again =
      run(create_args("again", {"--directory", tree_.string(), "--yes", "--output", "json"}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(tree_ / "again.json"));
  write_text(tree_ / "mine.json", R"({"notes": "the user's own file"})");
  auto mine = run(create_args("mine", {"--directory", tree_.string(), "--yes"}));
  EXPECT_EQ(mine.status, 1);
  EXPECT_NE(mine.out.find("conflicts with existing file 'mine.json'"), std::string::npos)
      << mine.out;
  EXPECT_EQ(read_text(tree_ / "mine.json"), R"({"notes": "the user's own file"})");
  fs::remove(tree_ / "mine.json");

  // A name held by a finished asset (the listing may still show it uploading): just the name.
  const std::string id = json::parse(lines_of(again.out).back())["AssetId"];
  auto finished = run(create_args("again", {"--directory", tree_.string(), "--yes"}));
  EXPECT_EQ(finished.status, 1);
  EXPECT_NE(finished.out.find("Asset names must be unique: asset " + id + " is named 'again'."),
            std::string::npos)
      << finished.out;
  EXPECT_EQ(finished.out.find("Its upload"), std::string::npos) << finished.out;

  // A name held by an asset whose upload never finished: the message names it and the way out.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  control.send_json({.operation = "SetAssetUploadState",
                     .method = "PUT",
                     .path = "/assets/" + id + "/upload-state",
                     .headers = {{"content-type", "application/json"}},
                     .body = json{{"uploadState", "PAUSED"}}.dump()});
  auto taken = run(create_args("again", {"--directory", tree_.string(), "--yes"}));
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.out.find("Asset names must be unique: asset " + id +
                           " is named 'again'. Its "
                           "upload is PAUSED"),
            std::string::npos)
      << taken.out;
  EXPECT_NE(taken.out.find("asset delete --asset-id " + id + " --force"), std::string::npos);
  // What an interrupted create can still do: finish it.
  EXPECT_NE(taken.out.find("asset resume-upload --asset-id " + id), std::string::npos) << taken.out;
}

// A file rewritten (same size, other bytes) after it was hashed and before its upload: its bytes
// do not reach the key of its old hash, the run fails naming it, and nothing vouches for that key,
// so a later create of that content stores it.
TEST_F(cli_asset_create, a_file_changed_between_hashing_and_upload_fails_and_poisons_nothing) {
  // XXH128 of 70000 bytes 'b' (xxhsum -H2).
  const std::string b_key = root_prefix_ + "/Data/f8770d147bb2907a716226724e04dbb8.xxh128";
  // The window: the metadata and the manifest are written after hashing; the existence checks of
  // the data files that follow (listings) wait long enough for the file to change.
  const long long puts_before = store_writes("PutObject");
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 0},
                {"count", 100},
                {"latency_ms", 1500}});
  ProcessResult changed;
  std::thread create([&] {
    changed = run(create_args("changed", {"--directory", tree_.string(), "--yes"}));
  });
  for (int i = 0; i < 2000 && store_writes("PutObject") < puts_before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_text(tree_ / "b.bin", std::string(70000, 'B'));
  create.join();
  vireo::ServiceClient control(session_, "_control", config_, "control");
  control.send_json({.operation = "ClearFaults", .method = "DELETE", .path = "/faults"});

  EXPECT_EQ(changed.status, 1) << changed.out << changed.err;
  EXPECT_NE(
      changed.out.find("The file " + (tree_ / "b.bin").string() + " changed after it was hashed"),
      std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("Run the command again"), std::string::npos) << changed.out;
  EXPECT_EQ(changed.out.find("Successfully"), std::string::npos) << changed.out;
  EXPECT_EQ(error_of([&] { cask_client().head_object(bucket_, b_key); }).second, 404);

  // The content the key names, created again: stored, not skipped as already uploaded.
  write_text(tree_ / "b.bin", std::string(70000, 'b'));
  auto again = run(create_args("again", {"--directory", tree_.string(), "--yes"}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, b_key), std::string(70000, 'b'));
}

TEST_F(cli_asset_create, sigterm_during_the_upload_takes_the_working_file_along) {
  // Every data write waits long enough for the signal to arrive while the upload runs.
  inject_fault({{"service", "cask"},
                {"method", "PUT"},
                {"status", 0},
                {"count", 1000},
                {"latency_ms", 3000}});
  const std::string home = home_.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELDRA_MGMT_OPT_OUT", "true", 1);
    ::unsetenv("VELDRA_MGMT_CONFIG_FILE_PATH");
    const std::string tree = tree_.string();
    ::execl(VELDRA_MGMT_BIN, VELDRA_MGMT_BIN, "asset", "create", "--project-id",
            project_id_.c_str(), "--asset-name", "stopped", "--directory", tree.c_str(), "--yes",
            "--output", "json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The working file exists from hashing until the upload ends.
  const fs::path working = tree_ / "stopped.json";
  for (int i = 0; i < 600 && !fs::exists(working); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(working));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(fs::exists(working));
  vireo::ServiceClient control(session_, "_control", config_, "control");
  control.send_json({.operation = "ClearFaults", .method = "DELETE", .path = "/faults"});
}

// When the server goes away mid-run, the command stops handing out files and ends within a
// minute with the endpoint and the system's error, for an upload and for a download alike.
TEST_F(cli_asset_create, a_dead_server_ends_the_run_within_a_minute) {
  const fs::path many = data_.path() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 400; ++i) write_text(many / ("f" + std::to_string(i)), std::to_string(i));
  auto made =
      run(create_args("downloaded", {"--directory", many.string(), "--yes", "--output", "json"}));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string id = json::parse(lines_of(made.out).back())["AssetId"];
  for (int i = 0; i < 400; ++i)
    write_text(many / ("f" + std::to_string(i)), "new " + std::to_string(i));

  const std::string home = home_.path().string();
  auto start = [&](std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("VELDRA_MGMT_OPT_OUT", "true", 1);
      ::unsetenv("VELDRA_MGMT_CONFIG_FILE_PATH");
      const int out =
          ::open((data_.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(VELDRA_MGMT_BIN)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(VELDRA_MGMT_BIN, argv.data());
      ::_exit(127);
    }
    return pid;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string method;
  };
  const fs::path target = data_.path() / "target";
  fs::create_directories(target);
  for (const Case& c :
       {Case{"upload", create_args("uploaded", {"--directory", many.string(), "--yes"}), "PUT"},
        Case{"download",
             {"asset", "download", "--asset-id", id, "--project-id", project_id_, "--destination",
              target.string(), "--yes"},
             "GET"}}) {
    SCOPED_TRACE(c.name);
    if (c.name == "download") server_.start();
    // Each transfer takes long enough that the run is still going when the server dies, with
    // every thread's requests in flight at once (400 files, tens in flight: several rounds).
    inject_fault({{"service", "cask"},
                  {"method", c.method},
                  {"status", 0},
                  {"count", 100000},
                  {"latency_ms", 2000}});
    const pid_t pid = start(c.args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server_.kill_hard();
    const auto killed = std::chrono::steady_clock::now();
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running two minutes after the server died";
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string out = read_text(data_.path() / "out.txt");
    EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("onnect"), std::string::npos) << out;  // "Could not connect", refused
  }
}

}  // namespace
}  // namespace veldra::testing
