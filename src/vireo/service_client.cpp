/*
 * Sends requests to one service and retries them. wire_of fixes a request's path, query text,
 * signed pairs and payload hash once; attempt_of builds and signs a fresh HttpRequest from them
 * for each attempt; retry_reason decides after each attempt whether another is due. exchange runs
 * this loop for one request, and exchange_many runs it for a batch, sending each round's remaining
 * requests together through perform_many. send and send_many turn answers of status 300 and above
 * into RequestError through error_from_response.
 */
#include "vireo/service_client.hpp"

#include <thread>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "vireo/errors.hpp"

namespace vireo {

Endpoint Endpoint::parse(const std::string& url) {
  Endpoint endpoint;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw CoreError("Invalid endpoint: " + url);
  endpoint.scheme = url.substr(0, scheme_end);
  auto host_start = scheme_end + 3;
  auto path_start = url.find('/', host_start);
  endpoint.host = url.substr(
      host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  if (path_start != std::string::npos) endpoint.base_path = url.substr(path_start);
  // Trailing slashes go, so base_path plus a request path starting with '/' never doubles the
  // slash; a lone "/" becomes "".
  while (!endpoint.base_path.empty() && endpoint.base_path.back() == '/')
    endpoint.base_path.pop_back();
  return endpoint;
}

// Initialisers run in the class's member order, so service_, config_ and session_ are set before
// signing_service_ and endpoint_ read them. With no argument, no config URL and no session, the
// empty string reaches Endpoint::parse, which throws.
ServiceClient::ServiceClient(std::shared_ptr<Session> session, std::string service,
                             ClientConfig config, std::string signing_service,
                             std::string endpoint_url)
    : session_(std::move(session)),
      service_(std::move(service)),
      signing_service_(signing_service.empty() ? service_ : std::move(signing_service)),
      config_(std::move(config)),
      endpoint_(Endpoint::parse(!endpoint_url.empty()  ? endpoint_url
                                : config_.endpoint_url ? *config_.endpoint_url
                                : session_             ? session_->service_url(service_)
                                                       : std::string())) {}

// The code starts as the status in digits, such as "503", and the request id starts as the header
// value. String fields Code, Message and RequestId of a JSON object body replace them, and an
// empty message becomes "HTTP 503".
RequestError error_from_response(const HttpResponse& response, const std::string& operation) {
  std::string code = std::to_string(response.status), message,
              request_id = response.header("x-nimbra-request-id");
  try {
    auto body = veldra::parse_json_bounded(response.body);
    if (body.is_object()) {
      if (body.contains("Code") && body["Code"].is_string()) code = body["Code"];
      if (body.contains("Message") && body["Message"].is_string()) message = body["Message"];
      if (body.contains("RequestId") && body["RequestId"].is_string())
        request_id = body["RequestId"];
    }
  } catch (const nlohmann::json::exception&) {
    // A body-less answer (HEAD) keeps the status as its code.
  }
  if (message.empty()) message = "HTTP " + std::to_string(response.status);
  return RequestError(code, response.status, message, request_id, operation);
}

namespace {

// The pairs a query in wire form stands for, for signing.
QueryPairs decode_query(std::string_view text) {
  QueryPairs pairs;
  // Each '&'-separated piece becomes one pair, and a piece without '=' gets an empty value:
  // "a=b%20c&flag" gives ("a","b c") and ("flag",""). A trailing '&' adds no pair.
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    auto eq = piece.find('=');
    pairs.emplace_back(uri_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : uri_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace

namespace {

bool stop_asked(const ServiceRequest& request) {
  return (request.abort && request.abort->load()) ||
         (request.cancel && request.cancel->cancelled());
}

}  // namespace

ServiceClient::Wire ServiceClient::wire_of(const ServiceRequest& request) const {
  Wire wire;
  wire.path = endpoint_.base_path + request.path;
  wire.query_text = request.raw_query;
  if (wire.query_text.empty())
    for (const auto& [key, value] : request.query)
      wire.query_text +=
          (wire.query_text.empty() ? "" : "&") + uri_encode(key) + "=" + uri_encode(value);
  // Decoding raw_query makes the signature cover the same pairs as the text sent.
  wire.signed_query = request.raw_query.empty() ? request.query : decode_query(request.raw_query);
  // The hash is taken once for all attempts, and only over body.
  wire.payload_hash =
      request.unsigned_payload ? std::string(UNSIGNED_PAYLOAD) : sha256_hex(request.body);
  return wire;
}

HttpRequest ServiceClient::attempt_of(const ServiceRequest& request, const Wire& wire) const {
  HttpRequest http;
  http.method = request.method;
  http.url = endpoint_.scheme + "://" + endpoint_.host + uri_encode_path(wire.path) +
             (wire.query_text.empty() ? "" : "?" + wire.query_text);
  http.headers = request.headers;
  // Set after copying the caller's headers, so it always matches the endpoint.
  http.headers["host"] = endpoint_.host;
  http.body = request.body;
  http.body_file = request.body_file;
  http.on_body = request.on_body;
  http.on_body_start = request.on_body_start;
  http.on_upload_progress = request.on_upload_progress;
  http.abort = request.abort;
  http.cancel = request.cancel;
  if (request.sign) {
    // A signed request without a session throws before anything is sent; unsigned ones need none.
    if (!session_) throw CoreError("No session to sign the " + request.operation + " request");
    // Signed afresh for every attempt: the date is part of the signature.
    sign_request(http.headers, request.method, wire.path, wire.signed_query, wire.payload_hash,
                 session_->credentials(), session_->region(), signing_service_,
                 std::chrono::system_clock::now());
  }
  return http;
}

std::optional<std::string> ServiceClient::retry_reason(const ServiceRequest& request, int attempt,
                                                       const HttpResponse& response,
                                                       const std::exception_ptr& failure) const {
  if (!failure) {
    // With max_attempts 3, attempts 1 and 2 may ask for another and attempt 3 never does. A
    // retryable hook in the config replaces is_retryable entirely.
    if (response.status < 300 || attempt >= config_.max_attempts) return std::nullopt;
    RequestError error = error_from_response(response, request.operation);
    const bool again = config_.retryable ? config_.retryable(error.status(), error.code())
                                         : is_retryable(error.status(), error.code());
    if (!again) return std::nullopt;
    return std::string(error.what());
  }
  // The first matching handler wins, so cancellation and local I/O are decided before the general
  // CoreError case. Any other exception ends the retries.
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledError&) {
    return std::nullopt;
  } catch (const LocalIoError&) {
    return std::nullopt;  // the disk, not the service: another attempt would fail the same way
  } catch (const CoreError& error) {
    // A streamed body already handed out cannot be taken back without a restart hook.
    if (attempt >= config_.max_attempts || (request.on_body_start == nullptr && request.on_body))
      return std::nullopt;
    return std::string(error.what());
  } catch (...) {
    return std::nullopt;
  }
}

HttpResponse ServiceClient::exchange(const ServiceRequest& request) {
  const Wire wire = wire_of(request);
  // The loop leaves only by returning the last answer or rethrowing the last failure. An error
  // status is returned here, not raised.
  for (int attempt = 1;; ++attempt) {
    HttpResponse response;
    std::exception_ptr failure;
    try {
      response = perform(attempt_of(request, wire), config_);
    } catch (...) {
      failure = std::current_exception();
    }
    auto reason = retry_reason(request, attempt, response, failure);
    if (!reason) {
      if (failure) std::rethrow_exception(failure);
      return response;
    }
    auto pause = retry_pause(attempt, config_);
    veldra::logging::logger()->debug("Retrying {} (attempt {} of {}) in {} ms: {}",
                                     request.operation, attempt + 1, config_.max_attempts,
                                     pause.count(), *reason);
    if (request.abort || request.cancel) {
      // A cancellation is not held up by the pause.
      for (auto left = pause; left.count() > 0; left -= std::chrono::milliseconds(20)) {
        if (stop_asked(request)) throw CancelledError(TRANSFER_CANCELLED);
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
      }
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

std::vector<ServiceOutcome> ServiceClient::exchange_many(
    const std::vector<ServiceRequest>& requests) {
  // Each round overwrites the outcomes of the requests it sends, so each request keeps its last
  // answer or failure.
  std::vector<ServiceOutcome> outcomes(requests.size());
  std::vector<Wire> wires;
  wires.reserve(requests.size());
  for (const auto& request : requests) wires.push_back(wire_of(request));
  std::vector<std::size_t> pending(requests.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  // Every request of a round is at the same attempt: those that ask for another go together
  // after one pause.
  for (int attempt = 1; !pending.empty(); ++attempt) {
    std::vector<HttpRequest> round;
    std::vector<std::size_t> sent;
    round.reserve(pending.size());
    for (std::size_t index : pending) {
      try {
        // A request that cannot be built records its exception and drops out of all later rounds.
        round.push_back(attempt_of(requests[index], wires[index]));
        sent.push_back(index);
      } catch (...) {
        outcomes[index] = {{}, std::current_exception()};
      }
    }
    // answers[n] belongs to round[n], whose request index is sent[n].
    auto answers = perform_many(round, config_);
    std::vector<std::size_t> again;
    std::string reason;
    for (std::size_t n = 0; n < sent.size(); ++n) {
      const std::size_t index = sent[n];
      auto why = retry_reason(requests[index], attempt, answers[n].response, answers[n].failure);
      outcomes[index] = {std::move(answers[n].response), answers[n].failure};
      if (why) {
        again.push_back(index);
        if (reason.empty()) reason = *why;
      }
    }
    if (again.empty()) break;
    auto pause = retry_pause(attempt, config_);
    veldra::logging::logger()->debug("Retrying {} {} requests (attempt {} of {}) in {} ms: {}",
                                     again.size(), requests[again.front()].operation, attempt + 1,
                                     config_.max_attempts, pause.count(), reason);
    // A request stopped by its caller does not wait out the pause.
    for (auto left = pause;; left -= std::chrono::milliseconds(20)) {
      std::erase_if(again, [&](std::size_t index) {
        if (!stop_asked(requests[index])) return false;
        outcomes[index] = {{}, std::make_exception_ptr(CancelledError(TRANSFER_CANCELLED))};
        return true;
      });
      if (again.empty() || left.count() <= 0) break;
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    pending = std::move(again);
  }
  return outcomes;
}

std::vector<ServiceOutcome> ServiceClient::send_many(const std::vector<ServiceRequest>& requests) {
  auto outcomes = exchange_many(requests);
  // A status of 300 or more without a failure gains a RequestError failure and keeps its response.
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (!outcomes[i].failure && outcomes[i].response.status >= 300)
      outcomes[i].failure =
          std::make_exception_ptr(error_from_response(outcomes[i].response, requests[i].operation));
  return outcomes;
}

HttpResponse ServiceClient::send(const ServiceRequest& request) {
  HttpResponse response = exchange(request);
  if (response.status >= 300) throw error_from_response(response, request.operation);
  return response;
}

nlohmann::json ServiceClient::send_json(const ServiceRequest& request) {
  auto response = send(request);
  // An empty body gives an empty object; a body that is not JSON raises CoreError naming the
  // operation.
  if (response.body.empty()) return nlohmann::json::object();
  try {
    return veldra::parse_json_bounded(response.body);
  } catch (const nlohmann::json::exception&) {
    throw CoreError("The " + request.operation + " answer is not JSON");
  }
}

}  // namespace vireo
