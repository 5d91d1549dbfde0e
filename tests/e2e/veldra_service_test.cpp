// nimbra-local's Veldra Management service over real sockets: members and levels, the audit
// rows, bad input, faults by operation, the service clock, and data directories of the first
// layout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/veldra_service_fixture.hpp"
#include "vireo/http.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

using Answer = ServiceAnswer;
using Caller = ServiceCaller;

// Adds helpers for minting portal users, creating projects and adding members.
class veldra_service : public VeldraServiceTest {
 protected:
  // A desktop-portal user: its id, bearer token and signing credentials.
  struct User {
    std::string id;
    Caller bearer;
    Caller keys;
  };
  // Mints the user through the control path and returns it as two callers: one holding only the
  // bearer token, and one signing with the minted access key, secret and session token.
  User portal_user(const std::string& name) {
    auto minted = control("POST", "/portal-users", {{"name", name}});
    const auto& credentials = minted["credentials"];
    return {minted["userId"],
            {minted["accessToken"], {}},
            {"",
             {credentials["accessKeyId"], credentials["secretAccessKey"],
              credentials["sessionToken"]}}};
  }

  // Uses EXPECT, not ASSERT, so a failed create lets the test go on; the id is then empty, and
  // later paths built from it fail in their own checks.
  std::string create_project(const Caller& caller, const std::string& name) {
    auto created = call(caller, "POST", projects(), json{{"projectName", name}});
    EXPECT_EQ(created.status, 200) << created.body;
    return created.body.value("projectId", "");
  }
  // Always sends as the administrator with snake_case members. A failing ASSERT here returns only
  // from this helper, and the calling test keeps running.
  void add_member(const std::string& project, const std::string& principal, const std::string& type,
                  const std::string& level) {
    auto added = call(admin_, "POST", projects() + "/" + project + "/members/" + principal,
                      json{{"principal_type", type}, {"membership_level", level}});
    ASSERT_EQ(added.status, 200) << added.body;
  }
};

// A table of callers, routes and expected statuses; every refusal must also name the level the
// caller lacks.
TEST_F(veldra_service, membership_levels_decide_what_each_caller_may_do) {
  const std::string project = create_project(admin_, "Levels");
  auto viewer = portal_user("viewer"), consumer = portal_user("consumer"),
       contributor = portal_user("contributor"), manager = portal_user("manager"),
       grouped = portal_user("grouped"), outsider = portal_user("outsider");
  add_member(project, viewer.id, "USER", "VIEWER");
  add_member(project, consumer.id, "USER", "CONSUMER");
  add_member(project, contributor.id, "USER", "CONTRIBUTOR");
  add_member(project, manager.id, "USER", "MANAGER");
  // The group, not the user, holds CONTRIBUTOR; grouped gains write access only through the group
  // membership added on the next line.
  add_member(project, "group-render", "GROUP", "CONTRIBUTOR");
  control("POST", "/groups/group-render/members", {{"userId", grouped.id}});

  const std::string base = projects() + "/" + project;
  // The read credentials need CONSUMER and the write credentials need CONTRIBUTOR, as the cases
  // below show.
  const std::string read = base + "/credentials?request_type=user&operation=read&location=data";
  const std::string write =
      base + "/credentials?request_type=user&operation=write&location=manifest_and_data";
  struct Case {
    const char* who;
    const Caller* caller;
    const char* method;
    std::string path;
    int status;
    const char* missing;  // the level a refusal names
  } cases[] = {
      {"viewer reads the project", &viewer.bearer, "GET", base, 200, ""},
      {"viewer reads content", &viewer.bearer, "GET", read, 403, "CONSUMER"},
      {"viewer writes content", &viewer.bearer, "GET", write, 403, "CONSUMER"},
      {"viewer deletes the project", &viewer.bearer, "DELETE", base, 403, "OWNER"},
      {"consumer reads content", &consumer.bearer, "GET", read, 200, ""},
      {"consumer writes content", &consumer.bearer, "GET", write, 403, "CONTRIBUTOR"},
      {"contributor writes content", &contributor.bearer, "GET", write, 200, ""},
      {"contributor signs with portal keys", &contributor.keys, "GET", write, 200, ""},
      {"contributor renames the project", &contributor.bearer, "PUT", base, 403, "OWNER"},
      {"contributor lists members", &contributor.bearer, "GET", base + "/members", 200, ""},
      {"manager deletes the project", &manager.bearer, "DELETE", base, 403, "OWNER"},
      {"group member writes content", &grouped.bearer, "GET", write, 200, ""},
      {"outsider reads the project", &outsider.bearer, "GET", base, 403, "VIEWER"},
      {"outsider signs with portal keys", &outsider.keys, "GET", base, 403, "VIEWER"},
  };
  for (const auto& c : cases) {
    // Only the PUT (rename) case sends a body; every other case sends an empty one.
    auto answer = call(*c.caller, c.method, c.path,
                       c.method == std::string("PUT") ? json{{"projectName", "x"}}.dump() : "");
    EXPECT_EQ(answer.status, c.status) << c.who << ": " << answer.body;
    // A refusal names the lowest level that would have allowed the call: for example, a viewer
    // reading content is told it needs CONSUMER.
    if (c.status == 403) {
      EXPECT_NE(answer.message().find(std::string("needs the ") + c.missing + " membership level"),
                std::string::npos)
          << c.who << ": " << answer.message();
    }
  }

  // Listings show only the projects a caller may read.
  EXPECT_EQ(call(viewer.bearer, "GET", projects()).body["projects"].size(), 1u);
  // An outsider is a member of nothing, so its listing is an empty array rather than a missing
  // field.
  EXPECT_EQ(call(outsider.bearer, "GET", projects()).body["projects"], json::array());

  Caller unknown{"not-a-token", {}};
  // A token the server never issued gets 401 rather than 403, because no caller is recognised at
  // all.
  EXPECT_EQ(call(unknown, "GET", base).status, 401);
  // Out of the group, the user's access ends with it.
  control("DELETE", "/groups/group-render/members/" + grouped.id);
  EXPECT_EQ(call(grouped.bearer, "GET", write).status, 403);

  // A portal user's own project: its creator is OWNER and may delete it.
  const std::string own = create_project(outsider.bearer, "Mine");
  // The creator is stored as an OWNER member even though add_member was never called for this
  // project.
  EXPECT_EQ(call(outsider.bearer, "GET", projects() + "/" + own + "/members/" + outsider.id).body,
            (json{{"projectId", own},
                  {"principalId", outsider.id},
                  {"principalType", "USER"},
                  {"membershipLevel", "OWNER"}}));
  EXPECT_EQ(call(outsider.bearer, "DELETE", projects() + "/" + own).status, 200);
  // The administrator's 404 shows the project was removed, not just hidden from its creator.
  EXPECT_EQ(call(admin_, "GET", projects() + "/" + own).status, 404);
}

// Walks one member through add, duplicate add, update, read, list and delete, then checks that
// refused requests change nothing.
TEST_F(veldra_service, member_routes_add_update_read_list_and_remove) {
  const std::string project = create_project(admin_, "Members");
  const std::string members = projects() + "/" + project + "/members";
  auto manager = portal_user("manager");
  add_member(project, manager.id, "USER", "MANAGER");

  // Bearer callers send camelCase members.
  auto added = call(manager.bearer, "POST", members + "/user-aaaa",
                    json{{"principalType", "USER"}, {"membershipLevel", "VIEWER"}});
  // The bearer caller sends camelCase keys here, while add_member sends snake_case ones.
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(call(manager.bearer, "POST", members + "/group-b",
                 json{{"principalType", "GROUP"}, {"membershipLevel", "CONSUMER"}})
                .status,
            200);
  // Adding an existing principal again is a 409 conflict.
  EXPECT_EQ(call(manager.bearer, "POST", members + "/user-aaaa",
                 json{{"principalType", "USER"}, {"membershipLevel", "VIEWER"}})
                .status,
            409);
  // The update is sent in snake_case and answered in camelCase, so the manager may use either
  // spelling.
  EXPECT_EQ(
      call(manager.bearer, "PUT", members + "/user-aaaa", json{{"membership_level", "CONTRIBUTOR"}})
          .body["membershipLevel"],
      "CONTRIBUTOR");
  EXPECT_EQ(call(manager.bearer, "GET", members + "/user-aaaa").body["membershipLevel"],
            "CONTRIBUTOR");

  // Lists as the administrator, so only the principalType filter decides which ids come back.
  auto ids_of = [&](const std::string& query) {
    std::vector<std::string> ids;
    const auto listed = call(admin_, "GET", members + query);
    for (const auto& member : listed.body["members"]) ids.push_back(member["principalId"]);
    return ids;
  };
  // createdBy names the project's creator, the administrator here; that principal is counted among
  // the USER members.
  const std::string owner = call(admin_, "GET", projects() + "/" + project).body["createdBy"];
  EXPECT_EQ(ids_of("?principalType=GROUP"), std::vector<std::string>{"group-b"});
  auto users = ids_of("?principalType=USER");
  EXPECT_EQ(users.size(), 3u);  // the creator, the manager and user-aaaa
  EXPECT_NE(std::find(users.begin(), users.end(), owner), users.end());

  struct Refusal {
    const char* what;
    const char* method;
    std::string path;
    json body;
    int status;
  } refusals[] = {
      {"a lower-case type",
       "POST",
       members + "/user-c",
       {{"principal_type", "user"}, {"membership_level", "VIEWER"}},
       400},
      {"an unknown level", "PUT", members + "/user-aaaa", {{"membership_level", "ADMIN"}}, 400},
      {"a level of the wrong type", "PUT", members + "/user-aaaa", {{"membership_level", 3}}, 400},
      {"a manager granting OWNER",
       "POST",
       members + "/user-d",
       {{"principal_type", "USER"}, {"membership_level", "OWNER"}},
       403},
      {"a manager removing the owner", "DELETE", members + "/" + owner, nullptr, 403},
      {"an unknown member", "GET", members + "/user-none", nullptr, 404},
      {"an unknown principal type", "GET", members + "?principalType=ROBOT", nullptr, 400},
  };
  // Every refusal is sent by the manager; a null body becomes an empty string.
  for (const auto& r : refusals)
    EXPECT_EQ(call(manager.bearer, r.method, r.path, r.body.is_null() ? "" : r.body.dump()).status,
              r.status)
        << r.what;
  EXPECT_EQ(call(admin_, "GET", members + "/user-c").status, 404);  // nothing was added

  EXPECT_EQ(call(manager.bearer, "DELETE", members + "/user-aaaa").status, 200);
  EXPECT_EQ(call(manager.bearer, "GET", members + "/user-aaaa").status, 404);
  // Deleting a member a second time is 404, so a removal cannot be repeated silently.
  EXPECT_EQ(call(manager.bearer, "DELETE", members + "/user-aaaa").status, 404);
}

// Each case compares the message exactly, so rewording any of these messages breaks this test.
TEST_F(veldra_service, bad_input_gets_a_clear_4xx_and_changes_nothing) {
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"body not JSON", "POST", projects(), "{not json", 400, "The request body is not valid JSON"},
      {"name of the wrong type", "POST", projects(), R"({"projectName":5})", 400,
       "projectName must be a string"},
      {"body a list", "POST", projects(), "[1,2]", 400, "The request body must be a JSON object"},
      {"body a string", "POST", projects(), R"("text")", 400,
       "The request body must be a JSON object"},
      {"unknown route", "GET", "/libraries/" + library_ + "/nothing-here", "", 404,
       "Resource not found"},
      {"unknown method", "PATCH", projects(), "", 405, "Method not allowed"},
      {"identifier with a dot", "GET", projects() + "/project.1", "", 400,
       "projectId may hold only letters, digits, \"-\" and \"_\""},
      {"identifier with a blank", "GET", projects() + "/a%20b", "", 400,
       "projectId may hold only letters, digits, \"-\" and \"_\""},
      {"unknown library", "GET", "/libraries/library-none/projects", "", 404, "Library not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(admin_, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.message(), c.message) << c.what;
  }
  // None of the cases created a project, so the library's listing stays empty.
  EXPECT_EQ(call(admin_, "GET", projects()).body["projects"], json::array());
}

// Writes the request by hand so it can declare a body it never sends; the server must answer from
// the Content-Length header alone.
TEST_F(veldra_service, a_body_over_16_mib_is_refused_before_it_is_read) {
  const std::string path = "/invoke/" + api_ + "/2025-04-18/libraries/" + library_ + "/projects";
  auto user = portal_user("big");
  // Declares one byte over the limit: 16 << 20 is 16777216, so the header says 16777217. Only the
  // headers and the start of a JSON object follow.
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
      user.bearer.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
      "\r\n\r\n{\"projectName\":";
  // A raw loopback socket, because a client library would send the whole declared body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The answer comes although almost none of the declared body was sent.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Reads until the server closes the connection or the ten-second receive timeout makes recv
  // fail. A server still waiting for the body would leave the answer empty.
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The whole answer is read, so the body can also be checked for a JSON message.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("\"message\""), std::string::npos) << answer;
}

// The caller is checked before the body is read: a stranger cannot make the service wait for
// (and hold) a large body. Both a bad signature and an unknown bearer token are answered while
// almost none of the declared body has been sent.
TEST_F(veldra_service, an_unauthenticated_caller_is_refused_before_its_body_is_read) {
  const std::string base = "/invoke/" + api_ + "/2025-04-18";
  const std::string projects_path = "/libraries/" + library_ + "/projects";
  // Each case declares 8 << 20 bytes, which is 8 MiB and under the 16 MiB limit, so the refusal
  // comes from the caller check and not from the size check.
  struct Case {
    const char* what;
    std::string path;
    std::string authorization;
    const char* status;
  } cases[] = {
      {"unknown bearer token", base + projects_path, "Bearer not-a-token", "HTTP/1.1 401"},
      {"malformed signature", base + "/gatekeep" + projects_path,
       "SEALSIGN4-HMAC-SHA256 Credential=NKIANONE/20250101/nimbra-west-1/invoke/"
       "sealsign4_request, SignedHeaders=host, Signature=00",
       "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    std::string request =
        "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + c.authorization +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(8 << 20) +
        "\r\n\r\n{\"projectName\":";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[4096];
    // Stops at the end of the headers, because only the status line is checked and the server need
    // not close the connection.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
  }
  // Neither refused request created a project.
  EXPECT_EQ(call(admin_, "GET", projects()).body["projects"], json::array());
}

// Makes six calls with six different outcomes, then checks the six newest audit rows in the same
// order.
TEST_F(veldra_service, every_outcome_leaves_an_audit_row_with_its_operation_and_ids) {
  const std::string project = create_project(admin_, "Audited");
  auto outsider = portal_user("outsider");
  // The comment on each call gives its expected status; the order of these calls matches the
  // expected table below.
  call(outsider.bearer, "GET", projects() + "/" + project);  // 403
  call(admin_, "GET", projects() + "/project-none");         // 404
  call(admin_, "POST", projects(), std::string("{broken"));  // 400
  // The service never issued "expired", so no caller is recognised and the row's userId stays
  // empty.
  call(Caller{"expired", {}}, "GET", projects());            // 401
  // The fault targets ListProjects with a count of one, so only the next ListProjects call fails.
  inject_fault({{"operation", "ListProjects"}, {"status", 500}, {"count", 1}});
  call(admin_, "GET", projects());  // 500

  auto rows = control("GET", "/audit")["audit"];
  ASSERT_GE(rows.size(), 6u);
  // Rows written before these calls are ignored; only the newest six are compared, oldest first.
  auto last = std::vector<json>(rows.end() - 6, rows.end());
  struct Expected {
    const char* operation;
    int status;
    std::string project;
  } expected[] = {
      {"CreateProject", 200, ""}, {"GetProject", 403, project}, {"GetProject", 404, "project-none"},
      {"CreateProject", 400, ""}, {"ListProjects", 401, ""},    {"ListProjects", 500, ""},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(last[i]["operationName"], expected[i].operation) << i;
    EXPECT_EQ(last[i]["status"], expected[i].status) << i;
    // success is true only for rows with status 200.
    EXPECT_EQ(last[i]["success"], expected[i].status == 200) << i;
    EXPECT_EQ(last[i]["projectId"], expected[i].project) << i;
    // Even refused and unauthenticated calls record the library id taken from the path.
    EXPECT_EQ(last[i]["libraryId"], library_) << i;
    EXPECT_GT(last[i]["latencyNs"].get<long long>(), 0) << i;
    EXPECT_EQ(last[i]["assetId"], "") << i;
  }
  EXPECT_EQ(last[1]["userId"], outsider.id);
  EXPECT_EQ(last[4]["userId"], "");  // nobody was recognised

  // Rows are stamped with the service clock, so tests can place them in time.
  const long long before = last[5]["timestampMs"];
  // Moves the service clock one day ahead (86400 s, or 86400000 ms) for a single call, then sets
  // it back to zero.
  control("POST", "/settings", {{"clock_offset_seconds", 86400}});
  call(admin_, "GET", "/libraries");
  control("POST", "/settings", {{"clock_offset_seconds", 0}});
  auto moved = control("GET", "/audit")["audit"].back();
  EXPECT_EQ(moved["operationName"], "ListLibraries");
  EXPECT_GE(moved["timestampMs"].get<long long>(), before + 86400000);
  // The upper bound allows up to ten minutes (600000 ms) of real time between the two rows.
  EXPECT_LT(moved["timestampMs"].get<long long>(), before + 86400000 + 600000);
}

TEST_F(veldra_service, faults_aimed_at_one_operation_answer_in_the_service_shape) {
  const std::string project = create_project(admin_, "Faulty");
  // With a count of one, only the next GetProject fails; the ListProjects call on the next line is
  // not targeted.
  inject_fault({{"operation", "GetProject"}, {"status", 503}, {"code", "Busy"}, {"count", 1}});
  EXPECT_EQ(call(admin_, "GET", projects()).status, 200);  // another operation: untouched
  auto failed = call(admin_, "GET", projects() + "/" + project);
  EXPECT_EQ(failed.status, 503);
  // The body holds only the message; the injected code is not part of it.
  EXPECT_EQ(failed.body, (json{{"message", "Injected fault"}}));
  EXPECT_EQ(call(admin_, "GET", projects() + "/" + project).status, 200);  // counted down
}

// Shows that one clock offset expires both the bearer token and the signing keys, and that
// resetting it brings them back.
TEST_F(veldra_service, the_control_clock_expires_tokens_without_waiting) {
  auto user = portal_user("clock");
  EXPECT_EQ(call(user.bearer, "GET", "/libraries").status, 200);
  // Two hours ahead is past the minted token's expiry; the bearer caller then gets 401 and the
  // signing caller gets 403.
  control("POST", "/settings", {{"clock_offset_seconds", 7200}});
  EXPECT_EQ(call(user.bearer, "GET", "/libraries").status, 401);
  EXPECT_EQ(call(user.keys, "GET", "/libraries").status, 403);  // its credentials expired too
  control("POST", "/settings", {{"clock_offset_seconds", 0}});
  // Resetting the offset makes the token work again, so expiry is judged against the service clock
  // at each call.
  EXPECT_EQ(call(user.bearer, "GET", "/libraries").status, 200);
}

// Builds a session on the local profile that signs with the given keys.
std::shared_ptr<vireo::Session> session_of(const vireo::Credentials& keys) {
  return std::make_shared<vireo::Session>(
      vireo::SessionOptions{.profile_name = "local", .credentials = keys});
}

TEST_F(veldra_service, temporary_credentials_act_only_on_cask_within_their_scope) {
  const std::string mine = create_project(admin_, "Mine"),
                    theirs = create_project(admin_, "Theirs");
  // The project's read credentials are themselves used as a signing caller on the service, to show
  // they reach no further than their project.
  auto read =
      call(admin_, "GET",
           projects() + "/" + mine + "/credentials?request_type=user&operation=read&location=data")
          .body;
  Caller scoped{"", {read["AccessKeyId"], read["SecretAccessKey"], read["SessionToken"]}};
  EXPECT_EQ(call(scoped, "GET",
                 projects() + "/" + theirs +
                     "/credentials?request_type=user&operation=write&location=data")
                .status,
            403);
  EXPECT_EQ(call(scoped, "DELETE", projects() + "/" + theirs).status, 403);
  // The refused delete removed nothing.
  EXPECT_EQ(call(admin_, "GET", projects() + "/" + theirs).status, 200);

  // Queue-role credentials are minted with the fixture's own session for farm-1 and queue-1.
  auto role = vireo::KilnClient(session_, config_)
                  .assume_queue_role_for_user("farm-1", "queue-1")["credentials"];
  auto user = portal_user("portal");
  const std::pair<std::string, int> refused{"AccessDeniedException", 403};
  // Three kinds of temporary keys are tried: project-scoped, queue role and portal user. Kiln
  // refuses each of them, while Warden still tells each who it is.
  for (const auto& keys :
       {scoped.keys,
        vireo::Credentials{role["accessKeyId"], role["secretAccessKey"], role["sessionToken"]},
        user.keys.keys}) {
    auto session = session_of(keys);
    EXPECT_EQ(error_of([&] {
                vireo::KilnClient(session, config_).assume_queue_role_for_user("farm-1", "q");
              }),
              refused)
        << keys.access_key_id;
    EXPECT_NO_THROW(vireo::WardenClient(session, config_).get_caller_identity());
  }
  // Portway refuses only the project-scoped keys; the portal user's keys may list APIs.
  EXPECT_EQ(
      error_of([&] { vireo::PortwayClient(session_of(scoped.keys), config_).get_rest_apis(5); }),
      refused);
  EXPECT_NO_THROW(vireo::PortwayClient(session_of(user.keys.keys), config_).get_rest_apis(5));
}

TEST_F(veldra_service, portal_credentials_reach_their_users_projects_until_revoked) {
  const std::string project = create_project(admin_, "Shared"),
                    other = create_project(admin_, "Other");
  auto consumer = portal_user("consumer"), contributor = portal_user("contributor");
  add_member(project, consumer.id, "USER", "CONSUMER");
  add_member(project, contributor.id, "USER", "CONTRIBUTOR");
  const std::string in = "projects/" + project + "/Data/x", out = "projects/" + other + "/Data/x";
  // Written with the fixture's own client: in lies under the shared project's prefix, and out lies
  // under a project neither user belongs to.
  cask_client().put_object(bucket_, in, {.data = "shared"});
  cask_client().put_object(bucket_, out, {.data = "not shared"});

  // Clients that sign with each portal user's temporary keys.
  auto reader = cask_client(session_of(consumer.keys.keys));
  auto writer = cask_client(session_of(contributor.keys.keys));
  EXPECT_EQ(reader.get_object_bytes(bucket_, in), "shared");
  EXPECT_EQ(error_of([&] { reader.get_object_bytes(bucket_, out); }).first, "AccessDenied");
  EXPECT_EQ(error_of([&] { reader.put_object(bucket_, in + "2", {.data = "x"}); }).first,
            "AccessDenied");
  // Listing from the bucket root is refused, so even a reader can reach only keys under its own
  // projects.
  EXPECT_EQ(error_of([&] { reader.list_objects_v2(bucket_, "", 10); }).first, "AccessDenied");
  writer.put_object(bucket_, in + "2", {.data = "written"});
  EXPECT_EQ(reader.get_object_bytes(bucket_, in + "2"), "written");

  // Revocation through control takes effect at once, even for a client that was already built.
  control("POST", "/portal-tokens/revoke", {{"userId", consumer.id}});
  EXPECT_EQ(error_of([&] { reader.get_object_bytes(bucket_, in); }).first, "InvalidAccessKeyId");
  EXPECT_EQ(writer.get_object_bytes(bucket_, in), "shared");  // another user's keys stay
}

// Checks that the signature covers the x-nimbra headers, and that presigned URLs are accepted only
// inside their time window.
TEST_F(veldra_service, unsigned_nimbra_headers_and_presigned_urls_out_of_their_window_are_refused) {
  auto admin = server_.admin();
  const vireo::Credentials keys{admin["accessKeyId"], admin["secretAccessKey"], ""};
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  cask_client().put_object(bucket_, "s/src", {.data = "secret"});

  // A signed empty PUT, replayed with a copy source added after signing.
  const std::string path = "/cask/" + bucket_ + "/s/dst";
  std::map<std::string, std::string> headers = {{"host", host}};
  // Signs an empty-bodied PUT whose only header is host, so any header added after this point is
  // not covered by the signature.
  vireo::sign_request(headers, "PUT", path, {}, vireo::sha256_hex(""), keys, "nimbra-west-1",
                      "cask", std::chrono::system_clock::now());
  // Added after signing, so this copy-source header is unsigned.
  headers["x-nimbra-copy-source"] = "/" + bucket_ + "/s/src";
  auto replayed = vireo::perform(
      {.method = "PUT", .url = server_.endpoint() + path, .headers = headers}, config_);
  EXPECT_EQ(replayed.status, 403) << replayed.body;
  // Nothing was copied, because the destination object does not exist.
  EXPECT_EQ(error_of([&] { cask_client().head_object(bucket_, "s/dst"); }).second, 404);
  // Signed by the client, copies and metadata (encoded on the wire) pass.
  cask_client().copy_object(bucket_, "s/src", bucket_, "s/dst");
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, "s/dst"), "secret");
  // The metadata value holds non-ASCII bytes and a percent sign, which the client encodes; reading
  // it back must give the same bytes.
  cask_client().put_object(bucket_, "s/meta", {.data = "m"}, false, {{"note", "caf\xc3\xa9 50%"}});
  EXPECT_EQ(cask_client().head_object(bucket_, "s/meta").metadata["note"], "caf\xc3\xa9 50%");

  const auto now = std::chrono::system_clock::now();
  // expires is the URL's lifetime in seconds. The cases bracket the allowed forward skew between
  // ten and twenty minutes, and the expired case is dated two hours back with a lifetime of one
  // hour.
  struct Case {
    const char* what;
    std::chrono::system_clock::time_point date;
    long long expires;
    int status;
  } cases[] = {
      {"dated now", now, 60, 200},
      {"dated within the skew ahead", now + std::chrono::minutes(10), 60, 200},
      {"dated beyond the skew ahead", now + std::chrono::minutes(20), 3600, 403},
      {"dated in 2099", now + std::chrono::hours(24 * 365 * 70), 60, 403},
      {"expired", now - std::chrono::hours(2), 3600, 403},
  };
  const std::string object = "/cask/" + bucket_ + "/s/src";
  for (const auto& c : cases) {
    std::string url = server_.endpoint() + object;
    // The first query parameter follows '?' and the rest follow '&'; keys and values are
    // percent-encoded.
    char sep = '?';
    for (const auto& [key, value] :
         vireo::presign_query(host, object, keys, "nimbra-west-1", "cask", c.expires, c.date)) {
      url += sep + vireo::uri_encode(key) + "=" + vireo::uri_encode(value);
      sep = '&';
    }
    auto answer = vireo::perform({.method = "GET", .url = url}, config_);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
}

// The tables and rows of a data directory made before schema versions were recorded.
void write_first_layout(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  // The database goes straight into dir, the data directory the server is started on.
  ASSERT_EQ(sqlite3_open((dir / "nimbra.db").c_str(), &db), SQLITE_OK);
  // The first layout has no schema_versions table and no table of members. Each project's JSON
  // body carries createdBy, which the test later expects to become an OWNER member.
  const char* sql =
      "CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE access_keys(access_key_id TEXT PRIMARY KEY, secret TEXT, session_token TEXT,"
      " expiration REAL, name TEXT, user_id TEXT, admin INTEGER, scope TEXT);"
      "CREATE TABLE rest_apis(id TEXT PRIMARY KEY, name TEXT, description TEXT);"
      "CREATE TABLE portal_tokens(token TEXT PRIMARY KEY, user_id TEXT, name TEXT, expiration "
      "REAL);"
      "CREATE TABLE libraries(library_id TEXT PRIMARY KEY, name TEXT, created REAL);"
      "CREATE TABLE projects(project_id TEXT PRIMARY KEY, library_id TEXT, body TEXT);"
      "CREATE TABLE telemetry(id INTEGER PRIMARY KEY AUTOINCREMENT, received REAL, body TEXT);"
      "CREATE TABLE audit(id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER, principal TEXT,"
      " method TEXT, path TEXT, status INTEGER, correlation_id TEXT);"
      "INSERT INTO settings VALUES('account', '123456789012'), ('bucket', "
      "'nimbra-local-123456789012'), ('library', 'library-old'), ('api_id', 'a1b2c3d4e5');"
      "INSERT INTO access_keys VALUES('NKIAOLDADMINKEY0', 'old-secret', '', NULL, 'admin', "
      "'user-admin', 1, NULL);"
      "INSERT INTO rest_apis VALUES('a1b2c3d4e5', 'veldra-management', 'Veldra Management on "
      "Nimbra API');"
      "INSERT INTO libraries VALUES('library-old', 'Default library', 1700000000);"
      "INSERT INTO projects VALUES('project-kept', 'library-old', '{\"projectId\": "
      "\"project-kept\", \"projectName\": \"Kept\", \"caskBucketName\": "
      "\"nimbra-local-123456789012\", \"rootPrefix\": \"projects/project-kept\", "
      "\"manifestPrefix\": \"projects/project-kept/Manifests\", \"createdBy\": \"user-early\", "
      "\"createdAt\": 1700000000}');"
      "INSERT INTO audit(at_ms, principal, method, path, status, correlation_id) VALUES("
      "1700000000000, 'admin', 'POST', '/invoke/a1b2c3d4e5/2025-04-18/gatekeep/libraries/"
      "library-old/projects', 200, 'corr-1');";
  char* error = nullptr;
  // error is set only on failure, and sqlite3_free does nothing when it is null.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  // The credentials file repeats the administrator key stored in the access_keys row.
  write_text(dir / "admin-credentials.json", json{{"accessKeyId", "NKIAOLDADMINKEY0"},
                                                  {"secretAccessKey", "old-secret"},
                                                  {"account", "123456789012"},
                                                  {"bucket", "nimbra-local-123456789012"}}
                                                 .dump());
}

// Starts the server on a hand-written directory of the first layout, then checks that projects,
// ownership, audit rows and the recorded schema version all survive.
TEST(veldra_schema, a_data_directory_of_the_first_layout_opens_and_keeps_its_projects) {
  ScopedHome home;
  TempDir data;
  write_first_layout(data.path() / "data");
  NimbraLocal server(data.path() / "data");
  auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"});
  vireo::ClientConfig config;
  // A short retry base keeps retries quick if the server is slow to answer.
  config.retry_base = std::chrono::milliseconds(5);
  vireo::ServiceClient invoke(session, "invoke", config, "invoke");
  const std::string base = "/a1b2c3d4e5/2025-04-18/gatekeep/libraries/library-old/projects";
  auto listed = invoke.send_json({.operation = "ListProjects", .method = "GET", .path = base});
  ASSERT_EQ(listed["projects"].size(), 1u) << listed;
  EXPECT_EQ(listed["projects"][0]["projectName"], "Kept");

  // The project's creator became its owner; the old audit row is still there.
  vireo::ServiceClient control(session, "_control", config, "control");
  // Mints a portal token for user-early, the creator named in the old project body, who never had
  // a member row.
  auto minted = control.send_json({.operation = "Token",
                                   .method = "POST",
                                   .path = "/portal-tokens",
                                   .headers = {{"content-type", "application/json"}},
                                   .body = json{{"userId", "user-early"}}.dump()});
  vireo::HttpRequest request{
      .method = "GET",
      .url = server.endpoint() +
             "/invoke/a1b2c3d4e5/2025-04-18/libraries/library-old/projects/project-kept/members/"
             "user-early"};
  // A bearer request is built by hand, because the invoke client does not carry a portal token.
  request.headers["authorization"] = "Bearer " + minted["accessToken"].get<std::string>();
  auto member = vireo::perform(request, config);
  EXPECT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(json::parse(member.body)["membershipLevel"], "OWNER");
  auto audit = control.send_json({.operation = "Audit", .method = "GET", .path = "/audit"});
  // The pre-existing audit row stays first in the listing, with its correlation id and status
  // intact.
  EXPECT_EQ(audit["audit"][0]["correlationId"], "corr-1");
  EXPECT_EQ(audit["audit"][0]["status"], 200);

  // The versions are recorded, and a second start finds nothing to migrate.
  server.stop();
  sqlite3* db = nullptr;
  // Opened under nimbra-local, not where write_first_layout put the file, so the server has placed
  // the database there by the time it stops.
  ASSERT_EQ(sqlite3_open((data.path() / "data" / "nimbra-local" / "nimbra.db").c_str(), &db),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM schema_versions WHERE component='veldra'",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // After the first start, the veldra component is recorded at schema version 3.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Restarting on the migrated directory must still list the single project.
  server.start();
  EXPECT_EQ(
      invoke.send_json({.operation = "ListProjects", .method = "GET", .path = base})["projects"]
          .size(),
      1u);
}

}  // namespace
}  // namespace veldra::testing
