// The service API client against nimbra-local's Veldra Management service.
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "e2e/platform_fixture.hpp"
#include "support/log_capture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;
namespace api = veldra::client::api;
namespace config = veldra::client::config;

// Fixture shared by every test below. It adds the scoped client context and two helpers for the
// local service's "_control" endpoints. The tests use those helpers to read the audit log and the
// received telemetry, and to change server state (extra libraries, revoked tokens, token lifetime)
// outside the client under test.
class api_client : public PlatformTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  // A 5 ms retry base keeps the injected 503, 429 and 403 faults below cheap to retry. The "local"
  // profile is the starting point; tests that need another profile set
  // defaults.nimbra_profile_name again themselves.
  api_client() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    config::set_setting("defaults.nimbra_profile_name", "local");
  }
  // Builds a new ServiceClient on the fixture session for each call and returns the parsed JSON
  // answer of a GET, for example the "audit" array or the "events" list.
  json control_get(const std::string& path) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    return control.send_json({.operation = "Read", .method = "GET", .path = path});
  }
  // The answer is discarded, so this helper is used only for its effect on the server; the body
  // goes out serialised with dump() under a JSON content type.
  void control_post(const std::string& path, const json& body) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "Write",
                       .method = "POST",
                       .path = path,
                       .headers = {{"content-type", "application/json"}},
                       .body = body.dump()});
  }
};

// Instance creation alone must discover the endpoint and pick SEALSIGN signing for the "local"
// profile. The first get_library_id must then persist the id both in the settings and in the
// config file under the temporary home.
TEST_F(api_client, discovers_the_endpoint_and_library_and_saves_the_library) {
  auto& client = api::ResourceOperationApiClient::instance();
  EXPECT_TRUE(client.endpoint_url().starts_with(server_.endpoint() + "/invoke/"));
  EXPECT_TRUE(client.endpoint_url().ends_with("/2025-04-18"));
  EXPECT_TRUE(client.use_sealsign());
  std::string library = client.get_library_id();
  EXPECT_TRUE(library.starts_with("library-"));
  EXPECT_EQ(config::get_setting("defaults.library_id"), library);
  // The searched text includes the section header and its newline, so it also checks that
  // library_id is the first key written in the "[profile-local defaults]" section.
  EXPECT_NE(read_text(home_.path() / ".veldra-mgmt" / "config")
                .find("[profile-local defaults]\nlibrary_id = " + library),
            std::string::npos);
  // With endpoint and library already known, the availability probe answers true.
  EXPECT_TRUE(api::check_api_available());
}

// Checks how answers map to results: created and fetched projects come back as JSON, an unknown id
// and a call with no operation give an empty object, and a rejected request throws with the
// service's own message.
TEST_F(api_client, statuses_become_values_absences_and_errors) {
  auto created = api::invoke_asset_operation(json{{"projectName", "Survey"}}, nullptr,
                                             api::ResourceOp::POST, {}, api::Resource::PROJECTS);
  ASSERT_TRUE(created.contains("projectId")) << created;
  auto fetched = api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                             {.project_id = created["projectId"]});
  EXPECT_EQ(fetched["projectName"], "Survey");
  // A project id the server does not know yields an empty object rather than an exception, so
  // callers must test for missing keys.
  EXPECT_EQ(api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                        {.project_id = "project-none"}),
            json::object());
  // With no operation given, the call returns an empty object.
  EXPECT_EQ(api::invoke_asset_operation(std::nullopt, nullptr, std::nullopt), json::object());
  // ADD_FAILURE only runs if the call returned normally; the catch then checks that the message is
  // passed through word for word.
  try {
    api::invoke_asset_operation(json::object(), nullptr, api::ResourceOp::POST, {},
                                api::Resource::PROJECTS);
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_STREQ(error.what(), "projectName is required");
  }

  // Two 503 answers precede the real one; the GET still returns the project, so the client retries
  // at least twice before giving up.
  inject_fault(
      {{"service", "invoke"}, {"status", 503}, {"code", "ServiceUnavailable"}, {"count", 2}});
  EXPECT_EQ(api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                        {.project_id = created["projectId"]})["projectName"],
            "Survey");
  // One injected 201 answer makes the POST throw, so an injected answer is not taken as success
  // just because its status is in the 2xx range.
  inject_fault({{"service", "invoke"}, {"status", 201}, {"code", "Created"}, {"count", 1}});
  EXPECT_THROW(api::invoke_asset_operation(json{{"projectName", "x"}}, nullptr,
                                           api::ResourceOp::POST, {}, api::Resource::PROJECTS),
               client::VeldraMgmtOperationError);
}

// Sets a correlation id around three calls: a project POST, a project GET and a telemetry POST.
// The audit log must show the id on the project POST and an empty id on the telemetry POST.
TEST_F(api_client, correlation_ids_go_with_changing_requests_but_not_telemetry) {
  std::string id = api::set_correlation_id("create_project");
  api::invoke_asset_operation(json{{"projectName", "Traced"}}, nullptr, api::ResourceOp::POST, {},
                              api::Resource::PROJECTS);
  api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                              api::Resource::PROJECTS);
  api::invoke_asset_operation(json{{"event_type", "x"}}, nullptr, api::ResourceOp::POST, {},
                              api::Resource::TELEMETRY);
  api::pop_correlation_id();
  // Each key is the method plus the path from its last slash, e.g. "POST" with
  // ".../libraries/L/projects" becomes "POST /projects". A later row with the same key overwrites
  // an earlier one.
  auto audit = control_get("/audit")["audit"];
  std::map<std::string, std::string> by_call;
  for (const auto& row : audit)
    by_call[row["method"].get<std::string>() + " " +
            row["path"].get<std::string>().substr(row["path"].get<std::string>().rfind('/'))] =
        row["correlationId"];
  EXPECT_EQ(by_call["POST /projects"], id);
  // Telemetry is sent without a correlation id, and its event body reaches the server unchanged as
  // the only recorded event.
  EXPECT_EQ(by_call["POST /telemetry"], "");
  EXPECT_EQ(control_get("/telemetry")["events"], json::array({json{{"event_type", "x"}}}));
}

// A configured endpoint is taken as is at construction, with no check that it answers.
TEST_F(api_client, a_lost_endpoint_is_rediscovered_and_saved) {
  config::set_setting("defaults.api_endpoint_url", "http://127.0.0.1:9/invoke/gone/2025-04-18");
  auto& client = api::ResourceOperationApiClient::instance();
  EXPECT_EQ(client.endpoint_url(), "http://127.0.0.1:9/invoke/gone/2025-04-18");
  // The account-wide library listing can only succeed after the dead endpoint fails and a new one
  // is discovered. Afterwards the new URL is both the client's and the saved setting.
  auto libraries = api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                                               api::Resource::LIBRARIES);
  EXPECT_EQ(libraries["libraries"].size(), 1u);
  EXPECT_TRUE(client.endpoint_url().starts_with(server_.endpoint()));
  EXPECT_EQ(config::get_setting("defaults.api_endpoint_url"), client.endpoint_url());
}

// A second library added on the server side makes library resolution fail with
// FatalApiClientError. It fails on the calling thread, on worker threads and on repeated calls,
// while calls that need no library keep working.
TEST_F(api_client, a_second_library_is_a_fatal_error_on_every_thread_and_every_call) {
  control_post("/libraries", {{"name", "second"}});
  const std::string message = "Multiple libraries found (2). Only single library supported.";
  // Returns the FatalApiClientError text, or a marker text if the call returns normally. Any other
  // exception type escapes the lambda and fails the test.
  auto fatal_text = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const client::FatalApiClientError& error) {
      return error.what();
    }
    return "no FatalApiClientError";
  };
  // An operation below /libraries/L, as every project, asset or template operation is.
  EXPECT_EQ(fatal_text([] {
              // A project listing runs under a library, so it must resolve the library id first
              // and meets the fatal error.
              api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                                          api::Resource::PROJECTS);
            }),
            message);
  // Worker threads meet it at once; it reaches the waiting thread through their futures, and the
  // library id stays unknown, so the next call meets it again.
  auto& client = api::ResourceOperationApiClient::instance();
  // std::async with launch::async runs each lookup on its own thread. future::get rethrows the
  // stored exception in the waiting thread, which is how fatal_text sees it.
  auto first = std::async(std::launch::async, [&] { return client.get_library_id(); });
  auto second = std::async(std::launch::async, [&] { return client.get_library_id(); });
  EXPECT_EQ(fatal_text([&] { first.get(); }), message);
  EXPECT_EQ(fatal_text([&] { second.get(); }), message);
  EXPECT_EQ(fatal_text([&] { client.get_library_id(); }), message);
  // The failed resolution stores nothing, so the setting stays empty and the next lookup asks the
  // server again.
  EXPECT_EQ(config::get_setting("defaults.library_id"), "");
  // An account-wide call needs no library.
  EXPECT_EQ(api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                                        api::Resource::LIBRARIES)["libraries"]
                .size(),
            2u);
}

// Portway refuses twice, and instance() throws both times with the cause in the message. The
// failure is not cached, so the third instance() builds the client once Portway answers.
TEST_F(api_client, no_endpoint_configured_or_discovered_is_a_fatal_error_until_one_is) {
  // Portway refuses the two discoveries, then answers again.
  inject_fault(
      {{"service", "portway"}, {"status", 403}, {"code", "AccessDeniedException"}, {"count", 2}});
  // LogCapture records log output while it lives; here it shows that the library reports the
  // failure only through the exception.
  LogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      api::ResourceOperationApiClient::instance();
      ADD_FAILURE();
    } catch (const client::FatalApiClientError& error) {
      // The lead text the program logs at CRITICAL, then why: here, what Portway answered.
      const std::string text = error.what();
      // The message must be the lead text, then the Portway URL under the server endpoint, then
      // the reason; the access-denied code must appear in the reason.
      EXPECT_TRUE(text.starts_with("Failed to get usable API endpoint: asking " +
                                   server_.endpoint() + "/portway for the API failed: "))
          << text;
      EXPECT_NE(text.find("AccessDeniedException"), std::string::npos) << text;
    }
  }
  // Nothing at CRITICAL level may be logged, which leaves that verdict to the program that catches
  // the error.
  EXPECT_EQ(log.text().find("CRITICAL"), std::string::npos) << "the library logs no verdict";
  EXPECT_TRUE(api::ResourceOperationApiClient::instance().endpoint_url().starts_with(
      server_.endpoint() + "/invoke/"));
}

// A stand-in service answering every GET with one fixed status and body.
class FixedAnswer {
 public:
  // Registers one handler for every GET path through the ".*" pattern. The handler copies status
  // and body, sets no content when the body is empty, and always adds the request id header.
  // Binding happens before the listener thread starts, so url() has the real port at once; the
  // destructor must call stop() before join(), or the join waits on a listener that never returns.
  FixedAnswer(int status, std::string body) {
    server_.Get(".*", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!body.empty()) response.set_content(body, "text/plain");
      response.set_header("x-kelmar-RequestId", "fixed-1");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixedAnswer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  // Set by bind_to_any_port to whatever free port the system gave.
  int port_ = 0;
};

// For an empty body and a non-JSON body, a 200 answer must raise VeldraMgmtOperationError. The
// error is logged with the response headers, and the availability probe reports false.
TEST_F(api_client, a_200_without_a_json_body_is_an_error) {
  for (const char* body : {"", "not json"}) {
    // A new server per pass, so each body is served on its own port and URL.
    FixedAnswer service(200, body);
    config::set_setting("defaults.api_endpoint_url", service.url());
    // instance() would otherwise keep the client built before the endpoint setting changed.
    api::ResourceOperationApiClient::reset();  // made again with the new endpoint
    LogCapture log;
    try {
      api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET, {},
                                  api::Resource::LIBRARIES);
      ADD_FAILURE() << "no error for \"" << body << '"';
    } catch (const client::VeldraMgmtOperationError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("The service answered status 200 with"))
          << error.what();
    }
    EXPECT_NE(log.text().find("Error invoking the Veldra Management API: The service answered"),
              std::string::npos);
    EXPECT_NE(log.text().find("Response headers: {"), std::string::npos) << log.text();
    // The header appears lowercased in the logged header JSON even though the server sent it in
    // mixed case.
    EXPECT_NE(log.text().find("\"x-kelmar-requestid\":\"fixed-1\""), std::string::npos);

    // The probe catches the error, returns false and logs the operation name and the exception
    // type before the message.
    EXPECT_FALSE(api::check_api_available());
    EXPECT_NE(log.text().find("Error invoking ListLibraries\nVeldraMgmtOperationError: The "
                              "service answered status 200 with"),
              std::string::npos)
        << log.text();
  }
}

// A portal script that sleeps far longer than the 300 ms portal timeout. The client must give up
// on it, fall back to SEALSIGN, log why, and still reach the API.
TEST_F(api_client, a_hung_portal_times_out_and_requests_stay_signed) {
  TempDir tools;
  const auto portal = tools / "veldra-portal";
  write_text(portal, "#!/bin/sh\nexec sleep 30\n");
  // Without the execute bit the launch would fail at once and the timeout path would not be
  // exercised.
  std::filesystem::permissions(portal, std::filesystem::perms::owner_all);
  config::set_setting("veldra-portal-desktop.path", portal.string());
  context_->portal_timeout = std::chrono::milliseconds(300);
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  auto& client = api::ResourceOperationApiClient::instance();
  // The 20 s bound is below the script's 30 s sleep, so passing shows the timeout ended the wait
  // rather than the script finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(client.use_sealsign());
  EXPECT_NE(log.text().find("Could not obtain user credentials from desktop application. SEALSIGN "
                            "auth assumed. '" +
                            portal.string() + "' did not finish within 300 ms"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(api::check_api_available());
}

// A plain file at the cache directory's path makes creating that directory fail. The client must
// still build in SEALSIGN mode and log the fallback.
TEST_F(api_client, a_cache_directory_that_cannot_be_made_leaves_signed_mode) {
  // A file where the cache directory belongs.
  write_text(std::filesystem::path(config::get_cache_directory()), "in the way");
  LogCapture log;
  auto& client = api::ResourceOperationApiClient::instance();
  EXPECT_TRUE(client.use_sealsign());
  EXPECT_NE(log.text().find("Could not obtain user credentials from desktop application. SEALSIGN "
                            "auth assumed. "),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(api::check_api_available());
}

// Four threads each fetch the project five times through the one shared client while three 503
// answers are injected. All 4 × 5 = 20 fetches must succeed, so retries absorb the faults under
// concurrency.
TEST_F(api_client, threads_share_the_client_while_its_state_changes) {
  auto project = api::invoke_asset_operation(json{{"projectName", "Shared"}}, nullptr,
                                             api::ResourceOp::POST, {}, api::Resource::PROJECTS);
  auto& client = api::ResourceOperationApiClient::instance();
  // Atomic because all four workers increment it at the same time.
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto fetched = api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                                   {.project_id = project["projectId"]});
        if (fetched["projectName"] == "Shared") ++found;
        EXPECT_FALSE(client.endpoint_url().empty());
      }
    });
  // Meanwhile some requests meet answers that are retried.
  inject_fault({{"service", "invoke"}, {"status", 503}, {"code", "Busy"}, {"count", 3}});
  // Every worker is joined before the count is read; otherwise some increments could still be
  // pending.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(found.load(), 20);
}

}  // namespace
}  // namespace veldra::testing

namespace veldra::testing {
namespace {

// Credentials fetched for a project reach only what the request names. Read credentials for hash
// "aaaa" in the data location open that object but not its neighbour, and write credentials for
// the manifest and data locations allow puts under the manifest prefix only.
TEST_F(api_client, credentials_resource_scopes_what_its_session_reaches) {
  auto project = api::invoke_asset_operation(json{{"projectName", "Scoped"}}, nullptr,
                                             api::ResourceOp::POST, {}, api::Resource::PROJECTS);
  const std::string root = project["rootPrefix"], bucket = project["caskBucketName"];
  // Two objects under the same Data folder differ only in hash, so only the file_hashes list can
  // tell them apart.
  const std::string allowed = root + "/Data/aaaa.xxh128", neighbour = root + "/Data/bbbb.xxh128";
  cask_client().put_object(bucket, allowed, {.data = "mine"});
  cask_client().put_object(bucket, neighbour, {.data = "not mine"});

  // The request spec asks for user read access to the data location, limited to the single listed
  // hash.
  auto answer =
      api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                  {.project_id = project["projectId"]}, api::Resource::CREDENTIALS,
                                  api::Json{{"request_type", "user"},
                                            {"operation", "read"},
                                            {"location", "data"},
                                            {"file_info", api::Json{{"file_hashes", {"aaaa"}}}}});
  // The returned keys become static credentials of a session on the "local" profile.
  auto reader = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = "local",
      .credentials = vireo::Credentials{answer["AccessKeyId"], answer["SecretAccessKey"],
                                        answer["SessionToken"]}});
  EXPECT_EQ(cask_client(reader).get_object_bytes(bucket, allowed), "mine");
  // error_of yields a pair whose first member is the service's error code.
  EXPECT_EQ(error_of([&] { cask_client(reader).get_object_bytes(bucket, neighbour); }).first,
            "AccessDenied");

  auto writer_answer = api::invoke_asset_operation(
      std::nullopt, nullptr, api::ResourceOp::GET, {.project_id = project["projectId"]},
      api::Resource::CREDENTIALS,
      api::Json{
          {"request_type", "user"}, {"operation", "write"}, {"location", "manifest_and_data"}});
  auto writer = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = "local",
      .credentials =
          vireo::Credentials{writer_answer["AccessKeyId"], writer_answer["SecretAccessKey"],
                             writer_answer["SessionToken"]}});
  // A put under the project's manifest prefix must succeed with the writer keys.
  cask_client(writer).put_object(
      bucket, project["manifestPrefix"].get<std::string>() + "/0123_input", {.data = "{}"});
  EXPECT_EQ(
      error_of([&] { cask_client(writer).put_object(bucket, "elsewhere/x", {.data = "x"}); }).first,
      "AccessDenied");
  // Write credentials do not grant reads, even of the object the reader could fetch.
  EXPECT_EQ(error_of([&] { cask_client(writer).get_object_bytes(bucket, allowed); }).first,
            "AccessDenied");
}

}  // namespace
}  // namespace veldra::testing

#include "support/process.hpp"

namespace veldra::testing {
namespace {

// Logs in a portal user and switches to it, so the client uses bearer tokens. It must rename
// fields and send the correlation id, refresh a revoked token exactly once, and give up when the
// refreshed token fails too.
TEST_F(api_client, bearer_mode_uses_the_portal_token_and_refreshes_it_once) {
  auto login =
      run_process({VELDRA_PORTAL_BIN, "login", "--profile", "user1", "--admin-profile", "local"});
  // login.err carries the portal's error output into the failure message.
  ASSERT_EQ(login.status, 0) << login.err;
  config::set_setting("veldra-portal-desktop.path", VELDRA_PORTAL_BIN);
  config::set_setting("defaults.nimbra_profile_name", "user1");
  EXPECT_EQ(api::get_credentials_source(), api::NimbraCredentialsSource::PORTAL_DESKTOP_LOGIN);
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::AUTHENTICATED);

  auto& client = api::ResourceOperationApiClient::instance();
  // A portal login turns SEALSIGN off.
  EXPECT_FALSE(client.use_sealsign());
  std::string correlation = api::set_correlation_id("create_project");
  // The snake_case key is sent as projectName, as the echoed name shows.
  auto project = api::invoke_asset_operation(api::Json{{"project_name", "Camel"}}, nullptr,
                                             api::ResourceOp::POST, {}, api::Resource::PROJECTS);
  api::pop_correlation_id();
  EXPECT_EQ(project["projectName"], "Camel");  // sent as projectName
  auto audit = control_get("/audit")["audit"];
  EXPECT_EQ(audit.back()["correlationId"], correlation);  // sent as correlationId

  // The token is revoked: one 401, a refresh through the portal, one more request.
  const std::string user_id = vireo::load_profile("user1")->at("user_id");
  // After revocation the audit log's last two rows must be the 401 and the 200 of the retried
  // request.
  control_post("/portal-tokens/revoke", {{"userId", user_id}});
  auto fetched = api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                             {.project_id = project["projectId"]});
  EXPECT_EQ(fetched["projectName"], "Camel");
  audit = control_get("/audit")["audit"];
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2]["status"], 401);
  EXPECT_EQ(audit.back()["status"], 200);

  // Tokens that expire at once: the refreshed request fails again and that failure is final.
  control_post("/settings", {{"credential_lifetime_seconds", 0}});
  control_post("/portal-tokens/revoke", {{"userId", user_id}});
  try {
    api::invoke_asset_operation(std::nullopt, nullptr, api::ResourceOp::GET,
                                {.project_id = project["projectId"]});
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_STREQ(error.what(), "The access token is missing, unknown or expired.");
  }
}

// The real portal binary with no login fails get-credentials, so the client stays in SEALSIGN mode
// and the API is still reachable.
TEST_F(api_client, a_failing_portal_leaves_signed_mode) {
  config::set_setting("veldra-portal-desktop.path",
                      VELDRA_PORTAL_BIN);  // no login: get-credentials fails
  auto& client = api::ResourceOperationApiClient::instance();
  EXPECT_TRUE(client.use_sealsign());
  EXPECT_TRUE(api::check_api_available());
}

}  // namespace
}  // namespace veldra::testing

#include <sys/stat.h>

#include "client/api/engine_clients.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::testing {
namespace {

// "(default)", "default" and "" must name one cached session, and force_refresh builds a new one.
// The test also checks the credential source, the authentication status and the user id per
// profile, and that a profile with wrong keys or one that is logged out is classified correctly.
TEST_F(api_client, configured_profile_sessions_and_their_status) {
  config::set_setting("defaults.nimbra_profile_name", "(default)");
  auto first = api::get_vireo3_session();
  config::set_setting("defaults.nimbra_profile_name", "default");
  EXPECT_EQ(api::get_vireo3_session(), first);
  config::set_setting("defaults.nimbra_profile_name", "");
  EXPECT_EQ(api::get_vireo3_session(), first);
  EXPECT_NE(api::get_vireo3_session(true), first);  // force_refresh builds it again

  config::set_setting("defaults.nimbra_profile_name", "nope");
  EXPECT_EQ(api::get_credentials_source(), api::NimbraCredentialsSource::NOT_VALID);
  config::set_setting("defaults.nimbra_profile_name", "local");
  EXPECT_EQ(api::get_credentials_source(), api::NimbraCredentialsSource::HOST_PROVIDED);
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::AUTHENTICATED);
  // Host-provided credentials give a user id with the nrn prefix and no identity store id.
  auto [user, store] = api::get_user_and_identity_store_id();
  EXPECT_TRUE(user->starts_with("nrn:nimbra:gatekeep::")) << *user;
  EXPECT_FALSE(store);

  // Adds a "broken" profile with a bad secret and an endpoint on the test server, so the status
  // check fails as a configuration error rather than a missing profile.
  write_text(home_.path() / ".nimbra" / "credentials",
             read_text(home_.path() / ".nimbra" / "credentials") +
                 "\n[broken]\nnimbra_access_key_id = NKIAXXXX\n"
                 "nimbra_secret_access_key = wrong\n");
  write_text(home_.path() / ".nimbra" / "config",
             read_text(home_.path() / ".nimbra" / "config") +
                 "\n[profile broken]\nendpoint_url = " + server_.endpoint() + "\n");
  config::set_setting("defaults.nimbra_profile_name", "broken");
  {
    LogCapture log;
    EXPECT_EQ(api::check_authentication_status(),
              api::NimbraAuthenticationStatus::CONFIGURATION_ERROR);
    // The check holds the logging channel at ERROR, so the info line is absent. Only after
    // invalidating the cache does building the session log it.
    EXPECT_EQ(log.text().find("Found credentials"),
              std::string::npos);  // the channel is held at ERROR
    api::invalidate_vireo3_session_cache();
    api::get_vireo3_session();
    EXPECT_NE(log.text().find("Found credentials with the shared-credentials-file provider"),
              std::string::npos);
  }

  // Logging in and then out leaves a user2 profile that exists but needs a new login.
  ASSERT_EQ(
      run_process({VELDRA_PORTAL_BIN, "login", "--profile", "user2", "--admin-profile", "local"})
          .status,
      0);
  ASSERT_EQ(run_process({VELDRA_PORTAL_BIN, "logout", "--profile", "user2"}).status, 0);
  config::set_setting("defaults.nimbra_profile_name", "user2");
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::NEEDS_LOGIN);
}

// With NIMBRA_PROFILE set to "local", every spelling of the default profile resolves to that
// profile and to the one cached session.
TEST_F(api_client, the_default_profile_spellings_follow_the_sdk_default_profile) {
  ScopedEnv chosen("NIMBRA_PROFILE", "local");
  config::set_setting("defaults.nimbra_profile_name", "(default)");
  auto first = api::get_vireo3_session();
  EXPECT_EQ(first->profile_name(), "local");
  for (const char* spelling : {"default", ""}) {
    config::set_setting("defaults.nimbra_profile_name", spelling);
    EXPECT_EQ(api::get_vireo3_session(), first) << spelling;
  }
  EXPECT_EQ(api::check_authentication_status(), api::NimbraAuthenticationStatus::AUTHENTICATED);
}

// The weak_ptr expires only when nothing holds the session, so its expiry shows the cache held the
// only reference and dropped it.
TEST_F(api_client, invalidating_sessions_drops_the_queue_user_sessions) {
  auto kiln = api::get_kiln_client(session_);
  std::weak_ptr<vireo::Session> cached =
      api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1");
  EXPECT_FALSE(cached.expired());  // the cache holds it
  api::invalidate_vireo3_session_cache();
  EXPECT_TRUE(cached.expired());

  cached = api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1");
  // force_refresh replaces the cached session; the plain call afterwards returns the refreshed
  // one, not a third.
  auto refreshed =
      api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1", std::nullopt, true);
  EXPECT_TRUE(cached.expired());
  EXPECT_EQ(refreshed->profile_name(), "local");
  EXPECT_EQ(api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1"), refreshed);
}

// A credential provider that always yields the same keys.
class FixedKeysProvider : public vireo::CredentialProvider {
 public:
  // Ignores the profile name and config map and always returns the same keys. It tags them with
  // name(), so the session's method() reads "fixed-keys".
  std::shared_ptr<vireo::CredentialSource> load(
      const std::string&, const std::map<std::string, std::string>&) override {
    return std::make_shared<vireo::StaticCredentials>(vireo::Credentials{"AKFIXED", "secret", ""},
                                                      name());
  }
  std::string name() const override { return "fixed-keys"; }
};

// Core sessions are new on each call, while engine sessions, Kiln clients and transfer managers
// are cached per input. A null or default core session maps to the engine default session.
TEST_F(api_client, engine_sessions_and_clients_are_cached_by_their_inputs) {
  // Core sessions: a new one each call; an engine session per core session.
  auto core = api::get_vireocore_session();
  EXPECT_NE(api::get_vireocore_session(), core);
  // The provider is inserted before the engine session is built, so the built session takes its
  // keys from this provider.
  core->insert_provider_before_environment(std::make_shared<FixedKeysProvider>());
  auto session = api::get_vireo3_session(core);
  EXPECT_EQ(api::get_vireo3_session(core), session);
  EXPECT_EQ(session->credential_source()->method(), "fixed-keys");
  EXPECT_NE(api::get_vireo3_session(api::get_vireocore_session()), session);
  EXPECT_EQ(api::get_vireo3_session(nullptr), api::get_engine_default_session());
  EXPECT_EQ(api::get_vireo3_session(api::get_default_vireocore_session()),
            api::get_engine_default_session());

  // Kiln clients per session and endpoint URL; a given URL is the one the client talks to.
  auto kiln = api::get_kiln_client(session_);
  EXPECT_EQ(api::get_kiln_client(session_), kiln);
  const std::string warden_url = server_.endpoint() + "/warden";
  // The cache key includes the URL, so an explicit URL makes a second client. That client really
  // sends to the warden path, where the Kiln call fails with RequestError.
  auto misdirected = api::get_kiln_client(session_, warden_url);
  EXPECT_NE(misdirected, kiln);
  EXPECT_EQ(api::get_kiln_client(session_, warden_url), misdirected);
  EXPECT_TRUE(kiln->assume_queue_role_for_user("farm-1", "queue-1")["credentials"].is_object());
  EXPECT_THROW(misdirected->assume_queue_role_for_user("farm-1", "queue-1"), vireo::RequestError);

  // The transfer manager of a client, cached per client.
  auto cask = api::get_cask_client(session_);
  // The manager wraps the given client and is returned again for the same client; a download
  // through it must read the object just written.
  auto manager = api::get_cask_transfer_manager(cask);
  EXPECT_EQ(api::get_cask_transfer_manager(cask), manager);
  EXPECT_EQ(manager->client(), cask);
  cask->put_object(bucket_, "engine/object", {.data = "through the manager"});
  TempDir into;
  manager->download_file(bucket_, "engine/object", (into / "object").string());
  EXPECT_EQ(read_text(into / "object"), "through the manager");
}

TEST_F(api_client, queue_user_cache_files_have_the_record_layout_and_plain_names) {
  // The text Python's json.dumps(record, indent=4) gives for the record (an independent encoder).
  const vireo::ExpiringCredentials credentials{
      {"AK", "S\"K", "TK"},
      std::chrono::system_clock::time_point(std::chrono::seconds(1896098709) +
                                            std::chrono::microseconds(123456))};
  // Expected encoding: four-space indent, keys in this order, the embedded quote escaped, and the
  // expiry written with microseconds and a +00:00 offset.
  EXPECT_EQ(api::encode_queue_user_credentials(credentials),
            "{\n"
            "    \"access_key\": \"AK\",\n"
            "    \"secret_key\": \"S\\\"K\",\n"
            "    \"token\": \"TK\",\n"
            "    \"expiry_time\": \"2030-01-31T14:05:09.123456+00:00\"\n"
            "}");

  auto kiln = std::make_shared<vireo::KilnClient>(session_, config_);
  // Queue ids with separators, dot names, empty text, spaces or a backslash are rejected. Both the
  // provider constructor and the session getter throw before touching the file system.
  for (const char* queue_id : {"../escape", "a/b", "", ".", "..", "queue 1", "q\\x"}) {
    EXPECT_THROW(api::QueueUserCredentialProvider(kiln, "farm-1", queue_id),
                 client::VeldraMgmtOperationError)
        << queue_id;
    EXPECT_THROW(api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", queue_id),
                 client::VeldraMgmtOperationError)
        << queue_id;
  }
  // Joined to the cache directory, "../escape" would land in .veldra-mgmt, so the file's absence
  // shows nothing was written.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".veldra-mgmt" / "escape.json"));
  // Letters, digits, dot, hyphen and underscore are accepted.
  EXPECT_NO_THROW(api::QueueUserCredentialProvider(kiln, "farm-1", "queue-1.b_c"));
}

// A non-numeric value and zero each give their own AssetSyncError message for
// cask_max_pool_connections; a valid value such as "7" for download_max_workers is returned as an
// integer.
TEST_F(api_client, integer_settings_are_validated) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"abc",
       "Failed to parse configuration settings. Please ensure that the following settings in the "
       "config file "
       "are integers: 'cask_max_pool_connections'"},
      {"0",
       "Nonvalid value for configuration setting: 'cask_max_pool_connections' (0) must be positive "
       "integer."},
  };
  // Each case sets the value, then expects the getter to throw with exactly that text; ADD_FAILURE
  // names the value that was accepted.
  for (const auto& c : cases) {
    config::set_setting("settings.cask_max_pool_connections", c.value);
    try {
      api::get_cask_max_pool_connections();
      ADD_FAILURE() << c.value;
    } catch (const job_attachments::AssetSyncError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  config::set_setting("settings.download_max_workers", "7");
  EXPECT_EQ(api::get_download_max_workers(), 7);
}

// A queue-user session is cached by its inputs and writes its keys to a cache file readable only
// by the owner (mode 0600). It reuses a valid file, replaces an expired one, and reports Kiln
// failures with the queue's display name.
TEST_F(api_client, queue_user_sessions_cache_their_credentials_in_a_private_file) {
  auto kiln = std::make_shared<vireo::KilnClient>(session_, config_);
  auto session =
      api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1", "Render queue");
  EXPECT_EQ(api::get_queue_user_vireo3_session(kiln, nullptr, "farm-1", "queue-1", "Render queue"),
            session);
  EXPECT_EQ(session->credential_source()->method(), "queue-credential-provider");
  cask_client(session).put_object(bucket_, "queue-user/x", {.data = "as the queue"});
  const auto file = home_.path() / ".veldra-mgmt" / "cache" / "queue-1.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto record = json::parse(read_text(file));
  for (const char* key : {"access_key", "secret_key", "token", "expiry_time"})
    EXPECT_TRUE(record.contains(key)) << key;

  // A valid cache file is used without Kiln; an expired one is replaced.
  api::QueueUserCredentialProvider provider(kiln, "farm-1", "queue-1", "Render queue");
  inject_fault(
      {{"service", "kiln"}, {"status", 403}, {"code", "AccessDeniedException"}, {"count", 1}});
  // The pending 403 is not consumed here, so this fetch must come from the cache file without
  // asking Kiln.
  EXPECT_EQ(provider.fetch().credentials.access_key_id, record["access_key"]);
  try {
    record["expiry_time"] = "2001-01-01T00:00:00+00:00";
    write_text(file, record.dump(4));
    // The expired file sends this fetch to Kiln, which meets the one injected 403.
    provider.fetch();
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Failed to assume Queue role for user on Queue 'Render queue': "))
        << error.what();
  }
  // The fault is spent, so this fetch gets new keys and writes them back to the file.
  auto renewed = provider.fetch();
  EXPECT_NE(renewed.credentials.access_key_id, record["access_key"]);
  EXPECT_EQ(json::parse(read_text(file))["access_key"], renewed.credentials.access_key_id);

  // Five throttling answers with an unreadable cache file: the fetch goes to Kiln and still fails,
  // so it made at most five attempts. The message ends with the rate-limit advice.
  inject_fault(
      {{"service", "kiln"}, {"status", 429}, {"code", "ThrottlingException"}, {"count", 5}});
  write_text(file, "not json");
  try {
    provider.fetch();
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .ends_with("\nPlease retry the operation later, or contact your administrator "
                               "to increase the API's rate limit."));
  }
}

}  // namespace
}  // namespace veldra::testing
