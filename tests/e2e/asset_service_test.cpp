// The asset resources of nimbra-local's Veldra service over real sockets: registration and the
// version recorded only once its manifest exists, upload state, multipart-upload data, files,
// search, the soft-delete life cycle and who may do what.
#include <xxhash.h>

#include <chrono>
#include <map>

#include "common/text.hpp"
#include "e2e/veldra_service_fixture.hpp"
#include "vireo/http.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

using Answer = ServiceAnswer;
using Caller = ServiceCaller;

// XXH128 of `text` as 32 lower-case hex digits, computed here from the library itself.
std::string xxh128(const std::string& text) {
  // The canonical form lays the 128-bit hash out as 16 bytes in a fixed byte order, so the hex
  // text is the same on any host and can be compared with the hashes the service reports.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(text.data(), text.size()));
  return to_hex({reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest});
}

// One manifest entry: path and content (hash and size follow from the content).
struct Entry {
  // Path of the file inside the asset, as it appears in the manifest's paths list.
  std::string path;
  // The file's bytes; write_version hashes them for the manifest entry and for the data object's
  // key, and sums their lengths into totalSize.
  std::string content;
};

// Fixture for every test below: each test gets its own project named "Assets", and the helpers
// build URLs, object keys and manifests from that project's create answer. Manifests and data are
// written straight to the bucket with credentials the service issues, so the tests see what the
// service makes of objects it did not receive over its API.
class asset_service : public VeldraServiceTest {
 protected:
  // Runs before each test; the whole create answer is kept because manifest_key and data_key read
  // its manifestPrefix and rootPrefix.
  asset_service() {
    project_ = call(admin_, "POST", projects(), json{{"projectName", "Assets"}}).body;
  }

  // A portal user's id and a Caller built from its access token, for requests made as that user
  // instead of as admin_.
  struct User {
    std::string id;
    Caller bearer;
  };
  // Mints the user through the control path; an empty level skips the membership call and leaves a
  // user with no access to the project, which is how the outsiders below are made. A failed
  // membership call is reported without stopping the test.
  User portal_user(const std::string& name, const std::string& level) {
    auto minted = control("POST", "/portal-users", {{"name", name}});
    User user{minted["userId"], {minted["accessToken"], {}}};
    if (!level.empty()) {
      auto added = call(admin_, "POST", project_path() + "/members/" + user.id,
                        json{{"principal_type", "USER"}, {"membership_level", level}});
      EXPECT_EQ(added.status, 200) << added.body;
    }
    return user;
  }

  std::string project_id() const { return project_["projectId"]; }
  std::string project_path() const { return projects() + "/" + project_id(); }
  std::string assets() const { return project_path() + "/assets"; }
  std::string asset(const std::string& id) const { return assets() + "/" + id; }
  // Example: for name "first" the key is "<manifestPrefix>/first_input"; registrations are refused
  // unless their key lies under this prefix.
  std::string manifest_key(const std::string& name) const {
    return project_["manifestPrefix"].get<std::string>() + "/" + name + "_input";
  }
  // Data objects are content-addressed under the project's Data area: the key is the content's
  // hash, so equal contents share one key, and storing "alpha" for one manifest also satisfies any
  // other manifest that lists "alpha".
  std::string data_key(const std::string& content) const {
    return project_["rootPrefix"].get<std::string>() + "/Data/" + xxh128(content) + ".xxh128";
  }

  // A Cask client with write credentials the service issues for the project.
  vireo::CaskClient writer() {
    // Each call asks for fresh credentials that allow writing to both the manifest and the data
    // locations of this project.
    auto issued =
        call(admin_, "GET",
             project_path() +
                 "/credentials?request_type=user&operation=write&location=manifest_and_data")
            .body;
    // The issued key, secret and session token under the "local" profile; the returned client
    // writes to bucket_ with only what those credentials allow.
    return cask_client(std::make_shared<vireo::Session>(vireo::SessionOptions{
        .profile_name = "local",
        .credentials = vireo::Credentials{issued["AccessKeyId"], issued["SecretAccessKey"],
                                          issued["SessionToken"]}}));
  }

  // Writes the manifest of `entries` (plus a metadata document with `description` and the local
  // root "/home/u/tree") at `key`; with `with_data`, also every entry's data object.
  void write_version(const std::string& key, const std::vector<Entry>& entries,
                     const std::string& description, bool with_data) {
    auto cask = writer();
    // The metadata document is stored as a data object first, whatever with_data says; that is why
    // a version written without data still counts the metadata document as uploaded.
    const std::string metadata = json{
        {"description", description},
        {"rootPath", "/home/u/tree"},
        {"templateId", "t-1"}}.dump();
    cask.put_object(bucket_, data_key(metadata), {.data = metadata});
    json paths = json::array();
    std::vector<Entry> all = entries;
    // The metadata document rides along as an extra manifest entry under its internal name; the
    // first test checks that the service leaves it out of fileCount and totalSize.
    all.push_back({".veldra_mgmt_asset_metadata.json", metadata});
    // Sum of every entry's size, metadata document included, written as the manifest's totalSize.
    long long total = 0;
    for (const auto& entry : all) {
      paths.push_back({{"hash", xxh128(entry.content)},
                       {"mtime", 1700000000000000LL},
                       {"path", entry.path},
                       {"size", entry.content.size()}});
      total += static_cast<long long>(entry.content.size());
      // Without with_data only the manifest and the metadata document exist afterwards, so the
      // asset stays UPLOADING until a test stores the rest.
      if (with_data) cask.put_object(bucket_, data_key(entry.content), {.data = entry.content});
    }
    const json manifest = {{"hashAlg", "xxh128"},
                           {"manifestVersion", "2023-03-03"},
                           {"paths", paths},
                           {"totalSize", total}};
    // The manifest is written last, so with with_data every object it lists is already stored by
    // the time the version can be recorded.
    cask.put_object(bucket_, key, {.data = manifest.dump()});
  }

  // The manifestHash is computed from the key text, not from the manifest, which is usually
  // written only after registration; it only has to be well-formed hex, since "zz" is refused as a
  // bad hash.
  json register_asset(const std::string& id, const std::string& name, const std::string& key,
                      const Caller* caller = nullptr) {
    auto created = call(caller ? *caller : admin_, "POST", assets(),
                        json{{"assetId", id},
                             {"assetName", name},
                             {"manifestObjectKey", key},
                             {"manifestHash", xxh128(key)}});
    // The body is returned even after a failed check, so the caller's later assertions report
    // against what the service actually answered.
    EXPECT_EQ(created.status, 200) << created.body;
    return created.body;
  }

  // A registered asset whose first version is recorded and fully uploaded.
  json complete_asset(const std::string& id, const std::string& name,
                      const std::vector<Entry>& entries, const std::string& description = "") {
    // Registration comes first, so the manifest written next becomes the asset's first version.
    register_asset(id, name, manifest_key(id));
    write_version(manifest_key(id), entries, description, true);
    auto read = call(admin_, "GET", asset(id));
    // Fails the calling test, without stopping it, unless every object the manifest lists,
    // metadata document included, was stored by this read.
    EXPECT_EQ(read.body.value("uploadState", ""), "COMPLETE") << read.body;
    return read.body;
  }

  // The create-project answer, kept whole; every URL and key helper reads projectId,
  // manifestPrefix or rootPrefix from it.
  json project_;
};

// Fixed asset ids reused across tests, which is possible because each test has its own project;
// version ids are built from them as id + "-version-N".
const std::string A1 = "asset-00000000000000000000000000000001";
const std::string A2 = "asset-00000000000000000000000000000002";
const std::string A3 = "asset-00000000000000000000000000000003";

// One asset from registration through a first version written without data, completion as its data
// arrives, a second version by PUT, and lookup by exact name.
TEST_F(asset_service, a_version_is_recorded_only_once_its_manifest_object_exists) {
  const std::string key = manifest_key("first");
  // The connector is created before anything is registered, so every notification it holds comes
  // from this test's own steps.
  const std::string connector =
      call(admin_, "POST", "/libraries/" + library_ + "/connectors", json{{"connectorName", "c"}})
          .body["connectorId"];
  const std::string notifications = "/libraries/" + library_ + "/connectors/" + connector +
                                    "/resources?resourceType=notification";
  auto created = register_asset(A1, "Shot 010", key);
  EXPECT_EQ(created["assetId"], A1);
  EXPECT_EQ(created["projectId"], project_id());
  EXPECT_EQ(created["caskBucketName"], bucket_);
  EXPECT_EQ(created["caskPrefix"], project_["rootPrefix"]);
  EXPECT_EQ(created["uploadState"], "UPLOADING");
  EXPECT_EQ(created["assetState"], "DRAFT");
  EXPECT_EQ(created["versions"], json::array());
  // Until the manifest exists the key is reported only as pending.
  EXPECT_FALSE(created.contains("manifestObjectKey"));
  EXPECT_EQ(created["pendingManifestObjectKey"], key);

  // The client's read-after-write wait: the key shows only after the manifest is written.
  EXPECT_FALSE(call(admin_, "GET", asset(A1)).body.contains("manifestObjectKey"));
  // Written without data: only the manifest and the metadata document exist afterwards.
  write_version(key, {{"a.txt", "alpha"}, {"dir/b.bin", "bravo!"}}, "First cut", false);
  auto read = call(admin_, "GET", asset(A1)).body;
  EXPECT_EQ(read["manifestObjectKey"], key);
  EXPECT_FALSE(read.contains("pendingManifestObjectKey"));
  ASSERT_EQ(read["versions"].size(), 1u);
  // Version ids count from 1 per asset.
  EXPECT_EQ(read["versions"][0]["versionId"], A1 + "-version-1");
  EXPECT_EQ(read["versions"][0]["manifestObjectKey"], key);
  EXPECT_TRUE(read["versions"][0]["createdAt"].is_number());
  EXPECT_FALSE(read["versions"][0].value("createdBy", "").empty());
  EXPECT_EQ(read["currentVersionId"], A1 + "-version-1");
  // Connectors hear of the version once, however often it is read.
  call(admin_, "GET", asset(A1));
  // The asset has been read twice since its manifest was written, yet exactly one notification is
  // expected.
  auto heard = call(admin_, "GET", notifications).body["resources"];
  ASSERT_EQ(heard.size(), 1u) << heard;
  EXPECT_EQ(heard[0]["details"]["versionId"], A1 + "-version-1");
  // Internal files are not counted.
  EXPECT_EQ(read["fileCount"], 2);
  // 11 bytes is "alpha" (5) plus "bravo!" (6); the metadata document's bytes are left out just as
  // it is left out of fileCount.
  EXPECT_EQ(read["totalSize"], 11);
  EXPECT_EQ(read["description"], "First cut");
  EXPECT_EQ(read["templateId"], "t-1");
  // The metadata document is stored; a.txt and dir/b.bin are not yet.
  EXPECT_EQ(read["uploadState"], "UPLOADING");
  // The two missing data objects are stored one at a time; the state turns COMPLETE only after the
  // second.
  auto cask = writer();
  cask.put_object(bucket_, data_key("alpha"), {.data = "alpha"});
  EXPECT_EQ(call(admin_, "GET", asset(A1)).body["uploadState"], "UPLOADING");
  cask.put_object(bucket_, data_key("bravo!"), {.data = "bravo!"});
  EXPECT_EQ(call(admin_, "GET", asset(A1)).body["uploadState"], "COMPLETE");

  // A second version: registered by PUT, recorded once written, versions oldest first.
  const std::string second = manifest_key("second");
  // The PUT names a key that is not written yet, so the answer still reports the first version's
  // key as current.
  auto updated = call(admin_, "PUT", asset(A1),
                      json{{"assetName", "Shot 010"},
                           {"manifestObjectKey", second},
                           {"manifestHash", xxh128(second)}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["uploadState"], "UPLOADING");
  EXPECT_EQ(updated.body["manifestObjectKey"], key);
  // Version 2 lists only a.txt, and fileCount follows the current version, so it drops to 1.
  write_version(second, {{"a.txt", "alpha 2"}}, "Second cut", true);
  read = call(admin_, "GET", asset(A1)).body;
  EXPECT_EQ(read["manifestObjectKey"], second);
  ASSERT_EQ(read["versions"].size(), 2u);
  EXPECT_EQ(read["versions"][0]["manifestObjectKey"], key);
  EXPECT_EQ(read["versions"][1]["versionId"], A1 + "-version-2");
  EXPECT_EQ(read["fileCount"], 1);
  EXPECT_EQ(read["uploadState"], "COMPLETE");

  // Name lookup: exact names only.
  register_asset(A2, "Shot 0100", manifest_key("other"));
  // "Shot 0100" begins with "Shot 010", so a prefix match would return it too; only A1 is
  // expected.
  auto named = call(admin_, "GET", assets() + "?asset_name=Shot%20010").body["assets"];
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]["assetId"], A1);
  // "Shot" matches neither name exactly, so nothing comes back.
  EXPECT_EQ(call(admin_, "GET", assets() + "?asset_name=Shot").body["assets"], json::array());
  EXPECT_EQ(call(admin_, "GET", assets()).body["assets"].size(), 2u);
}

TEST_F(asset_service, a_registration_applies_only_while_the_version_it_was_built_from_is_current) {
  complete_asset(A1, "Base", {{"a.txt", "alpha"}});
  const std::string v1 = A1 + "-version-1", v2 = A1 + "-version-2", v3 = A1 + "-version-3";
  // PUTs a registration of manifest_key(name), adding the base-version header only when base is
  // non-empty; the hash is taken from the name and only has to be well-formed.
  auto register_from = [&](const std::string& base, const std::string& name) {
    std::map<std::string, std::string> headers;
    if (!base.empty()) headers["x-veldra-base-version"] = base;
    return call(admin_, "PUT", asset(A1),
                json{{"assetName", "Base"},
                     {"manifestObjectKey", manifest_key(name)},
                     {"manifestHash", xxh128(name)}},
                headers);
  };
  // A fresh GET each time, so every check sees the state after the latest writes.
  auto current = [&] { return call(admin_, "GET", asset(A1)).body; };

  // Built from the current version: registered, and recorded once its manifest is written.
  auto first = register_from(v1, "second");
  ASSERT_EQ(first.status, 200) << first.body;
  // Writing this manifest with its data makes the registration version 2.
  write_version(manifest_key("second"), {{"a.txt", "alpha"}, {"b.txt", "bravo"}}, "", true);
  EXPECT_EQ(current()["currentVersionId"], v2);

  // Built from version 1 after version 2 was recorded: refused, and nothing of it is kept even
  // when its manifest is written anyway.
  auto stale = register_from(v1, "stale");
  // The 409 message must name both the version the caller built from and the version that is
  // current now.
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.message().find("changed since version " + v1 + " was read"), std::string::npos)
      << stale.body;
  EXPECT_NE(stale.message().find("current version is " + v2), std::string::npos) << stale.body;
  // The stale key is written anyway; the checks that follow prove the refused registration left no
  // pending key that this write could complete.
  write_version(manifest_key("stale"), {{"c.txt", "charlie"}}, "", true);
  json after = current();
  EXPECT_EQ(after["manifestObjectKey"], manifest_key("second"));
  EXPECT_EQ(after["versions"].size(), 2u);
  EXPECT_FALSE(after.contains("pendingManifestObjectKey")) << after;

  // Two built from version 2: the first one's manifest is stored (not yet read back), so the
  // second one's base is already replaced.
  ASSERT_EQ(register_from(v2, "third").status, 200);
  // The third manifest is written but the asset is not read again; the next registration must
  // still find v3 current.
  write_version(manifest_key("third"), {{"a.txt", "alpha 3"}}, "", true);
  auto late = register_from(v2, "late");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_NE(late.message().find("current version is " + v3), std::string::npos) << late.body;
  after = current();
  EXPECT_EQ(after["currentVersionId"], v3);
  EXPECT_EQ(after["manifestObjectKey"], manifest_key("third"));

  // Without the header a registration applies as it always did, whatever was read before.
  auto plain = register_from("", "plain");
  // This registration has no header, so no check against the current version is made.
  ASSERT_EQ(plain.status, 200) << plain.body;
  write_version(manifest_key("plain"), {{"a.txt", "alpha 4"}}, "", true);
  EXPECT_EQ(current()["currentVersionId"], A1 + "-version-4");

  // A header that names no version is refused before anything changes.
  for (const std::string bad : {"a b", "v/1", "../x"}) {
    // Each value holds a space, a slash or a dot-dot sequence, and each is refused with 400.
    auto refused = register_from(bad, "bad");
    EXPECT_EQ(refused.status, 400) << "'" << bad << "': " << refused.body;
  }
  // None of the refused requests left a pending key behind.
  EXPECT_FALSE(current().contains("pendingManifestObjectKey"));
}

TEST_F(asset_service, bad_or_conflicting_registrations_are_refused_with_a_message) {
  register_asset(A1, "Taken", manifest_key("taken"));
  const std::string prefix = project_["manifestPrefix"];
  struct Case {
    const char* what;
    json body;
    int status;
  };
  // Each case is a new POST: the first two collide with A1's name or id, the rest are malformed.
  // "key outside the manifest prefix" points into the data area, and "key climbing out" starts
  // with the prefix but leaves it through "..".
  const std::vector<Case> cases = {
      {"duplicate name", {{"assetName", "Taken"}, {"manifestObjectKey", manifest_key("x")}}, 409},
      {"duplicate id",
       {{"assetId", A1}, {"assetName", "Other"}, {"manifestObjectKey", manifest_key("x")}},
       409},
      {"no name", {{"manifestObjectKey", manifest_key("x")}}, 400},
      {"no manifest key", {{"assetName", "N"}}, 400},
      {"key outside the manifest prefix",
       {{"assetName", "N"},
        {"manifestObjectKey", project_["rootPrefix"].get<std::string>() + "/Data/x"}},
       400},
      {"key climbing out", {{"assetName", "N"}, {"manifestObjectKey", prefix + "/../../x"}}, 400},
      {"bad hash",
       {{"assetName", "N"}, {"manifestObjectKey", manifest_key("x")}, {"manifestHash", "zz"}},
       400},
      {"bad asset id",
       {{"assetId", "asset/../x"}, {"assetName", "N"}, {"manifestObjectKey", manifest_key("x")}},
       400},
      {"name not a string", {{"assetName", 5}, {"manifestObjectKey", manifest_key("x")}}, 400},
  };
  for (const auto& c : cases) {
    auto answer = call(admin_, "POST", assets(), c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_FALSE(answer.message().empty()) << c.what;
  }
  // None of the refused bodies created anything: only A1 is listed.
  EXPECT_EQ(call(admin_, "GET", assets()).body["assets"].size(), 1u);

  // A rename onto a taken name, and a PUT that changes nothing, are refused too.
  register_asset(A2, "Free", manifest_key("free"));
  // Renaming A2 onto A1's name is a conflict.
  EXPECT_EQ(call(admin_, "PUT", asset(A2), json{{"assetName", "Taken"}}).status, 409);
  // An empty body changes nothing and is refused with 400.
  EXPECT_EQ(call(admin_, "PUT", asset(A2), json::object()).status, 400);
  EXPECT_EQ(call(admin_, "GET", asset("asset-missing")).status, 404);
}

TEST_F(asset_service, upload_state_follows_pause_resume_and_cancel_and_the_control_path) {
  register_asset(A1, "New", manifest_key("new"));
  // PUTs body as admin_ and keeps both status and body, since some checks need only one of them.
  const auto state = [&](const json& body) {
    auto answer = call(admin_, "PUT", asset(A1), body);
    return std::make_pair(answer.status, answer.body);
  };
  // Admin callers here send the snake_case key.
  EXPECT_EQ(state({{"upload_state", "PAUSED"}}).second["uploadState"], "PAUSED");
  // Bearer callers send the camelCase form.
  auto user = portal_user("uploader", "CONTRIBUTOR");
  // The contributor's bearer sends the camelCase key and resumes the paused upload.
  auto resumed = call(user.bearer, "PUT", asset(A1), json{{"uploadState", "UPLOADING"}});
  EXPECT_EQ(resumed.body["uploadState"], "UPLOADING") << resumed.body;
  // States that only the service itself sets are refused from callers with 400.
  for (const char* only_the_service : {"COMPLETE", "CANCELING", "DONE"})
    EXPECT_EQ(state({{"upload_state", only_the_service}}).first, 400) << only_the_service;

  // Cancelling a new asset that never completed marks it for deletion.
  auto [status, canceled] = state({{"upload_state", "CANCELED"}});
  // A1 never had a version, so cancelling puts it into PENDING_DELETE with a ttl.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(canceled["uploadState"], "CANCELED");
  EXPECT_EQ(canceled["assetState"], "PENDING_DELETE");
  EXPECT_TRUE(canceled["ttl"].is_number());

  // An asset that completed once keeps its state when a later upload is cancelled, and a
  // cancelled upload cannot be resumed.
  complete_asset(A2, "Done", {{"f", "x"}});
  // Pausing A2 while its upload is COMPLETE is refused with 409.
  auto done = call(admin_, "PUT", asset(A2), json{{"upload_state", "PAUSED"}});
  EXPECT_EQ(done.status, 409) << done.body;
  // Registers a second manifest key that is never written, so A2 has an upload underway to cancel;
  // the status of this PUT is not checked.
  call(admin_, "PUT", asset(A2),
       json{{"manifestObjectKey", manifest_key("v2")}, {"manifestHash", xxh128("v2")}});
  auto later = call(admin_, "PUT", asset(A2), json{{"upload_state", "CANCELED"}}).body;
  EXPECT_EQ(later["uploadState"], "CANCELED");
  // A2 stays DRAFT because it already has a completed version.
  EXPECT_EQ(later["assetState"], "DRAFT");
  EXPECT_EQ(call(admin_, "PUT", asset(A2), json{{"upload_state", "UPLOADING"}}).status, 409);

  // The control path sets any state, with no rules, so tests can pause and cancel uploads.
  auto set = control("PUT", "/assets/" + A2 + "/upload-state", {{"uploadState", "CANCELING"}});
  // The control path accepts CANCELING, which an ordinary PUT was refused above.
  EXPECT_EQ(set["uploadState"], "CANCELING");
  EXPECT_EQ(call(admin_, "GET", asset(A2)).body["uploadState"], "CANCELING");
  // error_of runs a control call that is expected to fail, and its second value is compared with
  // the expected status: 404 for an unknown asset, 400 for an unknown state name.
  EXPECT_EQ(error_of([&] {
              control("PUT", "/assets/asset-nope/upload-state", {{"uploadState", "PAUSED"}});
            }).second,
            404);
  EXPECT_EQ(error_of([&] {
              control("PUT", "/assets/" + A2 + "/upload-state", {{"uploadState", "SLEEPING"}});
            }).second,
            400);
}

TEST_F(asset_service, multipart_upload_data_round_trips_and_an_empty_record_clears_it) {
  register_asset(A1, "Big", manifest_key("big"));
  const std::string path = asset(A1) + "/multipart-upload-data";
  // Before any PUT the record is an empty object and no file is listed to upload, while the bucket
  // name is already reported.
  auto before = call(admin_, "GET", path).body;
  EXPECT_EQ(before["multipartUploadData"], json::object());
  EXPECT_EQ(before["filesToUpload"], json::array());
  EXPECT_EQ(before["caskBucketName"], bucket_);

  // The record as a client sends it, with PascalCase part keys: 600 bytes in 256-byte parts need 3
  // parts (2 × 256 = 512 is too few), and 2 are done.
  const json record = {
      {"multipartUploadId", "u-1"},
      {"caskUploadKey", data_key("huge")},
      {"filePath", "/home/u/tree/huge.bin"},
      {"fileSize", 600},
      {"completedParts",
       {{{"PartNumber", 1}, {"ETag", "\"e1\""}}, {{"PartNumber", 2}, {"ETag", "\"e2\""}}}},
      {"partsSize", 256},
      {"totalParts", 3},
      {"lastCompletedPartNumber", 2}};
  ASSERT_EQ(call(admin_, "PUT", path, json{{"multipartUploadData", record}}).status, 200);

  // The manifest lists small.txt (stored) and huge.bin (not yet): the upload data splits them.
  write_version(manifest_key("big"), {{"huge.bin", "huge"}}, "", false);
  // Between the two manifests small's data is stored, so the second manifest lists one stored and
  // one unstored file.
  writer().put_object(bucket_, data_key("small"), {.data = "small"});
  write_version(manifest_key("big2"), {{"huge.bin", "huge"}, {"small.txt", "small"}}, "", false);
  // Switches A1 to "big2", whose manifest already exists, so the next read can split its files.
  call(admin_, "PUT", asset(A1),
       json{{"manifestObjectKey", manifest_key("big2")}, {"manifestHash", xxh128("b")}});
  auto data = call(admin_, "GET", path).body;
  EXPECT_EQ(data["multipartUploadData"]["multipartUploadId"], "u-1");
  // Part keys come back camelCase (partNumber, etag) though they were sent in PascalCase.
  EXPECT_EQ(
      data["multipartUploadData"]["completedParts"],
      (json{{{"partNumber", 1}, {"etag", "\"e1\""}}, {{"partNumber", 2}, {"etag", "\"e2\""}}}));
  EXPECT_EQ(data["multipartUploadData"]["lastCompletedPartNumber"], 2);
  // huge.bin is still to upload: its user location is the metadata document's root joined with the
  // manifest path, its cask location the key of its content.
  EXPECT_EQ(
      data["filesToUpload"],
      (json{{{"userLocation", "/home/u/tree/huge.bin"}, {"caskLocation", data_key("huge")}}}));
  ASSERT_EQ(data["uploadedFiles"].size(), 2u);  // small.txt and the metadata document
  // small.txt comes first in uploadedFiles, ahead of the metadata document.
  EXPECT_EQ(data["uploadedFiles"][0], (json{{"userLocation", "/home/u/tree/small.txt"},
                                            {"caskLocation", data_key("small")}}));

  // A part number of 0 is refused.
  EXPECT_EQ(call(admin_, "PUT", path,
                 json{{"multipartUploadData", {{"completedParts", {{{"PartNumber", 0}}}}}}})
                .status,
            400);
  // A string where an object belongs is refused.
  EXPECT_EQ(call(admin_, "PUT", path, json{{"multipartUploadData", "text"}}).status, 400);
  // An empty object is accepted and clears the stored record, as the next GET shows.
  ASSERT_EQ(call(admin_, "PUT", path, json{{"multipartUploadData", json::object()}}).status, 200);
  EXPECT_EQ(call(admin_, "GET", path).body["multipartUploadData"], json::object());
}

TEST_F(asset_service, files_list_in_pages_hide_internal_files_and_answer_by_path_id) {
  // Five entries, one an internal thumbnail; with the metadata document the manifest lists six.
  complete_asset(A1, "Tree",
                 {{"b.txt", "b1"},
                  {"a/one.exr", "one"},
                  {"a/two.exr", "two"},
                  {"ab/x.txt", "x"},
                  {".veldra_mgmt_asset_thumbnail.jpg", "jpg"}});
  const std::string files = asset(A1) + "/files";
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // Follows nextToken until it is empty; the cap of 10 pages ends the loop even if a token kept
  // coming back.
  do {
    auto page =
        call(admin_, "GET", files + "?maxResults=2" + (token.empty() ? "" : "&nextToken=" + token))
            .body;
    for (const auto& file : page["files"]) seen.push_back(file["path"]);
    token = page.value("nextToken", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  // Four visible files at two per page give exactly two pages; paths come sorted by byte order, so
  // "a/two.exr" precedes "ab/x.txt" because '/' sorts before 'b'.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/one.exr", "a/two.exr", "ab/x.txt", "b.txt"}));
  EXPECT_EQ(pages, 2);

  // With hidden files: the five entries plus the metadata document.
  auto all = call(admin_, "GET", files + "?include_hidden_files=true").body["files"];
  EXPECT_EQ(all.size(), 6u);
  // root=a returns the two files under "a/" but not "ab/x.txt", so the root is matched as a
  // directory, not as a string prefix.
  auto rooted = call(admin_, "GET", files + "?root=a").body["files"];
  ASSERT_EQ(rooted.size(), 2u);
  EXPECT_EQ(rooted[0]["path"], "a/one.exr");
  EXPECT_EQ(rooted[0]["objectKey"], data_key("one"));
  EXPECT_EQ(rooted[0]["state"], "READY");
  EXPECT_TRUE(rooted[0].contains("analysisState"));

  // A file by path id, now and in an older version.
  const std::string id = "path-" + xxh128(A1 + "-b.txt");
  // A path id is "path-" plus the hash of "<assetId>-<path>"; it stays the same across versions,
  // which the lookups below rely on.
  EXPECT_EQ(call(admin_, "GET", files + "/" + id).body["hash"], xxh128("b1"));
  // The PUT comes before the manifest is written, so writing it records version 2.
  call(admin_, "PUT", asset(A1),
       json{{"manifestObjectKey", manifest_key("t2")}, {"manifestHash", xxh128("t2")}});
  write_version(manifest_key("t2"), {{"b.txt", "b2"}}, "", true);
  auto now = call(admin_, "GET", files + "/" + id).body;
  EXPECT_EQ(now["hash"], xxh128("b2"));
  // The file's versions list names both versions that contain b.txt.
  EXPECT_EQ(now["versions"], (json{A1 + "-version-1", A1 + "-version-2"}));
  EXPECT_EQ(call(admin_, "GET", files + "/" + id + "/versions/" + A1 + "-version-1").body["hash"],
            xxh128("b1"));
  // a/one.exr is not in version 2, so its id no longer resolves.
  const std::string gone = "path-" + xxh128(A1 + "-a/one.exr");
  EXPECT_EQ(call(admin_, "GET", files + "/" + gone).status, 404);
  EXPECT_EQ(call(admin_, "GET", files + "/" + id + "/versions/" + A1 + "-version-9").status, 404);
  // Any page size from 1 up is served, at most a full page of 1000; the client asks for two
  // more than its user, so 1002 must work.
  for (const char* size : {"1002", "1000000", "99999999999999999999"}) {
    // After version 2 only b.txt is visible, so each accepted size yields one file; the last value
    // does not fit in 64 bits and is still served.
    auto page = call(admin_, "GET", files + "?maxResults=" + size);
    EXPECT_EQ(page.status, 200) << size;
    EXPECT_EQ(page.body["files"].size(), 1u) << size;
  }
  // Zero, negative, non-numeric, empty, and a negative value beyond 64 bits are all refused with
  // 400.
  for (const char* size : {"0", "-3", "ten", "", "-99999999999999999999"})
    EXPECT_EQ(call(admin_, "GET", files + "?maxResults=" + size).status, 400) << size;

  // A manifest naming a path outside the asset still makes the version (its key exists) but is
  // not indexed: a resume would otherwise read local files outside the asset's root.
  register_asset(A2, "Escaping", manifest_key("escape"));
  // The second path climbs two directories above the root; no data is written, so neither file is
  // stored.
  write_version(manifest_key("escape"), {{"ok.txt", "ok"}, {"../../home/u/.ssh/id", "key"}}, "",
                false);
  auto escaping = call(admin_, "GET", asset(A2)).body;
  EXPECT_EQ(escaping["manifestObjectKey"], manifest_key("escape"));
  // No fileCount is reported because the version was not indexed.
  EXPECT_FALSE(escaping.contains("fileCount"));
  auto refused = call(admin_, "GET", asset(A2) + "/files");
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.message().find("../../home/u/.ssh/id"), std::string::npos) << refused.body;
  // The unindexed version lists nothing to upload.
  EXPECT_EQ(call(admin_, "GET", asset(A2) + "/multipart-upload-data").body["filesToUpload"],
            json::array());
}

// A resuming client reads the local files the upload data names (the metadata document's
// rootPath joined with each manifest path) and stores them under keys naming the manifest's
// algorithm; a downloading one writes below its destination. A version whose manifest or root
// path would send them elsewhere, or names an algorithm clients cannot check, is recorded (its
// key exists) but not indexed: no file listing, no upload data.
TEST_F(asset_service, a_version_a_client_could_not_follow_safely_is_not_indexed) {
  // hash_alg goes into the manifest and root_path into the metadata document; path is the one user
  // file listed, and named is text the 422 message must contain.
  struct Case {
    const char* what;
    std::string hash_alg, root_path, path, named;  // `named`: what the refusal names
  };
  // For the control-character case the message shows the tab escaped, so named holds a backslash
  // followed by 't'.
  const std::vector<Case> refused = {
      {"a climbing path", "xxh128", "/home/u/tree", "../../x", "../../x"},
      {"an absolute path", "xxh128", "/home/u/tree", "/etc/x", "/etc/x"},
      {"an empty segment", "xxh128", "/home/u/tree", "a//b", "a//b"},
      {"a control character", "xxh128", "/home/u/tree", "a\tb", "a\\tb"},
      {"an internal name", "xxh128", "/home/u/tree", "sub/.veldra_mgmt_extra", ".veldra_mgmt"},
      {"an unknown algorithm", "zzz", "/home/u/tree", "a.txt", "zzz"},
      {"an algorithm in upper case", "XXH128", "/home/u/tree", "a.txt", "XXH128"},
      {"a relative root", "xxh128", "../../victim", "a.txt", "../../victim"},
      {"a root climbing out", "xxh128", "/home/u/../victim", "a.txt", "/home/u/../victim"},
      {"a root with a control character", "xxh128", "/home/u\n", "a.txt", "rootPath"},
  };
  // What clients write: a POSIX root, Windows roots, the two internal files.
  const std::vector<Case> accepted = {
      {"a POSIX root", "xxh128", "/home/u/tree", "a.txt", ""},
      {"the file system's root", "xxh128", "/", "a.txt", ""},
      {"a Windows drive root", "xxh128", "C:\\Users\\u\\tree", "a.txt", ""},
      {"a UNC root", "xxh128", "\\\\server\\share\\tree", "a.txt", ""},
      {"a thumbnail", "xxh128", "/home/u/tree", ".veldra_mgmt_asset_thumbnail.jpg", ""},
  };
  auto cask = writer();
  int n = 0;
  // Registers a fresh asset per case, numbered by n so ids never repeat across both loops, and
  // writes a manifest listing the metadata document and c.path; only the metadata document is
  // stored, so c.path is always still to upload.
  auto register_version = [&](const Case& c) {
    const std::string id = "asset-guard-" + std::to_string(++n);
    const std::string key = manifest_key(id);
    register_asset(id, c.what, key);
    const std::string metadata = json{{"rootPath", c.root_path}}.dump();
    cask.put_object(bucket_, data_key(metadata), {.data = metadata});
    json paths = json::array();
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {".veldra_mgmt_asset_metadata.json", metadata}, {c.path, "content"}})
      paths.push_back(
          {{"hash", xxh128(content)}, {"mtime", 1}, {"path", path}, {"size", content.size()}});
    // totalSize is 7, the length of "content", plus the metadata document's length.
    cask.put_object(bucket_, key,
                    {.data = json{{"hashAlg", c.hash_alg},
                                  {"manifestVersion", "2023-03-03"},
                                  {"paths", paths},
                                  {"totalSize", 7 + metadata.size()}}
                                 .dump()});
    return id;
  };
  // Each refused case must still record the version, answer 422 on the file listing with the
  // offending value in the message, and list no files in the upload data.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string id = register_version(c);
    auto read = call(admin_, "GET", asset(id)).body;
    EXPECT_EQ(read["manifestObjectKey"], manifest_key(id)) << read;
    EXPECT_FALSE(read.contains("fileCount")) << read;
    auto files = call(admin_, "GET", asset(id) + "/files");
    EXPECT_EQ(files.status, 422) << files.body;
    EXPECT_NE(files.message().find(c.named), std::string::npos) << files.body;
    auto data = call(admin_, "GET", asset(id) + "/multipart-upload-data").body;
    EXPECT_EQ(data["filesToUpload"], json::array()) << data;
    EXPECT_EQ(data["uploadedFiles"], json::array()) << data;
  }
  // Each accepted case, thumbnail included, must list its one user file to upload.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.what);
    const std::string id = register_version(c);
    auto files = call(admin_, "GET", asset(id) + "/files?include_hidden_files=true");
    EXPECT_EQ(files.status, 200) << files.body;
    auto data = call(admin_, "GET", asset(id) + "/multipart-upload-data").body;
    EXPECT_EQ(data["filesToUpload"].size(), 1u) << data;
  }
}

// JSON from outside nests at most 128 levels. Deeper documents used to take the server down by
// recursion when their value was copied or destroyed: a manifest of 3,000,000 nested arrays on
// registration, and again on every restart, when the first listing retried the promotion.
TEST_F(asset_service, documents_nested_past_the_limit_are_refused_not_a_crash) {
  register_asset(A3, "Deep", manifest_key("deep"));
  // Six million characters: three million nested arrays, opened and then closed.
  const std::string deep = std::string(3'000'000, '[') + std::string(3'000'000, ']');
  writer().put_object(bucket_, manifest_key("deep"),
                      {.data = R"({"hashAlg": "xxh128", "paths": )" + deep + "}"});
  // The manifest key exists, so the version is recorded, but the manifest is not indexed.
  auto recorded = call(admin_, "GET", asset(A3));
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  EXPECT_EQ(recorded.body["manifestObjectKey"], manifest_key("deep"));
  EXPECT_FALSE(recorded.body.contains("fileCount"));
  auto refused = call(admin_, "GET", asset(A3) + "/files");
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.message().find("128 levels"), std::string::npos) << refused.body;

  // Restarts the server with the deep manifest still in the bucket; listings and reads must still
  // succeed afterwards.
  server_.stop();
  server_.start();
  EXPECT_EQ(call(admin_, "GET", assets()).status, 200);
  EXPECT_EQ(call(admin_, "GET", asset(A3)).body["manifestObjectKey"], manifest_key("deep"));

  // A request body: 129 levels are refused, 128 are read.
  auto nested = [](int levels) {
    // Depth equals levels: the outer object is one level and levels - 1 arrays nest inside it, so
    // nested(129) is 129 deep.
    return R"({"assetName": "N", "x": )" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  auto too_deep = call(admin_, "POST", assets(), nested(129));
  EXPECT_EQ(too_deep.status, 400);
  EXPECT_NE(too_deep.message().find("nests deeper than 128"), std::string::npos) << too_deep.body;
  // At 128 levels the body passes the depth check; whatever else the answer says, it must not
  // mention depth.
  EXPECT_EQ(call(admin_, "POST", assets(), nested(128)).message().find("deeper"),
            std::string::npos);
  // The deep text wrapped in one more array, sent as a request body, is refused as well.
  EXPECT_EQ(call(admin_, "POST", assets(), "[" + deep + "]").status, 400);
}

// Asset credentials name an asset of the project: another project's asset, or an unknown one
// to read, is not found. An unregistered id may be written: a create asks before it registers.
TEST_F(asset_service, asset_credentials_need_an_asset_of_the_project) {
  register_asset(A1, "Here", manifest_key("here"));
  auto other = call(admin_, "POST", projects(), json{{"projectName", "Other"}}).body;
  ASSERT_EQ(
      call(admin_, "POST", projects() + "/" + other["projectId"].get<std::string>() + "/assets",
           json{{"assetId", A2},
                {"assetName", "There"},
                {"manifestObjectKey", other["manifestPrefix"].get<std::string>() + "/t_input"},
                {"manifestHash", xxh128("t")}})
          .status,
      200);
  auto credentials = [&](const std::string& id, const std::string& operation) {
    return call(admin_, "GET",
                asset(id) + "/credentials?request_type=user&operation=" + operation +
                    "&location=manifest_and_data");
  };
  struct Case {
    std::string asset, operation;
    int status;
  };
  // A1 belongs to this project; A2 belongs to the other project and is not found either way; A3 is
  // registered nowhere, so it may be written but not read.
  for (const Case& c : std::vector<Case>{{A1, "read", 200},
                                         {A1, "write", 200},
                                         {A2, "read", 404},
                                         {A2, "write", 404},
                                         {A3, "read", 404},
                                         {A3, "write", 200}}) {
    auto answer = credentials(c.asset, c.operation);
    EXPECT_EQ(answer.status, c.status) << c.asset << " " << c.operation << ": " << answer.body;
    if (c.status == 404) {
      // The message names the asset id exactly.
      EXPECT_EQ(answer.message(), "Asset " + c.asset + " not found");
    }
  }
}

TEST_F(asset_service, search_finds_assets_and_files_by_pattern_and_filter) {
  complete_asset(A1, "Report 2024 final", {{"plate.exr", "p1"}, {"notes.txt", "n1"}});
  // A2's single file is 50 bytes, making it the only asset with totalSize of at least 50; A1 holds
  // two files.
  complete_asset(A2, "report-2023", {{"big.exr", std::string(50, 'b')}}, "Quarterly numbers");
  complete_asset(A3, "Storyboard", {{"frame.png", "f"}});
  const std::string base = "/libraries/" + library_;
  // Takes one member from each hit in hit order, so the expected vectors also check order.
  const auto names = [](const json& hits, const char* member) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit[member]);
    return out;
  };
  struct Case {
    const char* what;
    json body;
    std::vector<std::string> names;
  };
  // Where several assets match, they are expected in the order A1, A2, A3. In "or of filters" A1
  // matches by fileCount 2 and A3 by the "Story" prefix; in "pattern and filter" both report names
  // match but only A2 has fewer than 2 files.
  const std::vector<Case> cases = {
      {"case-insensitive pattern", {{"searchPattern", "(?i)report\\ 2024"}}, {"Report 2024 final"}},
      {"pattern in the description", {{"searchPattern", "(?i)quarterly"}}, {"report-2023"}},
      {"regular expression",
       {{"searchPattern", "^[rR]eport"}},
       {"Report 2024 final", "report-2023"}},
      {"filter",
       {{"searchFilters",
         {{{"key", "assetName"}, {"operator", "eq"}, {"stringValue", "Storyboard"}}}}},
       {"Storyboard"}},
      {"numeric filter",
       {{"searchFilters", {{{"key", "totalSize"}, {"operator", "ge"}, {"stringValue", "50"}}}}},
       {"report-2023"}},
      {"or of filters",
       {{"logicalOperator", "OR"},
        {"searchFilters",
         {{{"key", "assetName"}, {"operator", "startswith"}, {"stringValue", "Story"}},
          {{"key", "fileCount"}, {"operator", "eq"}, {"stringValue", "2"}}}}},
       {"Report 2024 final", "Storyboard"}},
      {"pattern and filter",
       {{"searchPattern", "(?i)report"},
        {"searchFilters", {{{"key", "fileCount"}, {"operator", "lt"}, {"stringValue", "2"}}}}},
       {"report-2023"}},
  };
  for (const auto& c : cases) {
    auto answer = call(admin_, "POST", base + "/search-assets", c.body);
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    EXPECT_EQ(names(answer.body["assets"], "assetName"), c.names) << c.what;
  }

  // Paging by from and size; totalHits counts every hit.
  auto page = call(admin_, "POST", base + "/search-assets", json{{"from", 1}, {"size", 1}}).body;
  // from 1 and size 1 skip the first hit and return the second, report-2023, while totalHits still
  // counts all three.
  EXPECT_EQ(page["totalHits"], 3);
  EXPECT_EQ(names(page["assets"], "assetName"), (std::vector<std::string>{"report-2023"}));

  // Files: the pattern on the path, sorted as asked, internal files never found.
  auto exr =
      call(admin_, "POST", base + "/search-files",
           json{{"searchPattern", "\\.exr$"}, {"sort", "sortable.size"}, {"sortDescending", true}})
          .body;
  // Largest first: big.exr (50 bytes) before plate.exr (2 bytes).
  EXPECT_EQ(names(exr["files"], "path"), (std::vector<std::string>{"big.exr", "plate.exr"}));
  EXPECT_EQ(exr["files"][0]["assetId"], A2);
  auto by_type =
      call(admin_, "POST", base + "/search-files",
           json{{"searchFilters", {{{"key", "type"}, {"operator", "eq"}, {"stringValue", "png"}}}}})
          .body;
  EXPECT_EQ(names(by_type["files"], "path"), (std::vector<std::string>{"frame.png"}));
  auto hidden =
      call(admin_, "POST", base + "/search-files", json{{"searchPattern", "veldra_mgmt"}});
  // The metadata document's name contains "veldra_mgmt", yet no file is found.
  EXPECT_EQ(hidden.body["totalHits"], 0);

  // Refusals: a pattern that would backtrack without end, an invalid one, unknown keys.
  complete_asset("asset-long", std::string(40, 'a') + "!", {{"f", "f"}});
  // The asset named forty 'a's and a '!' gives "(a+)+$" input it would backtrack on; the pattern
  // must be refused with 400 all the same, as must an unbalanced group, a 2000-character pattern,
  // an unknown filter key, an unknown operator and a page size of 20000.
  for (const json& bad :
       {json{{"searchPattern", "(a+)+$"}}, json{{"searchPattern", "("}},
        json{{"searchPattern", std::string(2000, 'x')}},
        json{{"searchFilters", {{{"key", "secret"}, {"operator", "eq"}, {"stringValue", "x"}}}}},
        json{{"searchFilters", {{{"key", "assetName"}, {"operator", "~"}, {"stringValue", "x"}}}}},
        json{{"size", 20000}}}) {
    auto answer = call(admin_, "POST", base + "/search-assets", bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_FALSE(answer.message().empty()) << bad;
  }

  // A user sees only the assets of projects it may read.
  auto outsider = portal_user("outsider", "");
  // The outsider has no membership, so even an empty query finds nothing.
  EXPECT_EQ(
      call(outsider.bearer, "POST", base + "/search-assets", json::object()).body["totalHits"], 0);
}

TEST_F(asset_service, soft_delete_restore_and_forced_delete) {
  complete_asset(A1, "Keep", {{"k", "k"}});
  auto deleted = call(admin_, "DELETE", asset(A1));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body["assetState"], "PENDING_DELETE");
  // Current Unix time in whole seconds.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The ttl lies 30 days ahead: 30 × 24 × 3600 = 2,592,000 seconds after now, give or take 60.
  EXPECT_NEAR(deleted.body["ttl"].get<double>(), now + 30 * 24 * 3600, 60);

  // The default listing hides soft-deleted assets; the asset_state filter shows them, in the
  // project and across the library.
  EXPECT_EQ(call(admin_, "GET", assets()).body["assets"], json::array());
  auto soft = call(admin_, "GET", assets() + "?asset_state=PENDING_DELETE").body["assets"];
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0]["assetId"], A1);
  EXPECT_TRUE(soft[0].contains("ttl"));
  auto library_wide =
      call(admin_, "GET", "/libraries/" + library_ + "/assets?asset_state=PENDING_DELETE").body;
  EXPECT_EQ(library_wide["assets"].size(), 1u);
  // A soft-deleted asset cannot be edited.
  EXPECT_EQ(call(admin_, "PUT", asset(A1), json{{"description", "x"}}).status, 409);
  // The name is free while the asset is soft-deleted; restoring then clashes.
  register_asset(A2, "Keep", manifest_key("again"));
  // Restoring A1 while A2 holds the name "Keep" is refused.
  EXPECT_EQ(call(admin_, "PUT", asset(A1), json{{"asset_state", "DRAFT"}}).status, 409);
  // force=true removes A2 at once: its GET is 404 straight after.
  EXPECT_EQ(call(admin_, "DELETE", asset(A2) + "?force=true").status, 200);
  EXPECT_EQ(call(admin_, "GET", asset(A2)).status, 404);
  auto restored = call(admin_, "PUT", asset(A1), json{{"asset_state", "DRAFT"}}).body;
  EXPECT_EQ(restored["assetState"], "DRAFT");
  EXPECT_FALSE(restored.contains("ttl"));
  EXPECT_EQ(call(admin_, "GET", assets()).body["assets"].size(), 1u);

  // A project holding an asset cannot be deleted; the soft-deleted asset goes for good when its
  // ttl passes, and then the project can.
  EXPECT_EQ(call(admin_, "DELETE", project_path()).status, 409);
  // Soft-deletes A1 again, then moves the service clock 31 days ahead, past the 30-day ttl, so A1
  // is gone.
  call(admin_, "DELETE", asset(A1));
  control("POST", "/settings", {{"clock_offset_seconds", 31 * 24 * 3600}});
  EXPECT_EQ(call(admin_, "GET", asset(A1)).status, 404);
  // The clock offset goes back to 0 before the project is deleted.
  control("POST", "/settings", {{"clock_offset_seconds", 0}});
  EXPECT_EQ(call(admin_, "DELETE", project_path()).status, 200);
}

TEST_F(asset_service, membership_levels_decide_who_may_read_write_and_delete) {
  auto viewer = portal_user("viewer", "VIEWER");
  auto contributor = portal_user("contributor", "CONTRIBUTOR");
  auto manager = portal_user("manager", "MANAGER");
  auto outsider = portal_user("outsider", "");
  complete_asset(A1, "Shared", {{"s", "s"}});
  // No assetId is given, so the id is read from the answer below.
  const json registration = {{"assetName", "Mine"}, {"manifestObjectKey", manifest_key("mine")}};

  EXPECT_EQ(call(viewer.bearer, "GET", asset(A1)).status, 200);
  EXPECT_EQ(call(viewer.bearer, "GET", asset(A1) + "/files").status, 200);
  EXPECT_EQ(call(outsider.bearer, "GET", asset(A1)).status, 403);
  EXPECT_EQ(call(viewer.bearer, "POST", assets(), registration).status, 403);
  EXPECT_EQ(call(viewer.bearer, "DELETE", asset(A1)).status, 403);
  // A viewer may read the asset and its files, but not its upload data.
  EXPECT_EQ(call(viewer.bearer, "GET", asset(A1) + "/multipart-upload-data").status, 403);
  // An outsider gets an empty library listing, not a refusal.
  EXPECT_EQ(call(outsider.bearer, "GET", "/libraries/" + library_ + "/assets").body["assets"],
            json::array());

  // A contributor registers and cancels its own new asset, and may then remove it for good; it
  // may not force-delete an asset that completed.
  auto mine = call(contributor.bearer, "POST", assets(), registration);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string id = mine.body["assetId"];
  // The contributor's bearer sends the camelCase key.
  EXPECT_EQ(call(contributor.bearer, "PUT", asset(id), json{{"uploadState", "CANCELED"}}).status,
            200);
  EXPECT_EQ(call(contributor.bearer, "DELETE", asset(id) + "?force=true").status, 200);
  auto refused = call(contributor.bearer, "DELETE", asset(A1) + "?force=true");
  EXPECT_EQ(refused.status, 403);
  // The refusal names MANAGER as the level needed.
  EXPECT_NE(refused.message().find("MANAGER"), std::string::npos);
  // A plain soft delete of A1 by the contributor succeeds; the manager may then force-delete it.
  EXPECT_EQ(call(contributor.bearer, "DELETE", asset(A1)).status, 200);
  EXPECT_EQ(call(manager.bearer, "DELETE", asset(A1) + "?force=true").status, 200);
}

}  // namespace
}  // namespace veldra::testing
