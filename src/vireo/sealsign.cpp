/*
 * Implements a request-signing scheme: percent-encoding, hashing and timestamp helpers feed
 * CanonicalRequest::text(), whose SHA-256 becomes the last line of a four-line string to sign.
 * That string is HMAC'd with a key chained from secret, day, region and service and cached per
 * process. sign_request() puts the result into an authorization header, and presign_query() puts
 * it into query parameters. parse_authorization() splits such a header back into its parts.
 */
#include "vireo/sealsign.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vireo {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Drops leading and trailing spaces and tabs and folds each inner run to one space: "  a \t b  "
// becomes "a b", because a blank is only emitted before a later non-blank once output exists.
std::string trim_and_fold(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string credential_scope(std::string_view date, std::string_view region,
                             std::string_view service) {
  return fmt::format("{}/{}/{}/sealsign4_request", date, region, service);
}

std::string string_to_sign(const CanonicalRequest& request, std::string_view amz_date,
                           std::string_view region, std::string_view service) {
  return fmt::format("{}\n{}\n{}\n{}", SEALSIGN_ALGORITHM, amz_date,
                     credential_scope(amz_date.substr(0, 8), region, service),
                     sha256_hex(request.text()));
}

}  // namespace

// Builds the output one byte at a time: unreserved bytes are copied, and every other byte
// (including '/' and space) becomes '%' plus its hex in upper case, so "a b" gives "a%20b".
std::string uri_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += veldra::ascii_upper(to_hex(std::string_view(reinterpret_cast<const char*>(&c), 1)));
    }
  }
  return out;
}

// Empty segments survive, so "/x/" gives "/x/" and "a b/c" gives "a%20b/c"; the final segment
// after the last slash is always encoded, even when empty.
std::string uri_encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += uri_encode(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it to decode; otherwise, as in "%4" or "%zz", it is copied
    // unchanged. '+' is never turned into a space.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // `length` is set by HMAC to the digest size, so the returned string holds 32 raw bytes for
  // SHA-256, not hex.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length check returns early, so only the contents, not the sizes, are compared in constant
  // time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string format_amz_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view text) {
  // Rejects anything not exactly 16 characters with 'T' at index 8 and 'Z' at index 15 before
  // strptime runs; timegm then reads the fields as UTC rather than local time.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  std::tm utc{};
  std::string copy(text);
  if (!strptime(copy.c_str(), "%Y%m%dT%H%M%SZ", &utc)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::string canonical_query(const QueryPairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  // Keys and values are encoded before sorting, so pairs are ordered by their encoded bytes and
  // repeated keys stay, ordered by value: {("b","2"),("a b","1")} gives "a%20b=1&b=2". An empty
  // query gives "".
  for (const auto& [key, value] : query) encoded.emplace_back(uri_encode(key), uri_encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

// Lines in order are method, encoded path, canonical query, one "name:value" per signed header, a
// blank line, the names joined by ';', and the payload hash. Headers follow signed_headers as
// given, so the caller must already have sorted them. A signed name absent from `headers` yields
// "name:".
std::string CanonicalRequest::text() const {
  std::string out = method + "\n" + uri_encode_path(path) + "\n" + canonical_query(query) + "\n";
  for (const auto& name : signed_headers) {
    auto it = headers.find(name);
    out += name + ":" + (it == headers.end() ? std::string() : trim_and_fold(it->second)) + "\n";
  }
  out += "\n";
  for (std::size_t i = 0; i < signed_headers.size(); ++i) out += (i ? ";" : "") + signed_headers[i];
  out += "\n" + payload_hash;
  return out;
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  // Each HMAC's raw output keys the next: the prefixed secret signs the day, and that result signs
  // the region, then the service, then the fixed terminator.
  std::string k_date = hmac_sha256("SEALSIGN4" + std::string(secret), date);
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "sealsign4_request");
}

namespace {

// The key of a secret, day, region and service, derived once: four HMACs a request saved on
// every request of a transfer. A few entries suffice (one per credential set in use).
std::string cached_signing_key(std::string_view secret, std::string_view date,
                               std::string_view region, std::string_view service) {
  // The id includes the secret, so different credential sets never share an entry, and it includes
  // the day, so a new key is derived each day.
  static std::mutex mutex;
  static std::map<std::string, std::string> keys;
  std::string id = std::string(date) + '\n' + std::string(region) + '\n' + std::string(service) +
                   '\n' + std::string(secret);
  {
    std::lock_guard lock(mutex);
    if (auto it = keys.find(id); it != keys.end()) return it->second;
  }
  // Derived outside the lock so the four HMACs do not block other threads; two threads may both
  // derive the same key, and emplace keeps the first.
  std::string key = signing_key(secret, date, region, service);
  std::lock_guard lock(mutex);
  // Rather than evicting one entry, the whole map is cleared once 16 ids are held.
  if (keys.size() >= 16) keys.clear();
  keys.emplace(std::move(id), key);
  return key;
}

}  // namespace

std::string signature(const CanonicalRequest& request, std::string_view amz_date,
                      std::string_view region, std::string_view service, std::string_view secret) {
  // The first 8 characters of the timestamp are its YYYYMMDD day, which must match the day in the
  // credential scope.
  std::string key = cached_signing_key(secret, amz_date.substr(0, 8), region, service);
  return to_hex(hmac_sha256(key, string_to_sign(request, amz_date, region, service)));
}

void sign_request(std::map<std::string, std::string>& headers, const std::string& method,
                  const std::string& path, const QueryPairs& query, const std::string& payload_hash,
                  const Credentials& credentials, const std::string& region,
                  const std::string& service, std::chrono::system_clock::time_point now) {
  const std::string amz_date = format_amz_date(now);
  // These headers are set before `request` copies `headers`, so they are part of what is signed.
  headers["x-nimbra-date"] = amz_date;
  headers["x-nimbra-content-sha256"] = payload_hash;
  if (!credentials.session_token.empty())
    headers["x-nimbra-security-token"] = credentials.session_token;
  // The copy is taken before authorization is added, so the authorization header is never itself
  // signed.
  CanonicalRequest request{method, path, query, headers, {}, payload_hash};
  for (const char* name : {"content-type", "host", "x-nimbra-content-sha256", "x-nimbra-date",
                           "x-nimbra-security-token"})
    if (headers.count(name)) request.signed_headers.push_back(name);
  // Every other x-nimbra-* header (metadata, copy source) is signed too: servers refuse unsigned
  // ones.
  for (const auto& [name, value] : headers)
    if (name.starts_with("x-nimbra-") &&
        std::find(request.signed_headers.begin(), request.signed_headers.end(), name) ==
            request.signed_headers.end())
      request.signed_headers.push_back(name);
  // Sorted because text() writes headers in list order and the signed list must match it; the find
  // above keeps names from the fixed list from appearing twice.
  std::sort(request.signed_headers.begin(), request.signed_headers.end());
  std::string signed_list;
  for (const auto& name : request.signed_headers)
    signed_list += (signed_list.empty() ? "" : ";") + name;
  headers["authorization"] = fmt::format(
      "{} Credential={}/{}, SignedHeaders={}, Signature={}", SEALSIGN_ALGORITHM,
      credentials.access_key_id, credential_scope(amz_date.substr(0, 8), region, service),
      signed_list, signature(request, amz_date, region, service, credentials.secret_access_key));
}

QueryPairs presign_query(const std::string& host, const std::string& path,
                         const Credentials& credentials, const std::string& region,
                         const std::string& service, long long expires_in,
                         std::chrono::system_clock::time_point now) {
  // Accepts 1 to MAX_PRESIGN_SECONDS (604800) seconds; zero, negative or longer values throw
  // before any signing.
  if (expires_in <= 0 || expires_in > MAX_PRESIGN_SECONDS)
    throw std::invalid_argument(
        fmt::format("ExpiresIn must be between 1 and {} seconds", MAX_PRESIGN_SECONDS));
  const std::string amz_date = format_amz_date(now);
  QueryPairs query = {
      {"X-Nimbra-Algorithm", std::string(SEALSIGN_ALGORITHM)},
      {"X-Nimbra-Credential",
       credentials.access_key_id + "/" + credential_scope(amz_date.substr(0, 8), region, service)},
      {"X-Nimbra-Date", amz_date},
      {"X-Nimbra-Expires", std::to_string(expires_in)},
      {"X-Nimbra-SignedHeaders", "host"},
  };
  if (!credentials.session_token.empty())
    query.emplace_back("X-Nimbra-Security-Token", credentials.session_token);
  // Signs GET with only `host` and an unsigned payload, over the query as it stands, so
  // X-Nimbra-Signature is appended after the signature is computed. canonical_query sorts, so the
  // pairs' order here does not matter.
  CanonicalRequest request{
      "GET", path, query, {{"host", host}}, {"host"}, std::string(UNSIGNED_PAYLOAD)};
  query.emplace_back("X-Nimbra-Signature",
                     signature(request, amz_date, region, service, credentials.secret_access_key));
  return query;
}

std::optional<AuthorizationHeader> parse_authorization(std::string_view header) {
  const std::string prefix = std::string(SEALSIGN_ALGORITHM) + " ";
  if (!header.starts_with(prefix)) return std::nullopt;
  header.remove_prefix(prefix.size());
  AuthorizationHeader out;
  std::string credential, signed_headers;
  // Each comma-separated part needs a '='; an empty part (as in ",,") or one without '=' rejects
  // the header. Unknown names are skipped and a repeated name keeps its last value.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = part.substr(0, eq);
    auto value = std::string(part.substr(eq + 1));
    if (name == "Credential")
      credential = value;
    else if (name == "SignedHeaders")
      signed_headers = value;
    else if (name == "Signature")
      out.signature = value;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  std::vector<std::string> scope;
  std::size_t start = 0;
  while (true) {
    auto slash = credential.find('/', start);
    scope.push_back(
        credential.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The credential must split into exactly five slash parts ending in the terminator, as in
  // "k/YYYYMMDD/r/s/sealsign4_request"; an access key containing '/' adds a part and is rejected.
  if (scope.size() != 5 || scope[4] != "sealsign4_request" || out.signature.empty() ||
      signed_headers.empty())
    return std::nullopt;
  out.access_key_id = scope[0];
  out.date = scope[1];
  out.region = scope[2];
  out.service = scope[3];
  start = 0;
  // Split on ';' as written; the names are not checked for case or order.
  while (true) {
    auto semi = signed_headers.find(';', start);
    out.signed_headers.push_back(
        signed_headers.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace vireo
