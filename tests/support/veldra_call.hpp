#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/nimbra_local.hpp"
#include "vireo/http.hpp"
#include "vireo/sealsign.hpp"

namespace veldra::testing {

// The status and decoded body (null when the body is not JSON) of one answer of the service.
struct ServiceAnswer {
  int status = 0;
  nlohmann::json body;
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

// How a request is authorised: a bearer token (a desktop-portal user) or, without one, keys to
// sign with for service "invoke".
struct ServiceCaller {
  std::string token;
  vireo::Credentials keys;
};

// One request to the Veldra service's REST API `api` of `server`, without retries, the path sent
// as written ("/libraries/...?a=b%20c"): a bearer request goes to the API's stage directly, a
// signed one through its "/gatekeep" stage. `headers` (lower-case names) are sent as well.
ServiceAnswer call_veldra(const NimbraLocal& server, const vireo::ClientConfig& config,
                          const std::string& api, const ServiceCaller& caller,
                          const std::string& method, const std::string& path,
                          const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {});

}  // namespace veldra::testing
