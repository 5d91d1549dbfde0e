// Stopping an upload from outside and finishing it later, through the built binaries: a pause
// or a cancel from a second process, a kill -9, Ctrl+C in the middle of a large file, and
// `asset resume-upload` from a fresh process. The store's write counts show what went twice.
#include <signal.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/subprocess.hpp"
#include "common/text.hpp"
#include "e2e/cli_fixture.hpp"
#include "support/veldra_call.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1 << 20;
// Above the small-file threshold (250 MB): it goes up in two parts.
constexpr std::size_t LARGE = 260 * MiB;
constexpr int SMALL_FILES = 300;

class cli_asset_upload_control : public CliTest {
 protected:
  cli_asset_upload_control() {
    project_ = create_project("upload-control");
    project_id_ = project_["projectId"];
    // The smallest threshold the settings allow (250 MB), so LARGE goes up in parts.
    write_settings("\n[profile-local defaults]\nproject_id = " + project_id_ +
                   "\n[settings]\nsmall_file_threshold_multiplier = 1\n");
    tree_ = data_.path() / "tree";
    write_small_files(tree_, "");
  }

  // SMALL_FILES files in `root`/small, their content new to the store.
  static void write_small_files(const fs::path& root, const std::string& salt) {
    fs::create_directories(root / "small");
    for (int i = 0; i < SMALL_FILES; ++i)
      write_text(root / "small" / ("f" + std::to_string(i)),
                 "small file " + std::to_string(i) + salt);
  }

  // A file of `size` bytes whose every MiB differs from the others.
  void write_large(const fs::path& path, std::size_t size, char seed) {
    std::string block(MiB, seed);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size; done += MiB) {
      std::memcpy(block.data(), &done, sizeof done);
      out.write(block.data(), static_cast<std::streamsize>(std::min(MiB, size - done)));
    }
    ASSERT_TRUE(out.good());
  }

  // Every regular file below `root` but `leave_out`, by relative path, with its bytes.
  static Files tree_of(const fs::path& root, const std::string& leave_out = "") {
    Files files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const std::string path = fs::relative(item.path(), root).generic_string();
      if (item.is_regular_file() && path != leave_out) files[path] = read_text(item.path());
    }
    return files;
  }

  // veldra-mgmt running beside the test.
  std::unique_ptr<ChildProcess> start(const Strings& args) {
    Strings argv{"/usr/bin/env",
                 "-u",
                 "VELDRA_MGMT_CONFIG_FILE_PATH",
                 "HOME=" + home_.path().string(),
                 "VELDRA_MGMT_OPT_OUT=true",
                 VELDRA_MGMT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv);
  }
  static std::optional<ChildExit> wait_for(ChildProcess& child, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto ended = child.try_wait()) return ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  template <typename Condition>
  static bool wait_until(Condition&& condition, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // XXH128 of `text` as 32 lower-case hex digits, from the library itself.
  static std::string xxh128(const std::string& text) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(text.data(), text.size()));
    return to_hex({reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest});
  }

  // A raw request to the service's REST API below "/libraries/<library>/projects/<project>".
  ServiceAnswer call_project(const ServiceCaller& caller, const std::string& method,
                             const std::string& path, const json& body = nullptr) {
    if (api_.empty()) {
      api_ = vireo::PortwayClient(session_, config_).get_rest_apis(10)["items"][0]["id"];
      auto admin = server_.admin();
      admin_ = ServiceCaller{"", {admin["accessKeyId"], admin["secretAccessKey"], ""}};
      library_ = call_veldra(server_, config_, api_, admin_, "GET", "/libraries")
                     .body["libraries"][0]["libraryId"];
    }
    return call_veldra(server_, config_, api_, caller, method,
                       "/libraries/" + library_ + "/projects/" + project_id_ + path,
                       body.is_null() ? "" : body.dump());
  }
  // A second person: a desktop-portal user made a CONTRIBUTOR of the project.
  ServiceCaller contributor(const std::string& name) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    auto minted = control.send_json({.operation = "CreatePortalUser",
                                     .method = "POST",
                                     .path = "/portal-users",
                                     .headers = {{"content-type", "application/json"}},
                                     .body = json{{"name", name}}.dump()});
    auto added = call_project(admin_, "POST", "/members/" + minted["userId"].get<std::string>(),
                              {{"principal_type", "USER"}, {"membership_level", "CONTRIBUTOR"}});
    EXPECT_EQ(added.status, 200) << added.body;
    return ServiceCaller{minted["accessToken"], {}};
  }
  // Whether any object of the project's bucket holds exactly `bytes`.
  bool stored_anywhere(const std::string& bytes) {
    std::optional<std::string> token;
    do {
      json page = cask_client().list_objects_v2(bucket_, "", 1000, token);
      for (const auto& object : page.value("Contents", json::array()))
        if (object.value("Size", -1LL) == static_cast<long long>(bytes.size()) &&
            cask_client().get_object_bytes(bucket_, object["Key"]) == bytes)
          return true;
      token.reset();
      if (page.value("IsTruncated", false)) token = page["NextContinuationToken"];
    } while (token);
    return false;
  }

  // The id of the asset named `name`, once the service lists it.
  std::string asset_id_of(const std::string& name) {
    std::string id;
    wait_until(
        [&] {
          auto listed = run({"asset", "list", "--output", "json"});
          const auto lines = lines_of(listed.out);
          const json assets = lines.empty() ? json() : json::parse(lines.back(), nullptr, false);
          if (assets.is_array())
            for (const auto& asset : assets)
              if (asset.value("assetName", "") == name) id = asset.value("assetId", "");
          return !id.empty();
        },
        std::chrono::seconds(60));
    return id;
  }
  // The asset as `asset get` shows it (the service's record, its upload state included).
  json record(const std::string& id) { return result({"asset", "get", "--asset-id", id}); }
  // Every write waits, so that an upload (up to 50 small files at a time) is still going when
  // the test acts, and still going when it reads the state 5 seconds later.
  void slow_small_writes() {
    inject_fault({{"service", "cask"},
                  {"method", "PUT"},
                  {"status", 0},
                  {"count", 100000},
                  {"latency_ms", 3000}});
  }
  void clear_faults() {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "ClearFaults", .method = "DELETE", .path = "/faults"});
  }
  Files download(const std::string& id, const std::string& into,
                 const std::optional<std::string>& version = std::nullopt) {
    const fs::path target = data_.path() / into;
    fs::create_directories(target);
    Strings args{"asset", "download", "--asset-id", id, "--destination", target.string(), "--yes"};
    if (version) args.insert(args.end(), {"--version-id", id + "-version-" + *version});
    auto ran = run(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return tree_of(target);
  }
  static void expect_same(const Files& got, const Files& expected) {
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the downloaded tree differs from the source";
  }

  json project_;
  std::string project_id_;
  fs::path tree_;
  std::string api_, library_;
  ServiceCaller admin_;
};

// A pause from another shell, or kill -9, leaves an upload that a fresh process finishes; no
// object or part goes to the store twice, and the download equals the source.
TEST_F(cli_asset_upload_control, an_interrupted_upload_is_finished_by_another_process) {
  for (const std::string how : {"pause", "kill"}) {
    SCOPED_TRACE(how);
    const std::string name = "interrupted-" + how;
    const fs::path tree = data_.path() / name;
    write_small_files(tree, how);
    write_large(tree / "large.bin", LARGE, how[0]);
    slow_small_writes();
    const long long puts_before = store_writes("PutObject");
    const long long parts_before = store_writes("UploadPart");
    const std::size_t objects_before = object_count(project_);
    auto creating =
        start({"asset", "create", "--asset-name", name, "--directory", tree.string(), "--yes"});
    // The metadata document, the manifest and some data objects are stored.
    ASSERT_TRUE(wait_until([&] { return store_writes("PutObject") - puts_before >= 10; },
                           std::chrono::seconds(120)))
        << creating->output();
    const std::string id = asset_id_of(name);
    ASSERT_FALSE(id.empty());
    if (how == "pause") {
      const auto paused = run({"asset", "pause-upload", "--asset-id", id, "--output", "json"});
      ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
      EXPECT_EQ(json::parse(lines_of(paused.out).back())["uploadState"], "PAUSED") << paused.out;
      // The upload reads the state every 5 seconds and stops between files.
      const auto ended = wait_for(*creating, std::chrono::seconds(10));
      ASSERT_TRUE(ended) << "still uploading 10 s after the pause";
      EXPECT_EQ(ended->exit_status, 1);
      // A plain message with the next step: no trace, no advice to delete what can be resumed.
      const std::string said = creating->wait_for_output(std::chrono::seconds(5));
      EXPECT_NE(said.find("File upload PAUSED.\nAsset " + id +
                          " is not complete: continue its upload with 'veldra-mgmt asset "
                          "resume-upload --asset-id " +
                          id),
                std::string::npos)
          << said;
      EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
      EXPECT_EQ(said.find("encountered the following exception"), std::string::npos) << said;
      EXPECT_EQ(record(id)["uploadState"], "PAUSED");
      // A listing shows the unfinished upload.
      const auto listed = run({"asset", "list", "--output", "json"});
      EXPECT_NE(listed.out.find("\"uploadState\": \"PAUSED\""), std::string::npos) << listed.out;
    } else {
      creating->kill();
      EXPECT_EQ(record(id)["uploadState"], "UPLOADING");
    }
    EXPECT_LT(store_writes("PutObject") - puts_before, SMALL_FILES + 2) << "finished anyway";
    clear_faults();

    const auto resumed = run({"asset", "resume-upload", "--asset-id", id, "--output", "json"});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    const auto lines = lines_of(resumed.out);
    EXPECT_EQ(json::parse(lines.back()), (json{{"AssetId", id}}));
    // The large file's progress rises step by step, never past 100.
    std::vector<int> progress;
    for (const auto& line : lines) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("messageType", "") == "progress")
        progress.push_back(std::stoi(parsed["value"].get<std::string>()));
    }
    EXPECT_GE(std::set<int>(progress.begin(), progress.end()).size(), 8u) << resumed.out;
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << resumed.out;
    for (int value : progress) EXPECT_LE(value, 100);
    EXPECT_EQ(record(id)["uploadState"], "COMPLETE");

    // Each object and each part was stored once: the large file is the one object not PUT.
    EXPECT_EQ(store_writes("UploadPart") - parts_before, 2);
    EXPECT_EQ(store_writes("PutObject") - puts_before,
              static_cast<long long>(object_count(project_) - objects_before) - 1);
    expect_same(download(id, "out-" + how), tree_of(tree, name + ".json"));
  }
}

TEST_F(cli_asset_upload_control, cancelling_a_new_asset_removes_it) {
  slow_small_writes();
  const long long puts_before = store_writes("PutObject");
  auto creating = start({"asset", "create", "--asset-name", "cancelled", "--directory",
                         tree_.string(), "--yes", "--output", "json"});
  ASSERT_TRUE(wait_until([&] { return store_writes("PutObject") - puts_before >= 5; },
                         std::chrono::seconds(120)))
      << creating->output();
  const std::string id = asset_id_of("cancelled");
  ASSERT_FALSE(id.empty());
  const auto cancelled = run({"asset", "cancel-upload", "--asset-id", id, "--output", "json"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
  const json answer = json::parse(lines_of(cancelled.out).back());
  EXPECT_EQ(answer["uploadState"], "CANCELED");
  EXPECT_EQ(answer["assetState"], "PENDING_DELETE");
  const auto ended = wait_for(*creating, std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "still uploading 10 s after the cancel";
  EXPECT_EQ(ended->exit_status, 1) << creating->output();
  clear_faults();
  // Deleted for good: the service no longer knows it, and a resume is refused up front.
  auto got = run({"asset", "get", "--asset-id", id, "--output", "json"});
  EXPECT_EQ(got.out.find("\"assetId\""), std::string::npos) << got.out;
  for (const std::string command : {"resume-upload", "pause-upload", "cancel-upload"}) {
    auto refused = run({"asset", command, "--asset-id", id});
    EXPECT_EQ(refused.status, 1) << command << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Asset " + id + " was not found in project " + project_id_ + "."),
              std::string::npos)
        << command << refused.out << refused.err;
  }
}

TEST_F(cli_asset_upload_control, cancelling_an_update_keeps_the_earlier_version) {
  const fs::path first = data_.path() / "first";
  fs::create_directories(first);
  write_text(first / "a.txt", "version one");
  auto made = result(
      {"asset", "create", "--asset-name", "versioned", "--directory", first.string(), "--yes"});
  const std::string id = made["AssetId"];
  const Files version_one = tree_of(first);

  slow_small_writes();
  const long long puts_before = store_writes("PutObject");
  auto updating = start({"asset", "update", "--asset-id", id, "--directory", tree_.string(),
                         "--yes", "--output", "json"});
  ASSERT_TRUE(wait_until([&] { return store_writes("PutObject") - puts_before >= 5; },
                         std::chrono::seconds(120)))
      << updating->output();
  const auto cancelled = run({"asset", "cancel-upload", "--asset-id", id, "--output", "json"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
  EXPECT_EQ(json::parse(lines_of(cancelled.out).back())["assetState"], "DRAFT");
  ASSERT_TRUE(wait_for(*updating, std::chrono::seconds(10)));
  clear_faults();
  expect_same(download(id, "one", "1"), version_one);
}

// Ctrl+C in the middle of a large file stops the parts on the wire: the command ends at once,
// says it cancelled, and the asset is not complete.
TEST_F(cli_asset_upload_control, ctrl_c_stops_a_large_file_on_the_wire) {
  const fs::path big = data_.path() / "big";
  fs::create_directories(big);
  write_large(big / "large.bin", LARGE, 'C');
  limit_receive_rate(32 * MiB);  // about 4 s per part
  for (const bool json_mode : {false, true}) {
    SCOPED_TRACE(json_mode ? "json" : "verbose");
    const std::string name = json_mode ? "stopped-json" : "stopped";
    Strings args{"asset", "create", "--asset-name", name, "--directory", big.string(), "--yes"};
    if (json_mode) args.insert(args.end(), {"--output", "json"});
    const long long puts_before = store_writes("PutObject");
    auto creating = start(args);
    // The metadata document and the manifest are stored: the parts go next.
    ASSERT_TRUE(wait_until([&] { return store_writes("PutObject") - puts_before >= 2; },
                           std::chrono::seconds(120)))
        << creating->output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    creating->signal(SIGINT);
    const auto signalled = Clock::now();
    const auto ended = wait_for(*creating, std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_EQ(ended->exit_status, 1);
    const std::string out = creating->wait_for_output(std::chrono::seconds(5));
    const std::string id = asset_id_of(name);
    const std::string step = "Asset " + id +
                             " is not complete: continue its upload with 'veldra-mgmt asset "
                             "resume-upload --asset-id " +
                             id;
    EXPECT_NE(
        out.find(json_mode ? R"({"messageType": "error", "value": "File upload cancelled. )" + step
                           : "Asset creation cancelled.\n" + step),
        std::string::npos)
        << out;
    EXPECT_NE(record(id)["uploadState"], "COMPLETE");
  }
  limit_receive_rate(0);
}

// Another member of the project registers a version of the victim's asset that names a file of
// the victim's home (by a metadata rootPath of their choosing) under a key whose content they
// read back. The victim's `asset resume-upload` stores nothing of it: the service does not index
// a manifest whose algorithm clients cannot check, and the client takes the folder it reads from
// only from its own record of the versions it registered, never from the service.
TEST_F(cli_asset_upload_control,
       a_version_registered_by_another_member_uploads_no_file_of_the_victim) {
  const fs::path mine = data_.path() / "mine";
  fs::create_directories(mine);
  write_text(mine / "a.txt", "the victim's asset");
  const std::string id = result({"asset", "create", "--asset-name", "victim", "--directory",
                                 mine.string(), "--yes"})["AssetId"];
  const std::string secret = "-----BEGIN PRIVATE KEY----- victim only";
  write_text(home_.path() / "private" / "id_key", secret);
  const ServiceCaller mallory = contributor("mallory");
  // nimbra-local refuses a content key with an unknown algorithm; a store that does not check
  // content keys takes it, and the client alone must then hold.
  check_content_digests(false);

  struct Case {
    const char* what;
    std::string hash_alg;
    std::string refusal;  // "" when the resume finds nothing to upload
  };
  const std::vector<Case> cases = {
      {"an algorithm clients cannot check", "zzz", ""},
      // The attacker knows the file's hash: only where the client takes its folder from holds.
      {"the file's own hash", "xxh128", "was not registered from this account on this computer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto issued = call_project(mallory, "GET",
                               "/credentials?request_type=user&operation=write&location=manifest_"
                               "and_data");
    ASSERT_EQ(issued.status, 200) << issued.body;
    auto cask = cask_client(std::make_shared<vireo::Session>(vireo::SessionOptions{
        .profile_name = "local",
        .credentials =
            vireo::Credentials{issued.body["AccessKeyId"], issued.body["SecretAccessKey"],
                               issued.body["SessionToken"]}}));
    const std::string data_prefix = project_["rootPrefix"].get<std::string>() + "/Data/";
    const std::string metadata = json{{"rootPath", home_.path().string()}}.dump();
    cask.put_object(bucket_, data_prefix + xxh128(metadata) + "." + c.hash_alg, {.data = metadata});
    const json manifest = {{"hashAlg", c.hash_alg},
                           {"manifestVersion", "2023-03-03"},
                           {"paths",
                            {{{"hash", xxh128(metadata)},
                              {"mtime", 1},
                              {"path", ".veldra_mgmt_asset_metadata.json"},
                              {"size", metadata.size()}},
                             {{"hash", xxh128(secret)},
                              {"mtime", 1},
                              {"path", "private/id_key"},
                              {"size", secret.size()}}}},
                           {"totalSize", metadata.size() + secret.size()}};
    const std::string key =
        project_["manifestPrefix"].get<std::string>() + "/mallory" + std::to_string(++n) + "_input";
    cask.put_object(bucket_, key, {.data = manifest.dump()});
    auto registered = call_project(mallory, "PUT", "/assets/" + id,
                                   {{"manifestObjectKey", key}, {"manifestHash", xxh128(key)}});
    ASSERT_EQ(registered.status, 200) << registered.body;
    // The service's own record: the client's `asset get` refuses a manifest it cannot decode.
    const auto service_record = [&] { return call_project(admin_, "GET", "/assets/" + id).body; };
    ASSERT_EQ(service_record()["manifestObjectKey"], key);
    const std::string state_before = service_record()["uploadState"];

    auto resumed = run({"asset", "resume-upload", "--asset-id", id});
    EXPECT_FALSE(stored_anywhere(secret)) << "the private file was uploaded";
    if (c.refusal.empty()) {
      EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    } else {
      EXPECT_EQ(resumed.status, 1) << resumed.out << resumed.err;
      EXPECT_NE((resumed.out + resumed.err).find(c.refusal), std::string::npos)
          << resumed.out << resumed.err;
      EXPECT_EQ(service_record()["uploadState"], state_before);
    }
  }
}

// A file changed since it was hashed would be stored under a key naming other content. The
// resume refuses it, naming the file, before it tells the service anything: the asset stays
// paused.
TEST_F(cli_asset_upload_control, a_changed_file_refuses_the_resume_before_its_state_changes) {
  const fs::path tree = data_.path() / "changing";
  const std::string first(MiB, 'f'), other(MiB, 'o');
  write_text(tree / "a.txt", first);
  // The documents go up at once, a.txt over a minute: the upload is killed in the middle of it.
  limit_receive_rate(16 * 1024);
  const long long puts_before = store_writes("PutObject");
  auto creating =
      start({"asset", "create", "--asset-name", "changing", "--directory", tree.string(), "--yes"});
  ASSERT_TRUE(wait_until([&] { return store_writes("PutObject") - puts_before >= 2; },
                         std::chrono::seconds(60)))
      << creating->output();
  creating->kill();
  limit_receive_rate(0);
  const std::string id = asset_id_of("changing");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(stored_anywhere(first));
  const auto paused = run({"asset", "pause-upload", "--asset-id", id});
  ASSERT_EQ(paused.status, 0) << paused.out << paused.err;

  write_text(tree / "a.txt", other);
  auto resumed = run({"asset", "resume-upload", "--asset-id", id});
  EXPECT_EQ(resumed.status, 1) << resumed.out << resumed.err;
  const std::string said = resumed.out + resumed.err;
  EXPECT_NE(said.find("changed since the upload began"), std::string::npos) << said;
  EXPECT_NE(said.find((tree / "a.txt").string()), std::string::npos) << said;
  EXPECT_EQ(record(id)["uploadState"], "PAUSED");
  EXPECT_FALSE(stored_anywhere(other));

  // With the content put back, the same resume goes through.
  write_text(tree / "a.txt", first);
  auto finished = run({"asset", "resume-upload", "--asset-id", id});
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  EXPECT_EQ(record(id)["uploadState"], "COMPLETE");
}

}  // namespace
}  // namespace veldra::testing
