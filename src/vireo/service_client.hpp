#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vireo/errors.hpp"
#include "vireo/http.hpp"
#include "vireo/sealsign.hpp"
#include "vireo/session.hpp"

namespace vireo {

// The parts of an endpoint URL.
struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string host;       // with ":port" when given
  std::string base_path;  // "" or "/cask"
  static Endpoint parse(const std::string& url);
  std::string url() const { return scheme + "://" + host + base_path; }
};

struct ServiceRequest {
  std::string operation;  // for error texts: "PutObject"
  std::string method;
  std::string path;  // decoded, below the service's base path, starting with "/"
  QueryPairs query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<FileRange> body_file;
  bool unsigned_payload = false;
  std::function<bool(const char*, std::size_t)> on_body;
  std::function<void(int)> on_body_start;
  std::function<void(std::uint64_t)> on_upload_progress;
};

// Sends signed requests to one service of a session, retrying what may be retried, and turns
// error answers into RequestError.
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<Session> session, std::string service, ClientConfig config = {},
                std::string signing_service = "");

  HttpResponse send(const ServiceRequest& request);
  nlohmann::json send_json(const ServiceRequest& request);

  const Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const ClientConfig& config() const { return config_; }
  const std::string& signing_service() const { return signing_service_; }

 private:
  std::shared_ptr<Session> session_;
  std::string service_;
  std::string signing_service_;
  ClientConfig config_;
  Endpoint endpoint_;
};

// The RequestError an error answer stands for.
RequestError error_from_response(const HttpResponse& response, const std::string& operation);

}  // namespace vireo
