// Answers from outside that nest too deeply: a service's JSON body and a credential_process's
// output are refused like text that is not JSON, before a value is built.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "vireo/errors.hpp"
#include "vireo/service_client.hpp"
#include "vireo/session.hpp"

namespace veldra::testing {
namespace {

// 200 levels: past the bound of 128, well within what a recursive reader survives, so the
// unbounded reader accepted it.
std::string deep_member() { return "\"x\": " + std::string(200, '[') + std::string(200, ']'); }

TEST(vireo_answers, a_deeply_nested_service_answer_is_not_json) {
  ScopedHome home;
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // the connection closes after the answer
  server.Post(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{\"ok\": true, " + deep_member() + "}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto session = std::make_shared<vireo::Session>(
      vireo::SessionOptions{.profile_name = "default",
                            .region = "nimbra-east-2",
                            .credentials = vireo::Credentials{"KEY", "secret", ""}});
  vireo::ServiceClient client(session, "warden", {}, "",
                              "http://127.0.0.1:" + std::to_string(port));
  try {
    client.send_json({.operation = "Deep", .method = "POST", .path = "/"});
    ADD_FAILURE() << "a deep answer was read";
  } catch (const vireo::CoreError& error) {
    EXPECT_STREQ(error.what(), "The Deep answer is not JSON");
  }
  server.stop();
  serving.join();
}

TEST(vireo_answers, a_deeply_nested_credential_process_answer_is_not_json) {
  ScopedHome home;
  const auto script = home.path() / "creds.sh";
  write_text(script,
             "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"K\", \"SecretAccessKey\": "
             "\"s\", " +
                 deep_member() + "}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  try {
    vireo::run_credential_process(script.string());
    ADD_FAILURE() << "a deep answer was read";
  } catch (const vireo::CoreError& error) {
    EXPECT_EQ(std::string(error.what()),
              "credential_process '" + script.string() + "' did not answer JSON");
  }
}

}  // namespace
}  // namespace veldra::testing
