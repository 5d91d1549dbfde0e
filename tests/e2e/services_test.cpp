// Warden, Kiln and Portway through real sockets, and the credential chain.
#include "vireo/services.hpp"

#include <sys/stat.h>

#include "e2e/platform_fixture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// Adds nothing to PlatformTest, so each test below gets its own running server, temporary HOME
// with the "local" profile, and administrator session.
class services : public PlatformTest {};

TEST_F(services, warden_names_the_caller) {
  vireo::WardenClient warden(session_, config_);
  auto identity = warden.get_caller_identity();
  // The caller is the administrator the server reports, so the account and the nrn's user/admin
  // suffix both come from server_.admin().
  EXPECT_EQ(identity["Account"], server_.admin()["account"]);
  EXPECT_EQ(identity["Nrn"], "nrn:nimbra:gatekeep::" +
                                 server_.admin()["account"].get<std::string>() + ":user/admin");
  EXPECT_FALSE(identity["UserId"].get<std::string>().empty());
}

TEST_F(services, kiln_queue_role_credentials_work_in_cask) {
  vireo::KilnClient kiln(session_, config_);
  // The answer nests the keys under "credentials"; a Session is built from three of them, and the
  // expiration is only checked for presence.
  auto answer = kiln.assume_queue_role_for_user("farm-1", "queue-1");
  auto credentials = answer["credentials"];
  for (const char* key : {"accessKeyId", "secretAccessKey", "sessionToken", "expiration"})
    EXPECT_TRUE(credentials.contains(key)) << key;
  auto role = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = "local",
      .credentials = vireo::Credentials{credentials["accessKeyId"], credentials["secretAccessKey"],
                                        credentials["sessionToken"]}});
  // Written with the role's keys and read with the administrator's, so the object must be stored
  // under the same bucket both can reach.
  cask_client(role).put_object(bucket_, "queue/x", {.data = "from the queue role"});
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, "queue/x"), "from the queue role");
  // Without its session token the key is refused.
  auto tokenless = std::make_shared<vireo::Session>(vireo::SessionOptions{
      .profile_name = "local",
      .credentials =
          vireo::Credentials{credentials["accessKeyId"], credentials["secretAccessKey"], ""}});
  // Only the error code is compared, not the status.
  EXPECT_EQ(error_of([&] { cask_client(tokenless).get_object_bytes(bucket_, "queue/x"); }).first,
            "InvalidToken");
}

TEST_F(services, portway_lists_rest_apis_and_faults_use_the_platform_codes) {
  vireo::PortwayClient portway(session_, config_);
  auto items = portway.get_rest_apis(10)["items"];
  ASSERT_EQ(items.size(), 1u);  // the Veldra Management API, registered at first start
  EXPECT_EQ(items[0]["description"], "Veldra Management on Nimbra API");
  // Five queued throttling answers for kiln; the call below is expected to fail with that code and
  // status, so the client's attempts under config_ end before the five run out.
  inject_fault(
      {{"service", "kiln"}, {"status", 429}, {"code", "ThrottlingException"}, {"count", 5}});
  vireo::KilnClient kiln(session_, config_);
  EXPECT_EQ(error_of([&] { kiln.assume_queue_role_for_user("farm-1", "queue-1"); }),
            (std::pair<std::string, int>{"ThrottlingException", 429}));
}

// Needs no server: ScopedHome gives a fresh HOME, and the config and credentials files plus a
// credential script are written under it before any Session reads them.
TEST(credential_chain, sources_in_order) {
  ScopedHome home;
  write_text(
      home.path() / ".nimbra" / "config",
      "[default]\nregion = nimbra-east-2\n\n[profile static]\nnimbra_access_key_id = CFGKEY\n"
      "nimbra_secret_access_key = cfgsecret\nendpoint_url = http://127.0.0.1:9/\n\n"
      "[profile proc]\ncredential_process = " +
          (home.path() / "creds.sh").string() + " 'an arg'\n");
  write_text(home.path() / ".nimbra" / "credentials",
             "[filed]\nnimbra_access_key_id = FILEKEY\nnimbra_secret_access_key = s\n");
  // The script exits 3 unless "an arg" reaches it as one argument, so the quoting in
  // credential_process is exercised, not just the command.
  write_text(home.path() / "creds.sh",
             "#!/bin/sh\n[ \"$1\" = 'an arg' ] || exit 3\n"
             "echo '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", \"SecretAccessKey\": \"p\", "
             "\"SessionToken\": \"t\", \"Expiration\": \"2999-01-01T00:00:00Z\"}'\n");
  // owner_all includes the execute bit; without it the credential process could not be started.
  std::filesystem::permissions(home.path() / "creds.sh", std::filesystem::perms::owner_all);

  vireo::Session defaults;
  EXPECT_EQ(defaults.profile_name(), "default");
  EXPECT_EQ(defaults.region(), "nimbra-east-2");
  // The default profile has a region but no keys, so asking for credentials throws.
  EXPECT_THROW(defaults.credentials(), vireo::NoCredentialsError);

  vireo::Session static_keys({.profile_name = "static"});
  EXPECT_EQ(static_keys.credentials().access_key_id, "CFGKEY");
  EXPECT_EQ(static_keys.credential_source()->method(), "config-file");
  // A profile's endpoint_url gets the service name appended as a path, while a profile without one
  // gets a host built from service and region.
  EXPECT_EQ(static_keys.service_url("cask"), "http://127.0.0.1:9/cask");
  EXPECT_EQ(defaults.service_url("cask"), "https://cask.nimbra-east-2.nimbra.cloud");

  vireo::Session filed({.profile_name = "filed"});
  EXPECT_EQ(filed.credentials().access_key_id, "FILEKEY");

  vireo::Session process({.profile_name = "proc"});
  EXPECT_EQ(process.credentials().session_token, "t");
  EXPECT_EQ(process.credential_source()->method(), "custom-process");

  {
    // The variables last only for this block, and they override the static profile's config-file
    // keys.
    ScopedEnv key("NIMBRA_ACCESS_KEY_ID", "ENVKEY"), secret("NIMBRA_SECRET_ACCESS_KEY", "e");
    vireo::Session from_env({.profile_name = "static"});
    EXPECT_EQ(from_env.credentials().access_key_id, "ENVKEY");  // the environment comes first
  }
  try {
    // An unknown profile throws while the Session is constructed, before any credential lookup.
    vireo::Session missing({.profile_name = "nope"});
    ADD_FAILURE();
  } catch (const vireo::ProfileNotFound& error) {
    EXPECT_STREQ(error.what(), "The config profile (nope) could not be found");
  }
}

TEST(credential_chain, refreshable_credentials_honour_both_windows) {
  // The clock is injected, so the test moves time itself; each refresh returns keys valid for 60
  // minutes from the current now.
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  int refreshes = 0;
  bool fail = false;
  vireo::RefreshableCredentials source(
      [&] {
        ++refreshes;
        if (fail) throw vireo::CoreError("refresh failed");
        return vireo::ExpiringCredentials{{"K" + std::to_string(refreshes), "s", "t"},
                                          now + std::chrono::minutes(60)};
      },
      "custom-process", [&] { return now; });
  EXPECT_EQ(source.get().access_key_id, "K1");
  now += std::chrono::minutes(30);
  EXPECT_EQ(source.get().access_key_id, "K1");  // outside both windows
  // Traced: K1 expires at 60; at 30 there is no refresh; at 47 (13 left) a failed refresh keeps
  // K1; at 52 (8 left) a failed refresh throws. The counter grows on failed calls too, so the next
  // success is K4.
  now += std::chrono::minutes(17);              // 13 minutes left: advisory
  fail = true;
  EXPECT_EQ(source.get().access_key_id, "K1");  // a failed advisory refresh keeps the old ones
  now += std::chrono::minutes(5);               // 8 minutes left: mandatory
  EXPECT_THROW(source.get(), vireo::CoreError);
  fail = false;
  EXPECT_EQ(source.get().access_key_id, "K4");
}

TEST(credential_chain, credentials_that_arrive_expired_are_refused_before_use) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  // Captured by reference, so moving expiry later changes what the next refresh returns.
  auto expiry = now - std::chrono::seconds(1);
  vireo::RefreshableCredentials source(
      [&] {
        return vireo::ExpiringCredentials{{"K", "s", "t"}, expiry};
      },
      "custom-process", [&] { return now; });
  try {
    source.get();
    ADD_FAILURE() << "expired credentials were handed out";
  } catch (const vireo::CoreError& error) {
    EXPECT_STREQ(error.what(), "custom-process returned credentials that have already expired");
  }
  // The expired answer was not kept, so this get calls the refresher again.
  expiry = now + std::chrono::hours(1);  // the next use asks again
  EXPECT_EQ(source.get().access_key_id, "K");
}

}  // namespace
}  // namespace veldra::testing

namespace veldra::testing {
namespace {

TEST(runlet, function_urls_are_recognised_by_their_label) {
  // Recognised by the runlet-url label in the host; an invoke host is not a function URL.
  EXPECT_TRUE(
      vireo::RunletClient::is_function_url("https://abc.runlet-url.nimbra-west-1.nimbra.cloud/"));
  EXPECT_FALSE(vireo::RunletClient::is_function_url(
      "https://abc.invoke.nimbra-west-1.nimbra.cloud/2025-04-18"));
}

}  // namespace
}  // namespace veldra::testing
