#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/cancel_token.hpp"

namespace vireo {

// A service answered with an error: its code ("NoSuchKey", "PreconditionFailed", "404" for a
// body-less 404), the HTTP status, its message and request id.
class RequestError : public std::runtime_error {
 public:
  RequestError(std::string code, int status, std::string message, std::string request_id,
               std::string operation);
  const std::string& code() const { return code_; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::string& request_id() const { return request_id_; }
  // {"Error": {"Code", "Message"}, "ResponseMetadata": {"HTTPStatusCode", "RequestId"}}.
  nlohmann::json response() const;

 private:
  std::string code_;
  int status_;
  std::string message_;
  std::string request_id_;
};

// Below the request level: the connection, a time-out, the credentials.
class CoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProfileNotFound : public CoreError {
 public:
  explicit ProfileNotFound(const std::string& profile)
      : CoreError("The config profile (" + profile + ") could not be found") {}
};

class NoCredentialsError : public CoreError {
 public:
  NoCredentialsError() : CoreError("Unable to locate credentials") {}
};

// The connection failed or timed out before an answer arrived.
class NetworkError : public CoreError {
 public:
  using CoreError::CoreError;
};

// A transfer stopped by its caller: the one internal error of a stopped operation, so that it
// travels through the engines unchanged up to where the operation ends.
using CancelledError = veldra::Cancelled;
inline constexpr const char* TRANSFER_CANCELLED = "The transfer was cancelled";

// A local file failed a transfer: the sink of a download (a full disk) or the source of an
// upload. Keeps the operating system's error number; never retried.
class LocalIoError : public CoreError {
 public:
  LocalIoError(int error_number, const std::string& what)
      : CoreError(what + ": " + std::generic_category().message(error_number)),
        error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

}  // namespace vireo
