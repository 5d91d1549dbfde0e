#pragma once

#include <string>

#include "nimbra_local/platform.hpp"

namespace httplib {
struct Request;
}

namespace nimbra_local {

// Checks a request's Sealsign signature (header or presigned query) for `service` and returns
// the key's holder. `payload_hash` is the hex SHA-256 of a body already read; with
// `streamed_body` the handler verifies the body's hash itself. Throws ServiceError (403, or 400
// for a body that does not match its hash).
Principal authenticate(Platform& platform, const httplib::Request& request,
                       const std::string& service, const std::string& payload_hash,
                       bool streamed_body);

// The desktop-portal user of a bearer token, or nullopt for a missing, unknown or expired one.
std::optional<Principal> bearer_caller(Platform& platform, const httplib::Request& request);

// The value of a header, its name matched without case ("" when absent).
std::string header_lower(const httplib::Request& request, const std::string& name);
bool is_loopback(const std::string& address);

}  // namespace nimbra_local
