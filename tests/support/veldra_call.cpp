/*
 * Sends one request to a Veldra REST API on a local Nimbra server and returns its status with the
 * body parsed as JSON. A caller with a token goes straight to the dated stage with a bearer
 * header. Otherwise the request goes through the /gatekeep stage and is signed with the caller's
 * keys over the headers, the decoded path, the decoded query pairs and the body's SHA-256.
 */
#include "support/veldra_call.hpp"

#include <chrono>

namespace veldra::testing {

ServiceAnswer call_veldra(const NimbraLocal& server, const vireo::ClientConfig& config,
                          const std::string& api, const ServiceCaller& caller,
                          const std::string& method, const std::string& path,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  const bool bearer = !caller.token.empty();
  // For example, api "x" and path "/libraries?a=b%20c" with no token give
  // "/invoke/x/2025-04-18/gatekeep/libraries?a=b%20c".
  const std::string full = "/invoke/" + api + "/2025-04-18" + (bearer ? "" : "/gatekeep") + path;
  vireo::HttpRequest request{.method = method, .url = server.endpoint() + full, .body = body};
  for (const auto& [name, value] : headers) request.headers[name] = value;
  request.headers["content-type"] = "application/json";
  if (bearer) {
    request.headers["authorization"] = "Bearer " + caller.token;
  } else {
    // Signed as the pairs the wire-form query decodes to.
    const auto at = full.find('?');
    vireo::QueryPairs query;
    std::string rest = at == std::string::npos ? "" : full.substr(at + 1);
    // Each &-separated piece becomes a decoded name/value pair, and a piece without = gets an
    // empty value. So "flag&a=b%20c" yields (flag, "") and (a, "b c").
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      query.emplace_back(vireo::uri_decode(pair.substr(0, eq)),
                         eq == std::string::npos ? "" : vireo::uri_decode(pair.substr(eq + 1)));
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    // The host header is added before signing, so sign_request sees it among the headers.
    request.headers["host"] = "127.0.0.1:" + std::to_string(server.port());
    // When there is no ?, at is npos and substr(0, npos) keeps the whole path.
    vireo::sign_request(request.headers, method, vireo::uri_decode(full.substr(0, at)), query,
                        vireo::sha256_hex(body), caller.keys, "nimbra-west-1", "invoke",
                        std::chrono::system_clock::now());
  }
  auto response = vireo::perform(request, config);
  // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
  // throwing.
  return {response.status, nlohmann::json::parse(response.body, nullptr, false)};
}

}  // namespace veldra::testing
