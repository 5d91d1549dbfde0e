#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/nimbra_local.hpp"
#include "support/temp_dir.hpp"
#include "vireo/cask.hpp"
#include "vireo/errors.hpp"
#include "vireo/service_client.hpp"

namespace veldra::testing {

// A running nimbra-local, a temporary HOME holding its "local" profile, and an administrator
// session with quick retries.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() : server_(data_.path() / "data") {
    config_.retry_base = std::chrono::milliseconds(5);
    session_ = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"});
    bucket_ = server_.admin()["bucket"];
  }

  vireo::CaskClient cask_client(std::shared_ptr<vireo::Session> session = nullptr) {
    return vireo::CaskClient(session ? session : session_, config_);
  }

  // Temporary credentials from the control path, limited to `scope` (null: everything).
  std::shared_ptr<vireo::Session> scoped_session(const nlohmann::json& scope,
                                                 long long lifetime = 3600) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    auto issued = control.send_json(
        {.operation = "IssueCredentials",
         .method = "POST",
         .path = "/credentials",
         .headers = {{"content-type", "application/json"}},
         .body = nlohmann::json{{"scope", scope}, {"lifetime_seconds", lifetime}}.dump()});
    return std::make_shared<vireo::Session>(vireo::SessionOptions{
        .profile_name = "local",
        .credentials = vireo::Credentials{issued["accessKeyId"], issued["secretAccessKey"],
                                          issued["sessionToken"]}});
  }

  void inject_fault(const nlohmann::json& fault) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "InjectFault",
                       .method = "POST",
                       .path = "/faults",
                       .headers = {{"content-type", "application/json"}},
                       .body = fault.dump()});
  }
  // How many planted faults no request has met yet.
  std::size_t queued_faults() {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    return control.send_json({.operation = "CountFaults", .method = "GET", .path = "/faults"})
        .value("queued", std::size_t{0});
  }

  // Moves the server's clock `seconds` ahead (of where earlier calls left it): credentials whose
  // lifetime is shorter are expired from then on, without the test waiting for it. Requests stay
  // within the allowed clock skew while the total is under 15 minutes.
  void advance_clock(long long seconds) {
    clock_offset_ += seconds;
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "ChangeSettings",
                       .method = "POST",
                       .path = "/settings",
                       .headers = {{"content-type", "application/json"}},
                       .body = nlohmann::json{{"clock_offset_seconds", clock_offset_}}.dump()});
  }

  // The most bytes per second the store reads each request body at (0: no limit), so that a
  // test can act while an upload is on the wire.
  void limit_receive_rate(long long bytes_per_second) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json(
        {.operation = "ChangeSettings",
         .method = "POST",
         .path = "/settings",
         .headers = {{"content-type", "application/json"}},
         .body = nlohmann::json{{"receive_bytes_per_second", bytes_per_second}}.dump()});
  }

  // Whether content-addressed keys refuse bytes that do not hash to them (on by default): off,
  // the store plays one without that check, and a test can plant wrong bytes.
  void check_content_digests(bool on) {
    // Wrong bytes planted on purpose are no fault of the store's to find at the end.
    if (!on) server_.skip_store_check();
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "ChangeSettings",
                       .method = "POST",
                       .path = "/settings",
                       .headers = {{"content-type", "application/json"}},
                       .body = nlohmann::json{{"check_content_digests", on}}.dump()});
  }

  // How many writes of `operation` ("PutObject", "UploadPart") the store took since it started.
  long long store_writes(const std::string& operation) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    auto counts =
        control.send_json({.operation = "ListCounts", .method = "GET", .path = "/counts"});
    return counts["succeeded"].value(operation, 0LL);
  }

  // The error a call raises (code and status), or an empty code when it succeeds.
  template <typename Call>
  std::pair<std::string, int> error_of(Call&& call) {
    try {
      call();
    } catch (const vireo::RequestError& error) {
      return {error.code(), error.status()};
    }
    return {"", 200};
  }

  ScopedHome home_;
  TempDir data_;
  NimbraLocal server_;
  vireo::ClientConfig config_;
  std::shared_ptr<vireo::Session> session_;
  std::string bucket_;
  long long clock_offset_ = 0;
};

}  // namespace veldra::testing
