/*
 * Starts each Veldra end-to-end test against the platform server that PlatformTest provides. The
 * constructor must run its steps in order: it reads the REST API id, builds a signing caller from
 * the server's administrator keys, and only then asks the service for its first library, because
 * call() needs api_. Both call overloads go through call_veldra with that API id. control sends
 * JSON to the server's control service, and projects() builds the project path from the stored
 * library id.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/platform_fixture.hpp"
#include "support/veldra_call.hpp"
#include "vireo/services.hpp"

namespace veldra::testing {

// PlatformTest with the Veldra service's API id, its administrator as a signing caller, the
// default library, raw calls to the service and requests to nimbra-local's control path.
class VeldraServiceTest : public PlatformTest {
 protected:
  VeldraServiceTest() {
    // Takes the first item of a listing capped at ten APIs.
    api_ = vireo::PortwayClient(session_, config_).get_rest_apis(10)["items"][0]["id"];
    auto admin = server_.admin();
    admin_ = ServiceCaller{"", {admin["accessKeyId"], admin["secretAccessKey"], ""}};
    // Uses the first library in the administrator's listing.
    library_ = call(admin_, "GET", "/libraries").body["libraries"][0]["libraryId"];
  }

  ServiceAnswer call(const ServiceCaller& caller, const std::string& method,
                     const std::string& path, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}) {
    return call_veldra(server_, config_, api_, caller, method, path, body, headers);
  }
  ServiceAnswer call(const ServiceCaller& caller, const std::string& method,
                     const std::string& path, const nlohmann::json& body,
                     const std::map<std::string, std::string>& headers = {}) {
    return call(caller, method, path, body.dump(), headers);
  }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    // A new client is built for each request. A null body is sent as an empty string, not as the
    // text null.
    vireo::ServiceClient client(session_, "_control", config_, "control");
    return client.send_json({.operation = "Control",
                             .method = method,
                             .path = path,
                             .headers = {{"content-type", "application/json"}},
                             .body = body.is_null() ? "" : body.dump()});
  }

  std::string projects() const { return "/libraries/" + library_ + "/projects"; }

  std::string api_;
  std::string library_;
  ServiceCaller admin_;
};

}  // namespace veldra::testing
