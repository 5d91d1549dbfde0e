/*
 * Authenticates requests to the local service, either signed or carrying a bearer token. A
 * signature comes in an Authorization header or in a presigned URL's query. authenticate rebuilds
 * the canonical request and checks timing, credential scope and the signed-header rules. It then
 * looks up the access key, recomputes the signature with vireo and compares in constant time, and
 * finally checks the session token and the key's expiry. Every refusal raises a ServiceError
 * carrying a status and a code, whereas bearer_caller answers nullopt.
 */
#include "nimbra_local/auth.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

#include "common/text.hpp"
#include "nimbra_local/router.hpp"
#include "vireo/sealsign.hpp"

namespace nimbra_local {

namespace {

// For header-signed requests this allows skew on either side of now; a presigned URL uses it only
// before its date.
constexpr auto MAX_CLOCK_SKEW = std::chrono::minutes(15);

// The signature parameter cannot sign itself, so presigned requests leave it out of the canonical
// query.
vireo::QueryPairs query_pairs(const httplib::Request& request, bool drop_signature) {
  vireo::QueryPairs pairs;
  for (const auto& [key, value] : request.params)
    if (!(drop_signature && key == "X-Nimbra-Signature")) pairs.emplace_back(key, value);
  return pairs;
}

}  // namespace

// Names match case-insensitively and the first match wins. An absent header reads as "", the same
// as an empty one.
std::string header_lower(const httplib::Request& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (::veldra::ascii_iequals(key, name)) return value;
  return "";
}

bool is_loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address == "::ffff:127.0.0.1";
}

Principal authenticate(Platform& platform, const httplib::Request& request,
                       const std::string& service, const std::string& payload_hash,
                       bool streamed_body) {
  const auto now = std::chrono::system_clock::now();
  // The signature parameter alone selects presigned mode; any Authorization header is then not
  // consulted.
  const bool presigned = request.has_param("X-Nimbra-Signature");
  std::string access_key, signature, amz_date, token;
  vireo::CanonicalRequest canonical{
      request.method, request.path, query_pairs(request, presigned), {}, {}, ""};
  std::string scope_region, scope_service, scope_date;
  // The HTTP library hands header values over percent-decoded; clients sign the metadata and
  // copy-source values in their encoded form, so that form is rebuilt here.
  bool nimbra_headers = false;
  // Names are lower-cased, so a name repeated in another case keeps only the value seen last.
  for (const auto& [key, value] : request.headers) {
    const std::string name = ::veldra::ascii_lower(key);
    nimbra_headers = nimbra_headers || name.starts_with("x-nimbra-");
    if (name.starts_with("x-nimbra-meta-"))
      canonical.headers[name] = vireo::uri_encode(value);
    else if (name == "x-nimbra-copy-source")
      canonical.headers[name] = vireo::uri_encode_path(value);
    else
      canonical.headers[name] = value;
  }
  if (presigned) {
    if (request.method != "GET")
      throw ServiceError{403, "AccessDenied", "Presigned URLs only read"};
    // A presigned URL signs the host alone: no x-nimbra-* header may ride along unsigned.
    if (nimbra_headers)
      throw ServiceError{403, "AccessDenied", "A presigned URL cannot carry X-Nimbra headers"};
    auto credential = request.get_param_value("X-Nimbra-Credential");
    // Wrapping the query values in header syntax lets one parser check the credential scope in
    // both modes.
    auto parsed = vireo::parse_authorization(
        fmt::format("SEALSIGN4-HMAC-SHA256 Credential={}, SignedHeaders=host, Signature={}",
                    credential, request.get_param_value("X-Nimbra-Signature")));
    if (!parsed || request.get_param_value("X-Nimbra-Algorithm") != vireo::SEALSIGN_ALGORITHM)
      throw ServiceError{403, "AccessDenied", "Malformed presigned URL"};
    access_key = parsed->access_key_id;
    signature = parsed->signature;
    scope_region = parsed->region;
    scope_service = parsed->service;
    scope_date = parsed->date;
    amz_date = request.get_param_value("X-Nimbra-Date");
    token = request.get_param_value("X-Nimbra-Security-Token");
    canonical.signed_headers = {"host"};
    // A presigned URL never hashes a body.
    canonical.payload_hash = std::string(vireo::UNSIGNED_PAYLOAD);
    auto signed_at = vireo::parse_amz_date(amz_date);
    long long expires = 0;
    try {
      // Non-numeric text makes std::stoll throw, and that is reported as a malformed URL.
      expires = std::stoll(request.get_param_value("X-Nimbra-Expires"));
    } catch (const std::exception&) {
      throw ServiceError{403, "AccessDenied", "Malformed presigned URL"};
    }
    // The expiry must lie between 1 and MAX_PRESIGN_SECONDS.
    if (!signed_at || expires <= 0 || expires > vireo::MAX_PRESIGN_SECONDS)
      throw ServiceError{403, "AccessDenied", "Malformed presigned URL"};
    // Valid from its date (less the allowed skew) to its date plus its expiry.
    if (platform.now() > *signed_at + std::chrono::seconds(expires))
      throw ServiceError{403, "AccessDenied", "Request has expired"};
    // For example, a URL dated 12:00 that expires in 600 seconds is accepted from 11:45 to 12:10.
    if (platform.now() < *signed_at - MAX_CLOCK_SKEW)
      throw ServiceError{403, "AccessDenied", "Request is not yet valid"};
  } else {
    auto parsed = vireo::parse_authorization(header_lower(request, "authorization"));
    if (!parsed)
      throw ServiceError{403, "AccessDenied", "Missing or malformed Authorization header"};
    access_key = parsed->access_key_id;
    signature = parsed->signature;
    scope_region = parsed->region;
    scope_service = parsed->service;
    scope_date = parsed->date;
    // The client's Authorization header decides which headers the signature covers.
    canonical.signed_headers = parsed->signed_headers;
    amz_date = header_lower(request, "x-nimbra-date");
    token = header_lower(request, "x-nimbra-security-token");
    auto signed_at = vireo::parse_amz_date(amz_date);
    if (!signed_at) throw ServiceError{403, "AccessDenied", "Missing or malformed X-Nimbra-Date"};
    // More than 15 minutes either way is refused, so 12:16 against a clock at 12:00 fails.
    if (now - *signed_at > MAX_CLOCK_SKEW || *signed_at - now > MAX_CLOCK_SKEW)
      throw ServiceError{
          403, "RequestTimeTooSkewed",
          "The difference between the request time and the current time is too large."};
    for (const char* required : {"host", "x-nimbra-date", "x-nimbra-content-sha256"})
      if (std::find(canonical.signed_headers.begin(), canonical.signed_headers.end(), required) ==
          canonical.signed_headers.end())
        throw ServiceError{403, "AccessDenied",
                           fmt::format("The header {} must be signed", required)};
    // Every x-nimbra-* header is signed, or a captured request could be replayed with one added.
    for (const auto& [name, value] : canonical.headers)
      if (name.starts_with("x-nimbra-") &&
          std::find(canonical.signed_headers.begin(), canonical.signed_headers.end(), name) ==
              canonical.signed_headers.end())
        throw ServiceError{403, "AccessDenied", fmt::format("The header {} must be signed", name)};
    canonical.payload_hash = header_lower(request, "x-nimbra-content-sha256");
    // An unsigned payload is allowed only for streamed object bodies and for GET or HEAD.
    if (canonical.payload_hash == vireo::UNSIGNED_PAYLOAD) {
      if (!streamed_body && !(request.method == "GET" || request.method == "HEAD"))
        throw ServiceError{403, "AccessDenied",
                           "UNSIGNED-PAYLOAD is accepted for object bodies only"};
    } else if (!streamed_body && canonical.payload_hash != payload_hash) {
      // Buffered bodies must match the hash the caller computed; streamed bodies are not compared
      // here.
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
    }
  }
  if (scope_service != service)
    throw ServiceError{403, "SignatureDoesNotMatch", "The credential scope names another service"};
  // The date part of the request date must equal the credential scope date.
  if (amz_date.substr(0, 8) != scope_date)
    throw ServiceError{403, "SignatureDoesNotMatch", "The credential scope date does not match"};

  // The key lookup comes only after every format check has passed.
  auto key = platform.platform_store().access_key(access_key);
  if (!key)
    throw ServiceError{403, "InvalidAccessKeyId",
                       "The access key ID you provided does not exist in our records."};
  std::string expected =
      vireo::signature(canonical, amz_date, scope_region, scope_service, key->secret);
  if (!vireo::constant_time_equals(expected, signature))
    throw ServiceError{
        403, "SignatureDoesNotMatch",
        "The request signature we calculated does not match the signature you provided."};
  // A token is required only when the key has one, and it is compared in constant time.
  if (!key->session_token.empty() && !vireo::constant_time_equals(key->session_token, token))
    throw ServiceError{403, "InvalidToken",
                       "The provided token is malformed or otherwise invalid."};
  // Expiry is in seconds, so the exact expiry second already counts as expired.
  if (key->expiration && platform.now_seconds() >= *key->expiration)
    throw ServiceError{403, "ExpiredToken", "The provided token has expired."};
  return Principal{key->access_key_id, key->name, key->user_id, key->admin, key->scope, key->kind};
}

std::optional<Principal> bearer_caller(Platform& platform, const httplib::Request& request) {
  const std::string authorization = header_lower(request, "authorization");
  // The "Bearer " prefix is matched case-sensitively, and the token is everything after its 7
  // characters.
  const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
  if (token.empty()) return std::nullopt;
  auto found = platform.platform_store().portal_token(token);
  // An unknown token, or one whose expiration is at or before now, gives nullopt rather than an
  // error.
  if (!found || found->expiration <= platform.now_seconds()) return std::nullopt;
  // A bearer principal has no access key id, is never admin and has no scope.
  return Principal{"", found->name, found->user_id, false, std::nullopt, KeyKind::BEARER};
}

}  // namespace nimbra_local
