#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vireo/service_client.hpp"

namespace vireo {

// Warden: who the credentials belong to.
class WardenClient {
 public:
  explicit WardenClient(std::shared_ptr<Session> session, ClientConfig config = {})
      : client_(std::move(session), "warden", std::move(config)) {}
  // {"Account", "Nrn", "UserId"}.
  nlohmann::json get_caller_identity() {
    return client_.send_json(
        {.operation = "GetCallerIdentity", .method = "GET", .path = "/caller-identity"});
  }

 private:
  ServiceClient client_;
};

// Kiln: credentials of a queue's role for a user.
class KilnClient {
 public:
  explicit KilnClient(std::shared_ptr<Session> session, ClientConfig config = {})
      : client_(std::move(session), "kiln", std::move(config)) {}
  // {"credentials": {"accessKeyId", "secretAccessKey", "sessionToken", "expiration"}}.
  nlohmann::json assume_queue_role_for_user(const std::string& farm_id,
                                            const std::string& queue_id) {
    return client_.send_json(
        {.operation = "AssumeQueueRoleForUser",
         .method = "POST",
         .path = "/farms/" + farm_id + "/queues/" + queue_id + "/assume-role-for-user",
         .headers = {{"content-type", "application/json"}},
         .body = "{}"});
  }

 private:
  ServiceClient client_;
};

// Portway: the registered REST APIs.
class PortwayClient {
 public:
  explicit PortwayClient(std::shared_ptr<Session> session, ClientConfig config = {})
      : client_(std::move(session), "portway", std::move(config)) {}
  // {"items": [{"id", "name", "description"}], "position"}.
  nlohmann::json get_rest_apis(int limit = 500,
                               const std::optional<std::string>& position = std::nullopt) {
    ServiceRequest request{.operation = "GetRestApis", .method = "GET", .path = "/restapis"};
    request.query = {{"limit", std::to_string(limit)}};
    if (position) request.query.emplace_back("position", *position);
    return client_.send_json(request);
  }

 private:
  ServiceClient client_;
};

// Runlet: function URLs, signed for the service "runlet". The URL is the function's own; its
// host label "runlet-url" marks it.
class RunletClient {
 public:
  explicit RunletClient(std::shared_ptr<Session> session, ClientConfig config = {})
      : session_(std::move(session)), config_(std::move(config)) {}

  static bool is_function_url(const std::string& url) {
    return url.find("runlet-url") != std::string::npos;
  }

  // Sends a signed request to `function_url` + `path`; error answers raise RequestError.
  HttpResponse invoke(const std::string& function_url, const std::string& method,
                      const std::string& path, const std::string& body = "") {
    Endpoint endpoint = Endpoint::parse(function_url);
    const std::string full_path = endpoint.base_path + path;
    HttpRequest request{.method = method,
                        .url = endpoint.scheme + "://" + endpoint.host + uri_encode_path(full_path),
                        .headers = {{"host", endpoint.host}, {"content-type", "application/json"}},
                        .body = body};
    sign_request(request.headers, method, full_path, {}, sha256_hex(body), session_->credentials(),
                 session_->region(), "runlet", std::chrono::system_clock::now());
    HttpResponse response = perform(request, config_);
    if (response.status >= 300) throw error_from_response(response, "Invoke");
    return response;
  }

 private:
  std::shared_ptr<Session> session_;
  ClientConfig config_;
};

}  // namespace vireo
