/*
 * Builds RequestError's message and its service-style error document. The operation name goes only
 * into the what() text and is not stored, so response() carries just the code, message, status and
 * request id.
 */
#include "vireo/errors.hpp"

#include <fmt/format.h>

namespace vireo {

// Example: code "NoSuchKey", operation "GetObject" and message "Not found" give "An error occurred
// (NoSuchKey) when calling the GetObject operation: Not found".
RequestError::RequestError(std::string code, int status, std::string message,
                           std::string request_id, std::string operation)
    : std::runtime_error(fmt::format("An error occurred ({}) when calling the {} operation: {}",
                                     code, operation, message)),
      code_(std::move(code)),
      status_(status),
      message_(std::move(message)),
      request_id_(std::move(request_id)) {}

nlohmann::json RequestError::response() const {
  return {{"Error", {{"Code", code_}, {"Message", message_}}},
          {"ResponseMetadata", {{"HTTPStatusCode", status_}, {"RequestId", request_id_}}}};
}

}  // namespace vireo
