#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  // A query already in its wire form ("a=b%20c&flag"), sent byte for byte instead of `query`
  // and signed as the pairs it decodes to.
  std::string raw_query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<FileRange> body_file;
  bool unsigned_payload = false;
  std::function<bool(const char*, std::size_t)> on_body;
  std::function<void(int)> on_body_start;
  std::function<void(std::uint64_t)> on_upload_progress;
  // False: sent without a signature (a bearer token in the headers authorises it).
  bool sign = true;
  // See HttpRequest: either one stops the request, its retries and the pauses between them.
  const std::atomic<bool>* abort = nullptr;
  const veldra::CancelToken* cancel = nullptr;
};

// One request of a batch: its last answer, or what stopped it.
struct ServiceOutcome {
  HttpResponse response;
  std::exception_ptr failure;
};

// Sends signed requests to one service of a session, retrying what may be retried, and turns
// error answers into RequestError.
class ServiceClient {
 public:
  // `endpoint_url`: where the service lives when it is not the session's "<endpoint>/<service>"
  // (an API of Portway or a Runlet function URL). Unsigned requests need no session.
  ServiceClient(std::shared_ptr<Session> session, std::string service, ClientConfig config = {},
                std::string signing_service = "", std::string endpoint_url = "");

  // One request with the configured retries (transport failures and retryable answers, each
  // attempt signed afresh after a pause); the last answer is returned whatever its status.
  HttpResponse exchange(const ServiceRequest& request);
  // As exchange, with an error answer (status 300 and above) raised as RequestError.
  HttpResponse send(const ServiceRequest& request);
  nlohmann::json send_json(const ServiceRequest& request);
  // Many requests at once from the calling thread, each retried as exchange() retries it (those
  // that ask for another attempt go again together after one pause) and each ending on its own:
  // one failing or stopped never touches the others. send_many raises nothing: an error answer
  // becomes its request's RequestError failure.
  std::vector<ServiceOutcome> exchange_many(const std::vector<ServiceRequest>& requests);
  std::vector<ServiceOutcome> send_many(const std::vector<ServiceRequest>& requests);

  const Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const ClientConfig& config() const { return config_; }
  const std::string& signing_service() const { return signing_service_; }

 private:
  // A request's wire form, the same for all its attempts.
  struct Wire {
    std::string path;
    std::string query_text;
    QueryPairs signed_query;
    std::string payload_hash;
  };
  Wire wire_of(const ServiceRequest& request) const;
  // One attempt of `request`, signed now.
  HttpRequest attempt_of(const ServiceRequest& request, const Wire& wire) const;
  // Why attempt `attempt` (its answer, or its failure) asks for another; nothing when it is the
  // last.
  std::optional<std::string> retry_reason(const ServiceRequest& request, int attempt,
                                          const HttpResponse& response,
                                          const std::exception_ptr& failure) const;

  std::shared_ptr<Session> session_;
  std::string service_;
  std::string signing_service_;
  ClientConfig config_;
  Endpoint endpoint_;
};

// The RequestError an error answer stands for.
RequestError error_from_response(const HttpResponse& response, const std::string& operation);

}  // namespace vireo
