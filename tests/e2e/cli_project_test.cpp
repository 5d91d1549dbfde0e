// The project and member commands through the built binary against nimbra-local.
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "e2e/cli_fixture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// Fixture that adds two helpers over CliTest: listing object keys in the store and reading the log
// file the binary writes under the temporary home.
class cli_project : public CliTest {
 protected:
  // Returns the key of each object whose key starts with prefix, in the listing's order. A listing
  // without a "Contents" member gives an empty vector, because value() falls back to the empty
  // array.
  std::vector<std::string> keys_below(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> keys;
    const json listing = cask_client().list_objects_v2(bucket, prefix);
    for (const auto& object : listing.value("Contents", json::array()))
      keys.push_back(object["Key"]);
    return keys;
  }
  // Reads the whole log the binary writes under .veldra-mgmt/logs in the test's home directory.
  std::string log_text() {
    return read_text(home_.path() / ".veldra-mgmt" / "logs" / "veldra-mgmt.log");
  }
};

// One project's whole life. Later steps reuse the id, bucket and thumbnail key taken from the
// first create, so the steps must run in this order.
TEST_F(cli_project, create_with_thumbnail_list_update_and_delete) {
  // The image is 8 header bytes plus 3000 'p' bytes, 3008 in all. It is compared byte for byte
  // with the stored object below. The upper-case .PNG name shows that an extension differing in
  // case from the allowed list is still accepted.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
  write_text(data_.path() / "thumb.PNG", image);
  const std::string thumbnail = (data_.path() / "thumb.PNG").string();

  // The config values arrive as strings ("47.6", "TRUE") and a nested object. The checks below
  // show that the listing holds a number and a boolean, while "site" stays under projectConfig.
  auto created = run(
      {"--log-level", "info", "project", "create", "--project-name", "b", "--project-config-json",
       R"({"latitude": "47.6", "allowNonTemplatedAssets": "TRUE", "site": {"n": 1}})",
       "--thumbnail-file", thumbnail});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // Human-readable output prints projectId on its own line, with the generated "project-" prefix.
  EXPECT_NE(created.out.find("\nprojectId: project-"), std::string::npos) << created.out;
  // With only one project in the library, the list's first entry is the one just created.
  auto project = result({"project", "list"})[0];
  const std::string id = project["projectId"], bucket = project["caskBucketName"];
  EXPECT_EQ(project["latitude"], 47.6);
  EXPECT_EQ(project["allowNonTemplatedAssets"], true);
  EXPECT_EQ(project["projectConfig"]["site"], (json{{"n", 1}}));

  // The thumbnail sits once under the project's content prefix, named by its hash.
  const std::string data_prefix = project["rootPrefix"].get<std::string>() + "/Data/";
  // Exactly one key, so the thumbnail is the only object uploaded under the project's Data/
  // prefix.
  auto keys = keys_below(bucket, data_prefix);
  ASSERT_EQ(keys.size(), 1u);
  // The first 32 characters of xxh128sum's output are the 128-bit hash in hex. The client uses
  // that value both as thumbnailHash and as the object's name before ".xxh128".
  const std::string hash = run_process({"/usr/bin/xxh128sum", thumbnail}).out.substr(0, 32);
  EXPECT_EQ(project["thumbnailHash"], hash);
  EXPECT_EQ(keys[0], data_prefix + hash + ".xxh128");
  EXPECT_EQ(cask_client().get_object_bytes(bucket, keys[0]), image);
  // The first upload found no existing object, so no 412 skip message was printed.
  EXPECT_EQ(created.err.find("skipping (412 PreconditionFailed)"), std::string::npos);

  // The same thumbnail again: the store keeps its copy and the client says so.
  auto again = run({"--log-level", "info", "project", "update", "--project-id", id,
                    "--thumbnail-file", thumbnail, "--project-name", "b2"});
  // Identical bytes map to the same hash-named key, so the store answers 412. The client reports
  // this at info level and carries on. It exits 0 and still applies the rename to "b2".
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("Thumbnail already exists at cask://" + bucket + "/" + keys[0] +
                           ", skipping (412 PreconditionFailed)"),
            std::string::npos)
      << again.err;
  // Still a single object: the repeated upload made no second copy.
  EXPECT_EQ(keys_below(bucket, data_prefix).size(), 1u);

  // A second project, listed in code-point order; the update kept the configuration.
  result({"project", "create", "--project-name", "A"});
  // Code-point order puts "A" (0x41) before "b2" (0x62).
  auto listed = result({"project", "list"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["projectName"], "A");
  EXPECT_EQ(listed[1]["projectName"], "b2");
  // The update passed only a name and a thumbnail, so the latitude set at create time survives.
  EXPECT_EQ(listed[1]["latitude"], 47.6);

  auto got = result({"project", "get", "--project-id", id});
  EXPECT_EQ(got["projectId"], id);
  const std::string library = result({"library", "list"})[0]["libraryId"];
  // The not-found text names the library, so the test first reads the id of the single library.
  const std::string unknown = "Project project-0000 was not found in library " + library + ".";
  expect_not_found({"project", "get", "--project-id", "project-0000"}, unknown);
  auto not_updated =
      run({"project", "update", "--project-id", "project-0000", "--project-name", "n"});
  // Outside JSON mode, update and delete of an unknown project end with status 1 and print exactly
  // the not-found line on stderr.
  EXPECT_EQ(not_updated.status, 1);
  EXPECT_EQ(not_updated.err, unknown + "\n");
  auto not_deleted = run({"project", "delete", "--project-id", "project-0000"});
  EXPECT_EQ(not_deleted.status, 1);
  EXPECT_EQ(not_deleted.err, unknown + "\n");
  // JSON mode: the title line comes first, then the error line.
  auto not_deleted_json =
      run({"project", "delete", "--project-id", "project-0000", "--output", "json"});
  // In JSON mode the error goes to stdout as the second JSON line, after a title line holding the
  // requested project id.
  EXPECT_EQ(not_deleted_json.status, 1);
  EXPECT_EQ(not_deleted_json.out,
            "{\"messageType\": \"title\", \"value\": \"project-0000\"}\n"
            "{\"messageType\": \"error\", \"value\": \"" +
                unknown + "\"}\n");

  // A successful delete in JSON mode prints only the title line.
  auto deleted = run({"project", "delete", "--project-id", id, "--output", "json"});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_EQ(deleted.out, "{\"messageType\": \"title\", \"value\": \"" + id + "\"}\n");
  // Only project "A" remains after the delete.
  EXPECT_EQ(result({"project", "list"}).size(), 1u);
}

// Each failure, local or from the service, ends with exit status 1. Outside JSON mode the reason
// and "Project creation cancelled." are printed on stdout.
TEST_F(cli_project, create_failures_end_with_status_one_and_keep_their_texts) {
  write_text(data_.path() / "bad.gif", "GIF89a");
  // The .gif is refused by its extension even though no project name is given and the run is a dry
  // run.
  auto rejected = run(
      {"project", "create", "--dry-run", "--thumbnail-file", (data_.path() / "bad.gif").string()});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.out,
            "Thumbnail rejected: Nonvalid thumbnail file extension .gif. Allowed extensions are "
            "{'.jpg', '.png', '.avif', '.jpeg', '.webp'}\nProject creation cancelled.\n");

  // The config file does not exist. JSON mode prints the title line with the project name, then
  // one error line that names the missing file.
  auto missing = run({"project", "create", "--project-name", "x", "--project-config-file",
                      (data_.path() / "absent.json").string(), "--output", "json"});
  EXPECT_EQ(missing.status, 1);
  auto lines = lines_of(missing.out);
  ASSERT_EQ(lines.size(), 2u) << missing.out;
  EXPECT_EQ(lines[0], "{\"messageType\": \"title\", \"value\": \"x\"}");
  EXPECT_EQ(json::parse(lines[1])["messageType"], "error");
  EXPECT_NE(lines[1].find("absent.json"), std::string::npos);

  // String config members are turned into numbers where they hold one, as latitude was above.
  // "east" cannot be converted, so creation stops before any request.
  auto not_a_number = run({"project", "create", "--project-name", "x", "--project-config-json",
                           R"({"longitude": "east"})"});
  EXPECT_EQ(not_a_number.status, 1);
  EXPECT_EQ(not_a_number.out,
            "The project configuration member \"longitude\" is not a number: 'east'\n"
            "Project creation cancelled.\n");

  // POST requests to the service are made to answer 400 with code "Bad". The failed create gives
  // the same two-line JSON shape as a local error.
  inject_fault({{"service", "invoke"}, {"method", "POST"}, {"status", 400}, {"code", "Bad"}});
  auto refused = run({"project", "create", "--project-name", "x", "--output", "json"});
  EXPECT_EQ(refused.status, 1);
  lines = lines_of(refused.out);
  ASSERT_EQ(lines.size(), 2u) << refused.out;
  EXPECT_EQ(json::parse(lines[1])["messageType"], "error");

  // A dry run with a good thumbnail sends nothing and prints nothing; nothing was created.
  write_text(data_.path() / "ok.jpg", "jpg");
  // The file's content is not a real image, yet the dry run passes with status 0 and prints
  // nothing.
  auto dry = run({"project", "create", "--dry-run", "--project-name", "x", "--thumbnail-file",
                  (data_.path() / "ok.jpg").string(), "--output", "json"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.out, "");
  // An empty list in JSON mode prints nothing, which shows that none of the runs above created a
  // project.
  EXPECT_EQ(run({"project", "list", "--output", "json"}).out, "");
}

// Membership test. A portal user made through the control API gets its own named profile, so the
// binary can also act as that user.
TEST_F(cli_project, members_added_listed_changed_and_removed_and_levels_enforced) {
  const std::string id = result({"project", "create", "--project-name", "shared"})["projectId"];
  // The client is built from the fixture's session and config and talks to the local service's
  // control API.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  auto viewer = control.send_json({.operation = "CreatePortalUser",
                                   .method = "POST",
                                   .path = "/portal-users",
                                   .headers = {{"content-type", "application/json"}},
                                   .body = json{{"name", "vic"}}.dump()});
  // userId serves both as the principal id for membership and as the identity behind the viewer
  // profile's credentials.
  const std::string user = viewer["userId"];
  // A Nimbra profile "viewer" holding the portal user's credentials.
  {
    // Both files are opened in append mode, so the profiles already in them stay usable. The block
    // scope closes and flushes both streams before the binary reads them.
    std::ofstream config(vireo::config_file_path(), std::ios::app);
    config << "\n[profile viewer]\nregion = " << session_->region()
           << "\nendpoint_url = " << server_.endpoint() << "\n";
    std::ofstream credentials(vireo::credentials_file_path(), std::ios::app);
    credentials << "\n[viewer]\nnimbra_access_key_id = "
                << viewer["credentials"]["accessKeyId"].get<std::string>()
                << "\nnimbra_secret_access_key = "
                << viewer["credentials"]["secretAccessKey"].get<std::string>()
                << "\nnimbra_session_token = "
                << viewer["credentials"]["sessionToken"].get<std::string>() << "\n";
  }

  // A USER at VIEWER level and a GROUP at CONTRIBUTOR level give the two principal types the
  // listing filter separates.
  auto added = result({"project", "member", "add", "--project-id", id, "--principal-id", user,
                       "--principal-type", "USER", "--membership-level", "VIEWER"});
  EXPECT_EQ(added["membershipLevel"], "VIEWER");
  result({"project", "member", "add", "--project-id", id, "--principal-id", "g1",
          "--principal-type", "GROUP", "--membership-level", "CONTRIBUTOR"});

  // Without --principal-type the list holds users only. Each entry is checked to be USER, so group
  // g1 must not appear.
  auto users = result({"project", "member", "list", "--project-id", id});
  std::set<std::string> user_ids;
  for (const auto& member : users) {
    EXPECT_EQ(member["principalType"], "USER");
    user_ids.insert(member["principalId"].get<std::string>());
  }
  EXPECT_TRUE(user_ids.count(user)) << users.dump();
  // Filtering by GROUP returns exactly the one group added.
  auto groups =
      result({"project", "member", "list", "--project-id", id, "--principal-type", "GROUP"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["principalId"], "g1");

  // The level is changed to CONSUMER and read back. It is then set back to VIEWER, so the
  // permission checks below run as a viewer.
  result({"project", "member", "update", "--project-id", id, "--principal-id", user,
          "--membership-level", "CONSUMER"});
  EXPECT_EQ(result({"project", "member", "get", "--project-id", id, "--principal-id",
                    user})["membershipLevel"],
            "CONSUMER");
  result({"project", "member", "update", "--project-id", id, "--principal-id", user,
          "--membership-level", "VIEWER"});

  // The viewer reads the project but may change neither it nor its members.
  auto read =
      run({"project", "get", "--project-id", id, "--profile", "viewer", "--output", "json"});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_EQ(json::parse(read.out)["projectId"], id);
  auto write = run(
      {"project", "update", "--project-id", id, "--project-name", "mine", "--profile", "viewer"});
  // A viewer may not rename the project: status 1, and stdout names OWNER as the level needed.
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.out.find("This operation needs the OWNER membership level"), std::string::npos)
      << write.out;
  auto grant =
      run({"project", "member", "add", "--project-id", id, "--principal-id", "x",
           "--principal-type", "USER", "--membership-level", "OWNER", "--profile", "viewer"});
  // A viewer cannot add members either, even when the level to grant is OWNER.
  EXPECT_EQ(grant.status, 1) << grant.out;
  // The refused update changed nothing: the name is still "shared".
  EXPECT_EQ(result({"project", "get", "--project-id", id})["projectName"], "shared");

  // Vocabulary mistakes stop at the command line.
  auto lower = run({"project", "member", "add", "--project-id", id, "--principal-id", "x",
                    "--principal-type", "user", "--membership-level", "VIEWER"});
  // Lower-case "user" is refused by argument parsing with usage status 2, before any request is
  // made.
  EXPECT_EQ(lower.status, 2);

  // Once the member is deleted, get, delete and update on that principal all give the same
  // not-found text.
  EXPECT_EQ(run({"project", "member", "delete", "--project-id", id, "--principal-id", user}).status,
            0);
  const std::string gone = "Member " + user + " was not found in project " + id + ".";
  expect_not_found({"project", "member", "get", "--project-id", id, "--principal-id", user}, gone);
  expect_not_found({"project", "member", "delete", "--project-id", id, "--principal-id", user},
                   gone);
  expect_not_found({"project", "member", "update", "--project-id", id, "--principal-id", user,
                    "--membership-level", "VIEWER"},
                   gone);
  // Listing members of an unknown project reports the project as not found in the library, not an
  // empty list.
  const std::string library = result({"library", "list"})[0]["libraryId"];
  expect_not_found({"project", "member", "list", "--project-id", "project-0000"},
                   "Project project-0000 was not found in library " + library + ".");
  // The viewer's membership was deleted above, so even reading the project now fails.
  auto refused = run({"project", "get", "--project-id", id, "--profile", "viewer"});
  EXPECT_EQ(refused.status, 1) << refused.out;
}

// The test plants rows in the asset family's table: a state the service never sets still holds.
TEST_F(cli_project, a_project_holding_assets_is_not_deleted) {
  // The project is made through the service, and its assets are written straight into the database
  // below.
  const std::string id = result({"project", "create", "--project-name", "busy"})["projectId"];
  // The server is stopped while the test edits its database file and is started again afterwards,
  // so the service never runs during the change.
  auto plant = [&](const std::string& sql) {
    server_.stop();
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open((data_.path() / "data" / "nimbra-local" / "nimbra.db").string().c_str(), &db),
        SQLITE_OK);
    char* error = nullptr;
    // sqlite3_exec runs every statement in the string in turn. On success error stays null, and
    // sqlite3_free accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    server_.start();
  };
  // One ACTIVE asset and one DELETED asset. Only the first counts, which gives "1 asset(s)" in the
  // refusal.
  plant("INSERT INTO assets(project_id, asset_id, asset_state, library_id, asset_name) VALUES('" +
        id +
        "', 'asset-1', 'ACTIVE', '', 'one');"
        "INSERT INTO assets(project_id, asset_id, asset_state, library_id, asset_name) VALUES('" +
        id + "', 'asset-2', 'DELETED', '', 'two');");
  auto refused = run({"project", "delete", "--project-id", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "Project " + id + " still holds 1 asset(s) that are not deleted; delete them first\n");
  // The refused delete left the project in place.
  EXPECT_EQ(result({"project", "get", "--project-id", id})["projectId"], id);

  // With every asset marked DELETED the delete succeeds, and a later get fails with status 1.
  plant("UPDATE assets SET asset_state='DELETED';");
  EXPECT_EQ(run({"project", "delete", "--project-id", id}).status, 0);
  EXPECT_EQ(run({"project", "get", "--project-id", id}).status, 1);
}

}  // namespace
}  // namespace veldra::testing
