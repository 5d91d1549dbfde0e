#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace vireo {

inline constexpr std::string_view SEALSIGN_ALGORITHM = "SEALSIGN4-HMAC-SHA256";
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
inline constexpr long long MAX_PRESIGN_SECONDS = 604800;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string uri_encode(std::string_view text);
// Each "/"-separated segment encoded, the slashes kept.
std::string uri_encode_path(std::string_view path);
std::string uri_decode(std::string_view text);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
using veldra::to_hex;
// Equal texts, compared in constant time.
bool constant_time_equals(std::string_view a, std::string_view b);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string format_amz_date(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view text);

// Pairs percent-encoded, sorted by key then value, joined by "&".
std::string canonical_query(const QueryPairs& query);

// Header names are matched without case; values are trimmed and inner runs of blanks folded.
struct CanonicalRequest {
  std::string method;
  std::string path;  // decoded path, segments encoded here
  QueryPairs query;
  std::map<std::string, std::string> headers;  // lower-case names -> values
  std::vector<std::string> signed_headers;     // lower case, sorted
  std::string payload_hash;
  std::string text() const;
};

// The signing key and signature of the scheme.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);
std::string signature(const CanonicalRequest& request, std::string_view amz_date,
                      std::string_view region, std::string_view service, std::string_view secret);

// Adds X-Nimbra-Date, X-Nimbra-Content-Sha256, X-Nimbra-Security-Token and Authorization to
// `headers` (lower-case names). `host` and, when present, `content-type` are signed too.
void sign_request(std::map<std::string, std::string>& headers, const std::string& method,
                  const std::string& path, const QueryPairs& query, const std::string& payload_hash,
                  const Credentials& credentials, const std::string& region,
                  const std::string& service, std::chrono::system_clock::time_point now);

// The query (including X-Nimbra-Signature) of a presigned GET of `path` on `host`.
QueryPairs presign_query(const std::string& host, const std::string& path,
                         const Credentials& credentials, const std::string& region,
                         const std::string& service, long long expires_in,
                         std::chrono::system_clock::time_point now);

// The parts of an Authorization header.
struct AuthorizationHeader {
  std::string access_key_id;
  std::string date;  // YYYYMMDD
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;
  std::string signature;
};
std::optional<AuthorizationHeader> parse_authorization(std::string_view header);

}  // namespace vireo
