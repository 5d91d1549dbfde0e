#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"

namespace vireo {

// Settings every service client is built with.
struct ClientConfig {
  std::chrono::milliseconds connect_timeout{3050};
  std::chrono::seconds read_timeout{900};
  int max_attempts = 3;                        // "standard" retries: 3 attempts in all
  std::chrono::milliseconds retry_base{1000};  // full jitter: a pause in [0, base * 2^k]
  std::chrono::milliseconds retry_cap{20000};
  int max_pool_connections = 10;
  std::string user_agent_extra;
  // The service's own endpoint URL, in place of the one the session derives for it.
  std::optional<std::string> endpoint_url;
  // Which error answers ask for another attempt (status, error code); empty: is_retryable.
  // Transport failures are always retried.
  std::function<bool(int status, const std::string& code)> retryable;
};

// A body read from part of a file, so that a retry can read it again.
struct FileRange {
  std::string path;  // named in errors; opened unless `fd` is given
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // A descriptor the caller already holds open for the whole request: the body is read from it
  // by offset (pread), so neither the path nor the descriptor's position is used.
  int fd = -1;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<FileRange> body_file;  // streamed instead of `body`
  // Receives a successful response body in pieces instead of it being kept; answering false
  // stops the transfer with CancelledError, and an exception it throws (LocalIoError for a sink
  // that cannot write) stops the transfer and is raised by perform(). The same holds for
  // `on_body_start`, which runs before the first piece of every attempt (to start the sink
  // afresh), and for `on_upload_progress`.
  std::function<bool(const char*, std::size_t)> on_body;
  std::function<void(int status)> on_body_start;
  // Runs once with a successful answer's status and headers, before on_body_start: a streamed
  // reader learns the length before the first piece. It throws as on_body_start may.
  std::function<void(int status, const std::map<std::string, std::string>& headers)>
      on_body_headers;
  // Progress of the request body in bytes sent (uploads).
  std::function<void(std::uint64_t)> on_upload_progress;
  // Polled while the transfer runs (per piece, and about once a second while it waits for an
  // answer); either one raised abandons it with CancelledError. `abort` serves callers that
  // stop with a plain flag, `cancel` the operations that carry a token.
  const std::atomic<bool>* abort = nullptr;
  const veldra::CancelToken* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // empty when streamed to on_body
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Error answers are kept up to this many bytes (enough for any service message).
inline constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// One transfer over libcurl. Connections are reused across calls and threads (one shared cache
// per process); TLS verifies against the system's trust store. A transport failure or time-out
// raises NetworkError, a stop asked by the caller CancelledError, a failing local file
// LocalIoError; an answer of any status is returned. The thread's handle is always left ready
// for its next request.
HttpResponse perform(const HttpRequest& request, const ClientConfig& config);

// One transfer of a batch: its answer, or what perform() would have raised for it.
struct HttpOutcome {
  HttpResponse response;
  std::exception_ptr failure;
};

// Several transfers at once, all driven by the calling thread (libcurl's multi interface) over
// the same shared connections as perform(). Each ends as perform() would end it alone: one
// failing, or stopped by its own `abort` or `cancel` (read at least every 100 ms while it waits),
// leaves the others running. The callbacks of every request run on the calling thread.
std::vector<HttpOutcome> perform_many(const std::vector<HttpRequest>& requests,
                                      const ClientConfig& config);

// Whether a status or error code asks for another attempt.
bool is_retryable(int status, const std::string& code);

// Pause before attempt `attempt` (1 = the first retry): full jitter up to base * 2^(attempt-1).
std::chrono::milliseconds retry_pause(int attempt, const ClientConfig& config);

}  // namespace vireo
