#include "nimbra_local/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/logging.hpp"
#include "nimbra_local/cask_params.hpp"
#include "nimbra_local/http_server.hpp"
#include "vireo/sealsign.hpp"

namespace nimbra_local {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto MAX_CLOCK_SKEW = std::chrono::minutes(15);
constexpr std::size_t MAX_JSON_BODY = 16 << 20;

struct ServiceError {
  int status;
  std::string code;
  std::string message;
};

std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out;
  while (out.size() < bytes * 2) out += fmt::format("{:016x}", random());
  return out.substr(0, bytes * 2);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void send_error(httplib::Response& response, const ServiceError& error,
                const std::string& request_id) {
  response.status = error.status;
  response.set_content(
      json{{"Code", error.code}, {"Message", error.message}, {"RequestId", request_id}}.dump(),
      "application/json");
}

void send_json(httplib::Response& response, const json& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool is_loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address == "::ffff:127.0.0.1";
}

std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string header_lower(const httplib::Request& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (lowered(key) == name) return value;
  return "";
}

vireo::QueryPairs query_pairs(const httplib::Request& request, bool drop_signature) {
  vireo::QueryPairs pairs;
  for (const auto& [key, value] : request.params)
    if (!(drop_signature && key == "X-Nimbra-Signature")) pairs.emplace_back(key, value);
  return pairs;
}

// Whether `scope` lets `action` ("read"/"write") reach `key` (or, for listings, `prefix`).
bool scope_allows(const std::optional<json>& scope, const std::string& bucket,
                  const std::string& key, const std::string& action) {
  if (!scope) return true;
  if (scope->value("bucket", "") != bucket) return false;
  auto actions = scope->value("actions", json::array());
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) return false;
  for (const auto& prefix : scope->value("prefixes", json::array()))
    if (prefix.is_string() && key.starts_with(prefix.get<std::string>())) return true;
  for (const auto& allowed : scope->value("keys", json::array()))
    if (allowed.is_string() && key == allowed.get<std::string>()) return true;
  return false;
}

// Whether a Cask request carries an object or part body (streamed to disk, no size limit).
bool is_object_body(const httplib::Request& request) {
  return request.method == "PUT" && request.path.starts_with("/cask/") &&
         !request.has_header("X-Nimbra-Copy-Source");
}

// Refuses, before a byte of it is read, a body on a route that takes none and a body over the
// JSON limit on a route that takes JSON.
void check_body_allowed(const httplib::Request& request) {
  const bool chunked = request.has_header("Transfer-Encoding");
  const std::string declared = request.get_header_value("Content-Length");
  std::optional<long long> length = declared.empty() ? 0 : parse_integer(declared);
  if (!length || *length < 0)
    throw ServiceError{400, "InvalidArgument", "The Content-Length is not a number"};
  if (request.method == "GET" || request.method == "HEAD" || request.method == "DELETE") {
    if (chunked || *length > 0)
      throw ServiceError{413, "EntityTooLarge", "This request takes no body"};
  } else if (!is_object_body(request) && static_cast<std::size_t>(*length) > MAX_JSON_BODY) {
    throw ServiceError{413, "EntityTooLarge", "The request body exceeds the maximum allowed size"};
  }
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  state_dir_ = open_state_directory(options_.data_dir);
  db_ = std::make_unique<Database>((state_dir_ / "nimbra.db").string(),
                                   options_.durability != Durability::NONE);
  store_ = std::make_unique<ObjectStore>(state_dir_, *db_, options_.durability);
  bootstrap();
  http_ = std::make_unique<HttpServer>(
      HttpLimits{}, [](const httplib::Request&, httplib::Response& response,
                       const std::string& code, const std::string& message) {
        const std::string request_id = random_hex(16);
        response.set_header("x-nimbra-request-id", request_id);
        send_error(response, {response.status, code, message}, request_id);
      });
  // Object bodies have no limit; the other routes' bodies are refused before they are read.
  http_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  http_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const std::string request_id = random_hex(16);
    try {
      check_body_allowed(request);
    } catch (const ServiceError& error) {
      response.set_header("x-nimbra-request-id", request_id);
      response.set_header("Connection", "close");
      send_error(response, error, request_id);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, nullptr);
  };
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    handle(request, response, &reader);
  };
  http_->Get(".*", plain);
  http_->Delete(".*", plain);
  http_->Put(".*", with_body);
  http_->Post(".*", with_body);
}

Server::~Server() = default;

void Server::bootstrap() {
  db_->exec(
      "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE IF NOT EXISTS access_keys(access_key_id TEXT PRIMARY KEY, secret TEXT, "
      "session_token TEXT,"
      " expiration REAL, name TEXT, user_id TEXT, admin INTEGER, scope TEXT);"
      "CREATE TABLE IF NOT EXISTS rest_apis(id TEXT PRIMARY KEY, name TEXT, description TEXT);"
      "CREATE TABLE IF NOT EXISTS portal_tokens(token TEXT PRIMARY KEY, user_id TEXT, name TEXT, "
      "expiration REAL);"
      "CREATE TABLE IF NOT EXISTS libraries(library_id TEXT PRIMARY KEY, name TEXT, created REAL);"
      "CREATE TABLE IF NOT EXISTS projects(project_id TEXT PRIMARY KEY, library_id TEXT, body "
      "TEXT);"
      "CREATE TABLE IF NOT EXISTS telemetry(id INTEGER PRIMARY KEY AUTOINCREMENT, received REAL, "
      "body TEXT);"
      "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER, "
      "principal TEXT,"
      " method TEXT, path TEXT, status INTEGER, correlation_id TEXT);");
  auto setting = [&](const std::string& name) -> std::optional<std::string> {
    auto rows = db_->query("SELECT value FROM settings WHERE name=?", {name});
    if (rows.empty()) return std::nullopt;
    return Database::text(rows[0][0]);
  };
  if (!setting("account")) {
    db_->transaction([&] {
      std::string account = std::to_string(
          100000000000ULL + std::mt19937_64{std::random_device{}()}() % 899999999999ULL);
      admin_ = {"NKIA" + upper(random_hex(8)), random_hex(20), account, "nimbra-local-" + account};
      db_->query("INSERT INTO settings VALUES('account', ?)", {admin_.account});
      db_->query("INSERT INTO settings VALUES('bucket', ?)", {admin_.bucket});
      db_->query("INSERT INTO settings VALUES('library', ?)", {"library-" + random_hex(16)});
      db_->query("INSERT INTO access_keys VALUES(?, ?, '', NULL, 'admin', ?, 1, NULL)",
                 {admin_.access_key_id, admin_.secret_access_key, "user-" + random_hex(8)});
      store_->create_bucket(admin_.bucket);
    });
    // The administrator's key: readable by the owner only, written once.
    write_new_private_file(options_.data_dir / "admin-credentials.json",
                           json{{"accessKeyId", admin_.access_key_id},
                                {"secretAccessKey", admin_.secret_access_key},
                                {"account", admin_.account},
                                {"bucket", admin_.bucket}}
                                   .dump(2) +
                               "\n");
  } else {
    auto rows = db_->query("SELECT access_key_id, secret FROM access_keys WHERE admin=1 LIMIT 1");

    admin_ = {Database::text(rows[0][0]), Database::text(rows[0][1]), *setting("account"),
              *setting("bucket")};
  }
  // The Veldra Management service: one API registered with Portway, one library.
  if (!setting("api_id")) {
    std::string id = random_hex(5);
    db_->query("INSERT INTO settings VALUES('api_id', ?)", {id});
    db_->query(
        "INSERT INTO rest_apis VALUES(?, 'veldra-management', 'Veldra Management on Nimbra API')",
        {id});
  }
  api_id_ = *setting("api_id");
  library_id_ = *setting("library");
  db_->query(
      "INSERT OR IGNORE INTO libraries VALUES(?, 'Default library', ?)",
      {library_id_,
       std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()});
}

int Server::bind() {
  port_ = options_.port == 0
              ? http_->bind_to_any_port(options_.host)
              : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0)
    throw std::runtime_error(fmt::format("Cannot listen on {}:{}", options_.host, options_.port));
  http_->raise_backlog();
  return port_;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

json Server::issue_credentials(const Principal& principal, const std::optional<json>& scope,
                               long long lifetime_seconds) {
  std::string key = "NKTA" + upper(random_hex(8)), secret = random_hex(20), token = random_hex(48);
  double expiration =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      static_cast<double>(lifetime_seconds);
  db_->query("INSERT INTO access_keys VALUES(?, ?, ?, ?, ?, ?, 0, ?)",
             {key, secret, token, expiration, principal.name, principal.user_id,
              scope ? SqlValue(scope->dump()) : SqlValue(nullptr)});
  std::time_t t = static_cast<std::time_t>(expiration);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return {{"accessKeyId", key},
          {"secretAccessKey", secret},
          {"sessionToken", token},
          {"expiration", stamp}};
}

std::optional<Server::Fault> Server::take_fault(const std::string& service,
                                                const std::string& method) {
  std::lock_guard lock(faults_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->service != service || (!it->method.empty() && it->method != method)) continue;
    Fault fault = *it;
    if (--it->count <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

Principal Server::authenticate(const httplib::Request& request, const std::string& service,
                               const std::string& payload_hash, bool streamed_body) {
  const auto now = std::chrono::system_clock::now();
  const bool presigned = request.has_param("X-Nimbra-Signature");
  std::string access_key, signature, amz_date, token;
  vireo::CanonicalRequest canonical{
      request.method, request.path, query_pairs(request, presigned), {}, {}, ""};
  std::string scope_region, scope_service, scope_date;
  for (const auto& [key, value] : request.headers) canonical.headers[lowered(key)] = value;
  if (presigned) {
    if (request.method != "GET")
      throw ServiceError{403, "AccessDenied", "Presigned URLs only read"};
    auto credential = request.get_param_value("X-Nimbra-Credential");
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
    canonical.payload_hash = std::string(vireo::UNSIGNED_PAYLOAD);
    auto signed_at = vireo::parse_amz_date(amz_date);
    long long expires = 0;
    try {
      expires = std::stoll(request.get_param_value("X-Nimbra-Expires"));
    } catch (const std::exception&) {
      throw ServiceError{403, "AccessDenied", "Malformed presigned URL"};
    }
    if (!signed_at || expires <= 0 || expires > vireo::MAX_PRESIGN_SECONDS)
      throw ServiceError{403, "AccessDenied", "Malformed presigned URL"};
    if (now > *signed_at + std::chrono::seconds(expires))
      throw ServiceError{403, "AccessDenied", "Request has expired"};
  } else {
    auto parsed = vireo::parse_authorization(header_lower(request, "authorization"));
    if (!parsed)
      throw ServiceError{403, "AccessDenied", "Missing or malformed Authorization header"};
    access_key = parsed->access_key_id;
    signature = parsed->signature;
    scope_region = parsed->region;
    scope_service = parsed->service;
    scope_date = parsed->date;
    canonical.signed_headers = parsed->signed_headers;
    amz_date = header_lower(request, "x-nimbra-date");
    token = header_lower(request, "x-nimbra-security-token");
    auto signed_at = vireo::parse_amz_date(amz_date);
    if (!signed_at) throw ServiceError{403, "AccessDenied", "Missing or malformed X-Nimbra-Date"};
    if (now - *signed_at > MAX_CLOCK_SKEW || *signed_at - now > MAX_CLOCK_SKEW)
      throw ServiceError{
          403, "RequestTimeTooSkewed",
          "The difference between the request time and the current time is too large."};
    for (const char* required : {"host", "x-nimbra-date", "x-nimbra-content-sha256"})
      if (std::find(canonical.signed_headers.begin(), canonical.signed_headers.end(), required) ==
          canonical.signed_headers.end())
        throw ServiceError{403, "AccessDenied",
                           fmt::format("The header {} must be signed", required)};
    canonical.payload_hash = header_lower(request, "x-nimbra-content-sha256");
    if (canonical.payload_hash == vireo::UNSIGNED_PAYLOAD) {
      if (!streamed_body && !(request.method == "GET" || request.method == "HEAD"))
        throw ServiceError{403, "AccessDenied",
                           "UNSIGNED-PAYLOAD is accepted for object bodies only"};
    } else if (!streamed_body && canonical.payload_hash != payload_hash) {
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
    }
  }
  if (scope_service != service)
    throw ServiceError{403, "SignatureDoesNotMatch", "The credential scope names another service"};
  if (amz_date.substr(0, 8) != scope_date)
    throw ServiceError{403, "SignatureDoesNotMatch", "The credential scope date does not match"};

  auto rows = db_->query(
      "SELECT secret, session_token, expiration, name, user_id, admin, scope FROM access_keys"
      " WHERE access_key_id=?",
      {access_key});
  if (rows.empty())
    throw ServiceError{403, "InvalidAccessKeyId",
                       "The access key ID you provided does not exist in our records."};
  const auto& row = rows[0];
  std::string expected =
      vireo::signature(canonical, amz_date, scope_region, scope_service, Database::text(row[0]));
  if (!vireo::constant_time_equals(expected, signature))
    throw ServiceError{
        403, "SignatureDoesNotMatch",
        "The request signature we calculated does not match the signature you provided."};
  const std::string stored_token = Database::text(row[1]);
  if (!stored_token.empty() && !vireo::constant_time_equals(stored_token, token))
    throw ServiceError{403, "InvalidToken",
                       "The provided token is malformed or otherwise invalid."};
  if (!std::holds_alternative<std::nullptr_t>(row[2]) &&
      std::chrono::duration<double>(now.time_since_epoch()).count() >= Database::real(row[2]))
    throw ServiceError{403, "ExpiredToken", "The provided token has expired."};
  Principal principal{access_key, Database::text(row[3]), Database::text(row[4]),
                      Database::integer(row[5]) == 1, std::nullopt};
  if (!std::holds_alternative<std::nullptr_t>(row[6]))
    principal.scope = json::parse(Database::text(row[6]));
  return principal;
}

void Server::handle(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader* reader) {
  const std::string request_id = random_hex(16);
  response.set_header("x-nimbra-request-id", request_id);
  // Ranges are answered by the object handler with this service's own errors; the HTTP library
  // must not apply them a second time to an answer.
  const_cast<httplib::Request&>(request).ranges.clear();
  bool body_read = reader == nullptr;
  // An answer given before the body was read: read it off (up to a bound) so the connection
  // stays in step, or have the connection closed.
  auto settle_body = [&] {
    if (body_read) return;
    body_read = true;
    std::size_t seen = 0;
    bool drained = (*reader)(
        [&](const char*, std::size_t length) { return (seen += length) <= MAX_JSON_BODY; });
    if (!drained) response.set_header("Connection", "close");
  };
  try {
    auto parts = split_path(request.path);
    const std::string service = parts.empty() ? "" : parts[0];
    const std::string method = request.method;
    if (auto fault = take_fault(service, method)) {
      if (fault->latency_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->latency_ms));
      if (fault->status) throw ServiceError{fault->status, fault->code, "Injected fault"};
    }
    if (service == "cask") {
      handle_cask(request, response, reader, request_id, body_read);
      return;
    }

    std::string body;
    if (reader) {
      body_read = true;
      (*reader)([&](const char* data, std::size_t length) {
        if (body.size() + length > MAX_JSON_BODY) return false;
        body.append(data, length);
        return true;
      });
    }
    const std::string payload_hash = vireo::sha256_hex(body);
    if (service == "_control") {
      if (!is_loopback(request.remote_addr))
        throw ServiceError{403, "AccessDenied", "The control path is loopback-only"};
      Principal principal = authenticate(request, "control", payload_hash, false);
      if (!principal.admin)
        throw ServiceError{403, "AccessDenied", "The control path is for the administrator"};
      return handle_control(request, response, principal, body);
    }
    if (service == "invoke") return handle_veldra(request, response, parts, body);
    if (service == "warden" && parts.size() == 2 && parts[1] == "caller-identity" &&
        method == "GET") {
      Principal principal = authenticate(request, "warden", payload_hash, false);
      return send_json(
          response,
          {{"Account", admin_.account},
           {"Nrn", fmt::format("nrn:nimbra:gatekeep::{}:user/{}", admin_.account, principal.name)},
           {"UserId", principal.user_id}});
    }
    if (service == "kiln" && parts.size() == 6 && parts[1] == "farms" && parts[3] == "queues" &&
        parts[5] == "assume-role-for-user" && method == "POST") {
      Principal principal = authenticate(request, "kiln", payload_hash, false);
      if (parts[2].empty() || parts[4].empty())
        throw ServiceError{404, "ResourceNotFoundException", "No such farm or queue"};
      json scope = {{"bucket", admin_.bucket}, {"prefixes", {""}}, {"actions", {"read", "write"}}};
      return send_json(
          response, {{"credentials", issue_credentials(principal, scope, credential_lifetime_)}});
    }
    if (service == "portway" && parts.size() == 2 && parts[1] == "restapis" && method == "GET") {
      authenticate(request, "portway", payload_hash, false);
      const long long limit =
          request.has_param("limit")
              ? integer_parameter("limit", request.get_param_value("limit"), 1, 500)
              : 25;
      const long long position =
          request.has_param("position")
              ? integer_parameter("position", request.get_param_value("position"), 0,
                                  1'000'000'000'000)
              : 0;
      auto rows =
          db_->query("SELECT id, name, description FROM rest_apis ORDER BY id LIMIT ? OFFSET ?",
                     {limit + 1, position});
      json items = json::array();
      for (std::size_t i = 0; i < rows.size() && static_cast<long long>(i) < limit; ++i)
        items.push_back({{"id", Database::text(rows[i][0])},
                         {"name", Database::text(rows[i][1])},
                         {"description", Database::text(rows[i][2])}});
      json answer = {{"items", items}};
      if (static_cast<long long>(rows.size()) > limit)
        answer["position"] = std::to_string(position + limit);
      return send_json(response, answer);
    }
    throw ServiceError{404, "NotFound", fmt::format("No route for {} {}", method, request.path)};
  } catch (const ServiceError& error) {
    settle_body();
    send_error(response, error, request_id);
  } catch (const CaskError& error) {
    settle_body();
    send_error(response, {error.status, error.code, error.what()}, request_id);
  } catch (const std::exception& error) {
    settle_body();
    veldra::logging::logger()->error("Request {} {} failed: {}", request.method, request.path,
                                     error.what());
    send_error(response,
               {500, "InternalError", "We encountered an internal error. Please try again."},
               request_id);
  }
}

void Server::handle_cask(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader* reader, const std::string& request_id,
                         bool& body_read) {
  (void)request_id;
  auto parts = split_path(request.path);
  if (parts.size() < 2 || parts[1].empty())
    throw ServiceError{400, "InvalidRequest", "A bucket is required"};
  const std::string bucket = parts[1];
  std::string key;
  for (std::size_t i = 2; i < parts.size(); ++i) key += (i > 2 ? "/" : "") + parts[i];
  const std::string& method = request.method;
  const bool streamed = reader && method == "PUT" && !request.has_header("x-nimbra-copy-source") &&
                        !request.has_header("X-Nimbra-Copy-Source");

  // The signature is checked before any body is read; a JSON body is then held to the hash it
  // was signed with.
  Principal principal = authenticate(request, "cask", "", true);
  const std::string claimed_hash = header_lower(request, "x-nimbra-content-sha256");
  std::string body;
  if (reader && !streamed) {
    body_read = true;
    bool whole = (*reader)([&](const char* data, std::size_t length) {
      if (body.size() + length > MAX_JSON_BODY) return false;
      body.append(data, length);
      return true;
    });
    if (!whole)
      throw ServiceError{413, "EntityTooLarge",
                         "The request body exceeds the maximum allowed size"};
  }
  if (!streamed && method != "GET" && method != "HEAD") {
    if (claimed_hash == vireo::UNSIGNED_PAYLOAD)
      throw ServiceError{403, "AccessDenied",
                         "UNSIGNED-PAYLOAD is accepted for object bodies only"};
    if (!request.has_param("X-Nimbra-Signature") && claimed_hash != vireo::sha256_hex(body))
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
  }
  auto require = [&](const std::string& target, const std::string& action) {
    if (!scope_allows(principal.scope, bucket, target, action))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
  };

  if (key.empty()) {
    if (method != "GET" || request.get_param_value("list-type") != "2")
      throw ServiceError{400, "InvalidRequest", "Unsupported bucket operation"};
    const std::string prefix = request.get_param_value("prefix");
    if (!scope_allows(principal.scope, bucket, prefix, "read") &&
        !scope_allows(principal.scope, bucket, prefix, "write"))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
    const int max_keys = request.has_param("max-keys")
                             ? static_cast<int>(integer_parameter(
                                   "max-keys", request.get_param_value("max-keys"), 1, 1000))
                             : 1000;
    const std::string start_after =
        decode_continuation_token(request.get_param_value("continuation-token"));
    auto objects = store_->list(bucket, prefix, start_after, max_keys + 1);
    bool truncated = static_cast<int>(objects.size()) > max_keys;
    if (truncated) objects.resize(static_cast<std::size_t>(max_keys));
    json contents = json::array();
    for (const auto& object : objects)
      contents.push_back({{"Key", object.key},
                          {"Size", object.size},
                          {"ETag", object.etag},
                          {"LastModified", object.last_modified}});
    json answer = {
        {"Contents", contents}, {"KeyCount", objects.size()}, {"IsTruncated", truncated}};
    if (truncated) answer["NextContinuationToken"] = vireo::to_hex(objects.back().key);
    return send_json(response, answer);
  }

  const bool if_none_match = request.get_header_value("If-None-Match") == "*";
  const std::string copy_source = header_lower(request, "x-nimbra-copy-source");
  auto parse_source = [&]() {
    // Clients percent-encode this header; the HTTP library hands it over decoded.
    const std::string& source = copy_source;
    if (!source.starts_with("/")) throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
    auto slash = source.find('/', 1);
    if (slash == std::string::npos)
      throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
    std::pair<std::string, std::string> parsed{source.substr(1, slash - 1),
                                               source.substr(slash + 1)};
    if (!scope_allows(principal.scope, parsed.first, parsed.second, "read"))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
    return parsed;
  };

  if (method == "PUT" && request.has_param("uploadId")) {
    require(key, "write");
    const int part_number = part_number_parameter(request.get_param_value("partNumber"));
    if (!copy_source.empty()) {
      auto [source_bucket, source_key] = parse_source();
      std::string range = header_lower(request, "x-nimbra-copy-source-range");
      auto source = store_->head(source_bucket, source_key);
      if (!source) throw ServiceError{404, "NoSuchKey", "The specified key does not exist."};
      // A copy range names existing bytes exactly: nothing is clamped.
      auto [first, last] = parse_copy_range(range, source->size);
      auto etag = store_->copy_part(request.get_param_value("uploadId"), bucket, key, part_number,
                                    source_bucket, source_key, first, last);
      return send_json(response, {{"CopyPartResult", {{"ETag", etag}}}});
    }
  } else if (method == "PUT" && !copy_source.empty()) {
    require(key, "write");
    auto [source_bucket, source_key] = parse_source();
    return send_json(
        response,
        {{"CopyObjectResult", {{"ETag", store_->copy(source_bucket, source_key, bucket, key)}}}});
  }

  if (method == "PUT") {
    require(key, "write");
    if (!store_->bucket_exists(bucket))
      throw ServiceError{404, "NoSuchBucket", "The specified bucket does not exist"};
    // Everything but the body is checked before the body is read, so a refusal stores nothing.
    if (!is_valid_utf8(key))
      throw ServiceError{400, "InvalidArgument", "Object keys are UTF-8 text"};
    const std::optional<int> part_number =
        request.has_param("uploadId")
            ? std::optional(part_number_parameter(request.get_param_value("partNumber")))
            : std::nullopt;
    std::map<std::string, std::string> metadata;
    for (const auto& [name, value] : request.headers) {
      const std::string header = lowered(name);
      if (!header.starts_with("x-nimbra-meta-")) continue;
      if (!is_valid_utf8(header) || !is_valid_utf8(value))
        throw ServiceError{400, "InvalidArgument",
                           "Metadata values are UTF-8 text, percent-encoded on the wire"};
      metadata[header.substr(14)] = value;
    }
    IncomingBody incoming(*store_);
    const std::string claimed = header_lower(request, "x-nimbra-content-sha256");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(nullptr, EVP_MD_CTX_free);
    if (claimed != vireo::UNSIGNED_PAYLOAD) {
      sha.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    }
    body_read = true;
    bool complete = (*reader)([&](const char* data, std::size_t length) {
      if (sha) EVP_DigestUpdate(sha.get(), data, length);
      return incoming.write(data, length);
    });
    // A client that went away mid-body leaves nothing: the temporary file goes with `incoming`.
    if (!complete)
      throw ServiceError{400, "IncompleteBody", "The request body was not received in full"};
    if (request.has_header("Content-Length") &&
        parse_integer(request.get_header_value("Content-Length")) !=
            static_cast<long long>(incoming.size()))
      throw ServiceError{400, "IncompleteBody", "The request body was not received in full"};
    if (sha) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(sha.get(), digest, &length);
      if (vireo::to_hex(std::string_view(reinterpret_cast<char*>(digest), length)) != claimed)
        throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                           "The provided content hash does not match the body"};
    }
    const std::string etag = part_number
                                 ? store_->put_part(request.get_param_value("uploadId"), bucket,
                                                    key, *part_number, incoming)
                                 : store_->commit(bucket, key, incoming, if_none_match, metadata);
    response.set_header("ETag", etag);
    response.status = 200;
    return;
  }
  if (method == "POST" && request.has_param("uploads")) {
    require(key, "write");
    return send_json(
        response,
        {{"Bucket", bucket}, {"Key", key}, {"UploadId", store_->create_upload(bucket, key)}});
  }
  if (method == "POST" && request.has_param("uploadId")) {
    require(key, "write");
    json document;
    try {
      document = json::parse(body);
    } catch (const json::exception&) {
      throw ServiceError{400, "MalformedXML", "The parts list is not valid JSON"};
    }
    if (!document.is_object() || !document.contains("Parts") || !document["Parts"].is_array())
      throw ServiceError{400, "MalformedXML", "The body must be an object with a Parts list"};
    std::vector<std::pair<int, std::string>> list;
    for (const auto& part : document["Parts"]) {
      if (!part.is_object() || !part.contains("PartNumber") ||
          !part["PartNumber"].is_number_integer() || part["PartNumber"].get<long long>() < 1 ||
          part["PartNumber"].get<long long>() > 10000 || !part.contains("ETag") ||
          !part["ETag"].is_string())
        throw ServiceError{400, "InvalidPart", "Each part needs a PartNumber and an ETag"};
      list.emplace_back(part["PartNumber"].get<int>(), part["ETag"].get<std::string>());
    }
    auto etag = store_->complete_upload(request.get_param_value("uploadId"), bucket, key, list,
                                        if_none_match);
    return send_json(response, {{"Bucket", bucket}, {"Key", key}, {"ETag", etag}});
  }
  if (method == "DELETE" && request.has_param("uploadId")) {
    require(key, "write");
    store_->abort_upload(request.get_param_value("uploadId"), bucket, key);
    response.status = 204;
    return;
  }
  if (method == "GET" || method == "HEAD") {
    require(key, "read");
    auto [object, reader] = store_->open(bucket, key);
    std::uint64_t first = 0, length = object.size;
    response.status = 200;
    std::string range = request.get_header_value("Range");
    if (!range.empty()) {
      auto [range_first, range_last] = parse_range(range, object.size);
      first = range_first;
      length = range_last - range_first + 1;
      response.status = 206;
      response.set_header("Content-Range",
                          fmt::format("bytes {}-{}/{}", first, first + length - 1, object.size));
    }
    response.set_header("ETag", object.etag);
    for (const auto& [name, value] : object.metadata)
      response.set_header("x-nimbra-meta-" + name, value);
    if (method == "HEAD") {
      response.set_header("Content-Length", std::to_string(length));
      return;
    }
    std::shared_ptr<ObjectReader> shared_reader = std::move(reader);
    response.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [shared_reader, first](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
          std::vector<char> buffer(std::min<std::size_t>(size, 1 << 20));
          long long n = shared_reader->read(buffer.data(), buffer.size(), first + offset);
          if (n <= 0) return false;
          return sink.write(buffer.data(), static_cast<std::size_t>(n));
        });
    return;
  }
  throw ServiceError{405, "MethodNotAllowed",
                     "The specified method is not allowed against this resource."};
}

namespace {

struct ApiError {
  int status;
  std::string message;
};

// The text a query value arrives as, for values that came in a JSON body instead.
std::string query_text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The hashes of `file_info`: {'file_hashes': ['h1', 'h2']} (the client's written form) or JSON.
// Only letters and digits make a hash, so nothing else can reach a key.
std::vector<std::string> parse_file_hashes(std::string text) {
  std::vector<std::string> hashes;
  if (text.empty()) return hashes;
  std::replace(text.begin(), text.end(), '\'', '"');
  json info;
  try {
    info = json::parse(text);
  } catch (const json::exception&) {
    throw ApiError{400, "file_info is not readable"};
  }
  for (const auto& hash : info.value("file_hashes", json::array())) {
    if (!hash.is_string() || hash.get<std::string>().empty() ||
        !std::all_of(hash.get_ref<const std::string&>().begin(),
                     hash.get_ref<const std::string&>().end(),
                     [](unsigned char c) { return std::isalnum(c); }))
      throw ApiError{400, "file_hashes must be alphanumeric"};
    hashes.push_back(hash);
  }
  return hashes;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The Veldra Management API: /invoke/<api>/2025-04-18[/gatekeep]/<resource path>. Signed callers
// come through /gatekeep; bearer callers without it.
void Server::handle_veldra(const httplib::Request& request, httplib::Response& response,
                           const std::vector<std::string>& parts, const std::string& body) {
  const std::string request_id = random_hex(16);
  response.set_header("x-kelmar-RequestId", request_id);
  auto fail = [&](int status, const std::string& message) {
    response.status = status;
    response.set_content(json{{"message", message}}.dump(), "application/json");
  };
  if (parts.size() < 3 || parts[1] != api_id_ || parts[2] != "2025-04-18")
    return fail(404, "No such API");
  std::size_t first = 3;
  Principal principal;
  if (parts.size() > 3 && parts[3] == "gatekeep") {
    first = 4;
    try {
      principal = authenticate(request, "invoke", vireo::sha256_hex(body), false);
    } catch (const ServiceError& error) {
      return fail(403, error.message);
    }
  } else {
    // Bearer callers: a token the portal obtained for one of its users.
    std::string authorization = header_lower(request, "authorization");
    const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    auto rows =
        token.empty()
            ? std::vector<SqlRow>{}
            : db_->query("SELECT user_id, name, expiration FROM portal_tokens WHERE token=?",
                         {token});
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (rows.empty() || Database::real(rows[0][2]) <= now) {
      db_->query(
          "INSERT INTO audit(at_ms, principal, method, path, status, correlation_id) VALUES(?, '', "
          "?, ?, 401, '')",
          {now_ms(), request.method, request.path});
      return fail(401, "The access token is missing, unknown or expired.");
    }
    principal =
        Principal{"", Database::text(rows[0][1]), Database::text(rows[0][0]), false, std::nullopt};
  }
  std::vector<std::string> path(parts.begin() + static_cast<long>(first), parts.end());
  json payload = json::object();
  if (!body.empty()) {
    try {
      payload = json::parse(body);
    } catch (const json::exception&) {
      return fail(400, "The request body is not valid JSON");
    }
  }
  const std::string& method = request.method;
  int status = 200;
  try {
    json answer;
    auto library_exists = [&](const std::string& id) {
      return !db_->query("SELECT 1 FROM libraries WHERE library_id=?", {id}).empty();
    };
    if (path.size() == 1 && path[0] == "telemetry" && method == "POST") {
      db_->query("INSERT INTO telemetry(received, body) VALUES(?, ?)",
                 {std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                      .count(),
                  body});
      answer = json::object();
    } else if (path.size() == 1 && path[0] == "libraries" && method == "GET") {
      answer = {{"libraries", json::array()}};
      for (const auto& row : db_->query("SELECT library_id, name FROM libraries ORDER BY created"))
        answer["libraries"].push_back(
            {{"libraryId", Database::text(row[0])}, {"name", Database::text(row[1])}});
    } else if (path.size() >= 2 && path[0] == "libraries") {
      if (!library_exists(path[1])) throw ApiError{404, "Library not found"};
      if (path.size() == 2 && method == "GET") {
        auto row =
            db_->query("SELECT library_id, name FROM libraries WHERE library_id=?", {path[1]})[0];
        answer = {{"libraryId", Database::text(row[0])}, {"name", Database::text(row[1])}};
      } else if (path.size() == 3 && path[2] == "projects" && method == "GET") {
        answer = {{"projects", json::array()}};
        for (const auto& row : db_->query(
                 "SELECT body FROM projects WHERE library_id=? ORDER BY project_id", {path[1]}))
          answer["projects"].push_back(json::parse(Database::text(row[0])));
      } else if (path.size() == 3 && path[2] == "projects" && method == "POST") {
        const std::string name = payload.value("projectName", "");
        if (name.empty()) throw ApiError{400, "projectName is required"};
        std::string id = "project-" + random_hex(16);
        json project = {{"projectId", id},
                        {"projectName", name},
                        {"description", payload.value("description", "")},
                        {"caskBucketName", admin_.bucket},
                        {"rootPrefix", "projects/" + id},
                        {"manifestPrefix", "projects/" + id + "/Manifests"},
                        {"createdBy", principal.user_id},
                        {"createdAt", now_ms() / 1000}};
        db_->query("INSERT INTO projects VALUES(?, ?, ?)", {id, path[1], project.dump()});
        answer = project;
      } else if ((path.size() == 5 || path.size() == 7) && path[2] == "projects" &&
                 path.back() == "credentials" && method == "GET") {
        auto rows = db_->query("SELECT body FROM projects WHERE library_id=? AND project_id=?",
                               {path[1], path[3]});
        if (rows.empty()) throw ApiError{404, "Project not found"};
        json project = json::parse(Database::text(rows[0][0]));
        // Query, or (from a Runlet URL) the JSON body.
        auto param = [&](const std::string& name) {
          if (request.has_param(name)) return request.get_param_value(name);
          return payload.contains(name) ? query_text_of(payload[name]) : std::string();
        };
        const std::string operation = param("operation"), location = param("location");
        if (param("request_type") != "user" || (operation != "read" && operation != "write") ||
            (location != "manifest" && location != "data" && location != "manifest_and_data"))
          throw ApiError{400, "request_type, operation and location are required"};
        const std::string root = project["rootPrefix"], manifests = project["manifestPrefix"];
        json scope = {{"bucket", project["caskBucketName"]},
                      {"prefixes", json::array()},
                      {"keys", json::array()},
                      {"actions", {operation}}};
        if (location != "data") scope["prefixes"].push_back(manifests + "/");
        if (location != "manifest") {
          std::vector<std::string> hashes = parse_file_hashes(param("file_info"));
          if (operation == "read" && !hashes.empty()) {
            for (const auto& hash : hashes)
              scope["keys"].push_back(root + "/Data/" + hash + ".xxh128");
          } else {
            scope["prefixes"].push_back(root + "/Data/");
          }
        }
        auto issued = issue_credentials(principal, scope, credential_lifetime_);
        answer = {{"AccessKeyId", issued["accessKeyId"]},
                  {"SecretAccessKey", issued["secretAccessKey"]},
                  {"SessionToken", issued["sessionToken"]},
                  {"Expiration", issued["expiration"]}};
      } else if (path.size() == 4 && path[2] == "projects") {
        auto rows = db_->query("SELECT body FROM projects WHERE library_id=? AND project_id=?",
                               {path[1], path[3]});
        if (rows.empty()) throw ApiError{404, "Project not found"};
        json project = json::parse(Database::text(rows[0][0]));
        if (method == "GET") {
          answer = project;
        } else if (method == "PUT") {
          for (const char* key : {"projectName", "description"})
            if (payload.contains(key) && payload[key].is_string()) project[key] = payload[key];
          db_->query("UPDATE projects SET body=? WHERE project_id=?", {project.dump(), path[3]});
          answer = project;
        } else if (method == "DELETE") {
          db_->query("DELETE FROM projects WHERE project_id=?", {path[3]});
          answer = json::object();
        } else {
          throw ApiError{405, "Method not allowed"};
        }
      } else {
        throw ApiError{404, "Resource not found"};
      }
    } else {
      throw ApiError{404, "Resource not found"};
    }
    response.status = 200;
    response.set_content(answer.dump(), "application/json");
  } catch (const ApiError& error) {
    status = error.status;
    fail(error.status, error.message);
  }
  db_->query(
      "INSERT INTO audit(at_ms, principal, method, path, status, correlation_id) VALUES(?, ?, ?, "
      "?, ?, ?)",
      {now_ms(), principal.name, method, request.path, static_cast<long long>(status),
       payload.is_object() ? payload.value("correlation_id", payload.value("correlationId", ""))
                           : ""});
}

void Server::handle_control(const httplib::Request& request, httplib::Response& response,
                            const Principal& principal, const std::string& body) {
  json document = body.empty() ? json::object() : json::parse(body);
  if (request.path == "/_control/faults" && request.method == "POST") {
    Fault fault{document.value("service", ""), document.value("method", ""),
                document.value("status", 503), document.value("code", "ServiceUnavailable"),
                document.value("count", 1),    document.value("latency_ms", 0)};
    std::lock_guard lock(faults_mutex_);
    faults_.push_back(fault);
    return send_json(response, {{"queued", faults_.size()}});
  }
  if (request.path == "/_control/faults" && request.method == "DELETE") {
    std::lock_guard lock(faults_mutex_);
    faults_.clear();
    return send_json(response, json::object());
  }
  if (request.path == "/_control/credentials" && request.method == "POST") {
    Principal holder = principal;
    holder.name = document.value("principal", principal.name);
    std::optional<json> scope;
    if (document.contains("scope") && !document["scope"].is_null()) scope = document["scope"];
    return send_json(response, issue_credentials(holder, scope,
                                                 document.value("lifetime_seconds",
                                                                credential_lifetime_.load())));
  }
  if (request.path == "/_control/telemetry" && request.method == "GET") {
    json events = json::array();
    for (const auto& row : db_->query("SELECT body FROM telemetry ORDER BY id"))
      events.push_back(json::parse(Database::text(row[0])));
    return send_json(response, {{"events", events}});
  }
  if (request.path == "/_control/audit" && request.method == "GET") {
    json rows = json::array();
    for (const auto& row :
         db_->query("SELECT method, path, status, correlation_id FROM audit ORDER BY id"))
      rows.push_back({{"method", Database::text(row[0])},
                      {"path", Database::text(row[1])},
                      {"status", Database::integer(row[2])},
                      {"correlationId", Database::text(row[3])}});
    return send_json(response, {{"audit", rows}});
  }
  // Desktop-portal users: a user id, temporary credentials and a bearer token for the service.
  auto mint_portal_token = [&](const std::string& user_id, const std::string& name,
                               long long lifetime) {
    std::string token = random_hex(32);
    double expiration =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
        static_cast<double>(lifetime);
    db_->query("INSERT INTO portal_tokens VALUES(?, ?, ?, ?)", {token, user_id, name, expiration});
    Principal user{"", name, user_id, false, std::nullopt};
    return json{{"userId", user_id},
                {"accessToken", token},
                {"credentials", issue_credentials(user, std::nullopt, lifetime)}};
  };
  if (request.path == "/_control/portal-users" && request.method == "POST") {
    return send_json(
        response,
        mint_portal_token("user-" + random_hex(8), document.value("name", "portal-user"),
                          document.value("lifetime_seconds", credential_lifetime_.load())));
  }
  if (request.path == "/_control/portal-tokens" && request.method == "POST") {
    const std::string user_id = document.value("userId", "");
    if (user_id.empty()) throw ServiceError{400, "InvalidRequest", "userId is required"};
    return send_json(response, mint_portal_token(user_id, document.value("name", "portal-user"),
                                                 document.value("lifetime_seconds",
                                                                credential_lifetime_.load())));
  }
  if (request.path == "/_control/portal-tokens/revoke" && request.method == "POST") {
    if (document.contains("accessToken"))
      db_->query("DELETE FROM portal_tokens WHERE token=?", {document.value("accessToken", "")});
    if (document.contains("userId"))
      db_->query("DELETE FROM portal_tokens WHERE user_id=?", {document.value("userId", "")});
    return send_json(response, json::object());
  }
  if (request.path == "/_control/libraries" && request.method == "POST") {
    std::string id = "library-" + random_hex(16);
    db_->query("INSERT INTO libraries VALUES(?, ?, ?)",
               {id, document.value("name", "Another library"),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count()});
    return send_json(response, {{"libraryId", id}});
  }
  if (request.path == "/_control/settings" && request.method == "POST") {
    if (document.contains("credential_lifetime_seconds"))
      credential_lifetime_ = document["credential_lifetime_seconds"].get<long long>();
    return send_json(response, {{"credential_lifetime_seconds", credential_lifetime_.load()}});
  }
  throw ServiceError{404, "NotFound", "No such control operation"};
}

}  // namespace nimbra_local
