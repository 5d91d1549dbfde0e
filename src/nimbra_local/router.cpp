#include "nimbra_local/router.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "nimbra_local/auth.hpp"
#include "nimbra_local/veldra/permissions.hpp"
#include "vireo/sealsign.hpp"

namespace nimbra_local {

using nlohmann::json;

namespace {

constexpr const char* VELDRA_STAGE = "2025-04-18";

struct FamilyInfo {
  Family family;
  const char* segment;  // the first path segment
  const char* service;  // the signing service
};

constexpr FamilyInfo FAMILIES[] = {
    {Family::CASK, "cask", "cask"},           {Family::WARDEN, "warden", "warden"},
    {Family::KILN, "kiln", "kiln"},           {Family::PORTWAY, "portway", "portway"},
    {Family::CONTROL, "_control", "control"}, {Family::VELDRA, "invoke", "invoke"},
};

const FamilyInfo* family_of(const std::string& segment) {
  for (const auto& info : FAMILIES)
    if (segment == info.segment) return &info;
  return nullptr;
}

// Whether `segments` fit `pattern`; fills `ids` with the named segments.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::map<std::string, std::string>& ids) {
  ids.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& want = pattern[i];
    const bool named = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (named && want[want.size() - 2] == '+') {
      if (i >= segments.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < segments.size(); ++j) rest += (j > i ? "/" : "") + segments[j];
      ids[want.substr(1, want.size() - 3)] = rest;
      return true;
    }
    if (i >= segments.size()) return false;
    if (named) {
      ids[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  return pattern.size() == segments.size();
}

struct Match {
  const Route* route = nullptr;
  bool path_known = false;  // some route has this path, under another method
  std::map<std::string, std::string> ids;
};

// Whether the request carries what the row's `when` names.
bool applies(const Route& route, const httplib::Request& request) {
  std::size_t start = 0;
  while (start < route.when.size()) {
    std::size_t end = route.when.find(' ', start);
    if (end == std::string::npos) end = route.when.size();
    const std::string term = route.when.substr(start, end - start);
    start = end + 1;
    if (term.empty()) continue;
    if (term.front() == '?') {
      if (!request.has_param(term.substr(1))) return false;
    } else if (std::none_of(request.headers.begin(), request.headers.end(),
                            [&](const auto& header) {
                              return ::veldra::ascii_iequals(header.first, term);
                            })) {
      return false;
    }
  }
  return true;
}

Match find_route(Family family, const httplib::Request& request,
                 const std::vector<std::string>& segments) {
  const std::string& method = request.method;
  // Patterns are split once; the table never changes after start-up.
  static const std::vector<std::vector<std::string>> patterns = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& route : route_table()) {
      auto split = split_path(route.pattern);
      if (split.size() == 1 && split[0].empty()) split.clear();
      out.push_back(std::move(split));
    }
    return out;
  }();
  Match found;
  const auto& table = route_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].family != family) continue;
    std::map<std::string, std::string> ids;
    if (!matches(patterns[i], segments, ids)) continue;
    if (table[i].method == method && applies(table[i], request)) {
      found.route = &table[i];
      found.ids = std::move(ids);
      return found;
    }
    found.path_known = true;
  }
  return found;
}

// Identifiers in Veldra paths: letters, digits, "-" and "_".
bool is_identifier(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

void send_nimbra_error(httplib::Response& response, const ServiceError& error,
                       const std::string& request_id) {
  response.status = error.status;
  response.set_content(
      json{{"Code", error.code}, {"Message", error.message}, {"RequestId", request_id}}.dump(),
      "application/json");
}

void send_veldra_error(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(json{{"message", message}}.dump(), "application/json");
}

long long epoch_ms(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// Reads a JSON route's body: refused with 413 from its declared length before any of it is
// read, and cut off (413) when more than MAX_JSON_BODY arrives without a declared length.
std::string read_json_body(const httplib::Request& request, const httplib::ContentReader* reader,
                           bool& body_read) {
  std::string body;
  // GET and DELETE arrive read whole by the HTTP server (a DELETE carries the client's
  // correlation id, and its signature covers it).
  if (!reader) {
    if (request.body.size() > MAX_JSON_BODY)
      throw ServiceError{413, "RequestEntityTooLarge",
                         fmt::format("The request body is larger than {} bytes", MAX_JSON_BODY)};
    return request.body;
  }
  // Without a length or chunks a request has no body (reading would wait for the close).
  if (!request.has_header("Content-Length") &&
      ::veldra::ascii_lower(request.get_header_value("Transfer-Encoding")).find("chunked") ==
          std::string::npos) {
    body_read = true;
    return body;
  }
  if (request.has_header("Content-Length")) {
    const std::string declared = request.get_header_value("Content-Length");
    std::size_t length = 0;
    auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (error != std::errc() || end != declared.data() + declared.size() || length > MAX_JSON_BODY)
      throw ServiceError{413, "RequestEntityTooLarge",
                         fmt::format("The request body is larger than {} bytes", MAX_JSON_BODY)};
  }
  body_read = true;
  bool too_large = false;
  bool complete = (*reader)([&](const char* data, std::size_t length) {
    if (body.size() + length > MAX_JSON_BODY) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (too_large)
    throw ServiceError{413, "RequestEntityTooLarge",
                       fmt::format("The request body is larger than {} bytes", MAX_JSON_BODY)};
  if (!complete)
    throw ServiceError{400, "IncompleteBody", "The request body was not received in full"};
  return body;
}

// A request id: 32 hex digits, unique rather than secret, so drawn from a per-thread generator
// seeded once from the system's random source instead of costing a system call each.
std::string new_request_id() {
  thread_local std::uint64_t state[2] = {0, 0};
  if (state[0] == 0 && state[1] == 0) {
    ::veldra::random_bytes(state, sizeof state);
    state[0] |= 1;
  }
  // xorshift128+
  auto next = [&] {
    std::uint64_t s1 = state[0];
    const std::uint64_t s0 = state[1];
    state[0] = s0;
    s1 ^= s1 << 23;
    state[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    return state[1] + s0;
  };
  return fmt::format("{:016x}{:016x}", next(), next());
}

void apply_fault(const std::optional<Fault>& fault) {
  if (!fault) return;
  if (fault->latency_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault->latency_ms));
  if (fault->status) throw ServiceError{fault->status, fault->code, "Injected fault"};
}

}  // namespace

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

std::string to_text(Level level) {
  switch (level) {
    case Level::NONE:
      return "NONE";
    case Level::VIEWER:
      return "VIEWER";
    case Level::CONSUMER:
      return "CONSUMER";
    case Level::CONTRIBUTOR:
      return "CONTRIBUTOR";
    case Level::MANAGER:
      return "MANAGER";
    case Level::OWNER:
      return "OWNER";
  }
  return "NONE";
}

std::optional<Level> level_from_text(const std::string& text) {
  for (auto level :
       {Level::VIEWER, Level::CONSUMER, Level::CONTRIBUTOR, Level::MANAGER, Level::OWNER})
    if (to_text(level) == text) return level;
  return std::nullopt;
}

const std::string& RequestContext::id(const std::string& name) const {
  static const std::string none;
  auto it = ids.find(name);
  return it == ids.end() ? none : it->second;
}

std::optional<std::string> RequestContext::body_text(const std::string& name) const {
  if (!payload.is_object() || !payload.contains(name) || payload[name].is_null())
    return std::nullopt;
  if (!payload[name].is_string())
    throw ServiceError{400, "ValidationException", fmt::format("{} must be a string", name)};
  return payload[name].get<std::string>();
}

std::optional<bool> RequestContext::body_bool(const std::string& name) const {
  if (!payload.is_object() || !payload.contains(name) || payload[name].is_null())
    return std::nullopt;
  if (!payload[name].is_boolean())
    throw ServiceError{400, "ValidationException", fmt::format("{} must be a boolean", name)};
  return payload[name].get<bool>();
}

std::optional<std::string> RequestContext::param(const std::string& name) const {
  if (request.has_param(name)) return request.get_param_value(name);
  if (payload.is_object() && payload.contains(name)) {
    const json& value = payload[name];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return std::nullopt;
}

std::optional<long long> RequestContext::query_integer(const std::string& name, long long low,
                                                       long long high) const {
  if (!request.has_param(name)) return std::nullopt;
  const std::string text = request.get_param_value(name);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high)
    throw ServiceError{400, "InvalidArgument",
                       fmt::format("{} must be an integer from {} to {}", name, low, high)};
  return value;
}

long long RequestContext::page_size(long long absent, long long cap) const {
  if (!request.has_param("maxResults")) return absent;
  const std::string text = request.get_param_value("maxResults");
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Past the largest 64-bit number is still a page size, of the largest page there is.
  if (error == std::errc::result_out_of_range && end == text.data() + text.size() &&
      text.front() != '-')
    return cap;
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
    throw ServiceError{400, "InvalidArgument", "maxResults must be a whole number of 1 or more"};
  return std::min(value, cap);
}

void RequestContext::require(Level level) const {
  if (level == Level::NONE) return;
  const std::string& project = id("projectId");
  Level held = veldra::effective_level(platform, caller, project);
  if (held < level)
    throw ServiceError{403, "AccessDeniedException",
                       fmt::format("This operation needs the {} membership level in project {}",
                                   to_text(level), project)};
}

void RequestContext::reply(const json& answer, int status) {
  response.status = status;
  response.set_content(answer.dump(), "application/json");
}

namespace {

// One request through the router, step by step: what it is for (family, route, audit row), who
// calls (authentication, the body held to its signed hash), what it carries (the JSON payload),
// whether it may proceed (route found, identifiers, faults, membership), the handler, and the
// answer to any failure in the family's shape.
class Dispatch {
 public:
  Dispatch(Platform& platform, const httplib::Request& request, httplib::Response& response,
           const httplib::ContentReader* reader)
      : platform_(platform),
        request_(request),
        response_(response),
        reader_(reader),
        body_read_(reader == nullptr) {}

  void run() {
    response_.set_header("x-nimbra-request-id", request_id_);
    // Ranges are answered by the object handler with this service's own errors; the HTTP
    // library must not apply them a second time to an answer.
    const_cast<httplib::Request&>(request_).ranges.clear();
    try {
      serve();
    } catch (const ServiceError& error) {
      answer_error(error);
    } catch (const CaskError& error) {
      settle_body();
      send_nimbra_error(response_, {error.status, error.code, error.what()}, request_id_);
      // The blob store was unavailable: the same request may succeed shortly.
      if (error.status == 503) response_.set_header("Retry-After", "1");
    } catch (const DatabaseUnavailable& error) {
      answer_unavailable(error);
    } catch (const TransactionConflict& error) {
      answer_unavailable(error);
    } catch (const std::exception& error) {
      answer_internal_error(error);
    }
    write_audit();
  }

 private:
  void serve() {
    const auto parts = split_path(request_.path);
    service_ = parts.empty() ? "" : parts[0];
    apply_fault(platform_.take_fault(service_, request_.method, ""));
    family_ = family_of(service_);
    if (!family_)
      throw ServiceError{404, "NotFound",
                         fmt::format("No route for {} {}", request_.method, request_.path)};
    std::vector<std::string> segments = resource_segments(parts);
    Match match = find_route(family_->family, request_, segments);
    if (match.route && audit_) name_audit_row(*match.route, match.ids);
    const bool streamed = match.route && match.route->body == Body::STREAM;
    // Object requests authenticate in their handler, which decides how the body is read.
    if (family_->family != Family::CASK) authenticate_caller(streamed);
    read_payload();
    if (!match.route) refuse_unmatched(match);
    const Route& route = *match.route;
    if (veldra_) check_veldra_ids(match.ids);
    apply_fault(platform_.take_fault(service_, request_.method, route.operation));

    RequestContext context{request_,
                           response_,
                           reader_,
                           body_read_,
                           platform_,
                           route,
                           request_id_,
                           std::move(match.ids),
                           std::move(caller_),
                           std::move(body_),
                           std::move(payload_),
                           audit_ ? audit_->correlation_id : "",
                           started_};
    if (veldra_) {
      veldra::check_caller(context);
      context.require(route.level);
    }
    route.handler(context);
  }

  // The path below the family's base path. The Veldra API answers in its own shape from the
  // moment the request is known to be for it, and every call to it gets an audit row.
  std::vector<std::string> resource_segments(const std::vector<std::string>& parts) {
    std::vector<std::string> segments(parts.begin() + 1, parts.end());
    if (family_->family != Family::VELDRA) return segments;
    // /invoke/<api>/2025-04-18[/gatekeep]/<resource path>
    response_.set_header("x-kelmar-RequestId", request_id_);
    veldra_ = true;
    if (parts.size() < 3 || parts[1] != platform_.api_id() || parts[2] != VELDRA_STAGE)
      throw ServiceError{404, "NotFound", "No such API"};
    signed_call_ = parts.size() > 3 && parts[3] == "gatekeep";
    segments.assign(parts.begin() + (signed_call_ ? 4 : 3), parts.end());
    audit_.emplace();
    // The service clock: tests move it to place rows in time for audit queries.
    audit_->timestamp_ms = epoch_ms(platform_.now());
    audit_->method = request_.method;
    audit_->path = request_.path;
    audit_->request_id = request_id_;
    return segments;
  }

  void name_audit_row(const Route& route, const std::map<std::string, std::string>& ids) {
    auto id = [&](const char* name) {
      auto it = ids.find(name);
      return it == ids.end() ? std::string() : it->second;
    };
    audit_->operation_name = route.operation;
    audit_->library_id = id("libraryId");
    audit_->project_id = id("projectId");
    audit_->asset_id = id("assetId");
    audit_->file_id = id("fileId");
    audit_->path_id = id("pathId");
    audit_->template_id = id("templateId");
    audit_->connector_id = id("connectorId");
  }

  // The caller is known before any of the body is read: a signature covers the payload hash it
  // claims, and the body is held to that hash once read.
  void authenticate_caller(bool streamed) {
    const Family family = family_->family;
    if (family == Family::CONTROL && !is_loopback(request_.remote_addr))
      throw ServiceError{403, "AccessDenied", "The control path is loopback-only"};
    const bool bearer_call = family == Family::VELDRA && !signed_call_;
    if (bearer_call) {
      auto bearer = bearer_caller(platform_, request_);
      if (!bearer) throw ServiceError{401, "", "The access token is missing, unknown or expired."};
      caller_ = *bearer;
    } else {
      try {
        caller_ = authenticate(platform_, request_, family_->service, "", true);
      } catch (ServiceError& error) {
        // The Veldra API refuses every signature failure alike.
        if (veldra_) error.status = 403;
        throw;
      }
    }
    if (audit_) audit_->user_id = caller_.user_id;
    body_ = read_json_body(request_, reader_, body_read_);
    if (!bearer_call && !streamed && !request_.has_param("X-Nimbra-Signature")) {
      const std::string claimed = header_lower(request_, "x-nimbra-content-sha256");
      if (claimed == vireo::UNSIGNED_PAYLOAD) {
        if (request_.method != "GET" && request_.method != "HEAD")
          throw ServiceError{403, "AccessDenied",
                             "UNSIGNED-PAYLOAD is accepted for object bodies only"};
      } else if (claimed != vireo::sha256_hex(body_)) {
        throw ServiceError{veldra_ ? 403 : 400, "XNimbraContentSHA256Mismatch",
                           "The provided content hash does not match the body"};
      }
    }
    if (family == Family::CONTROL && !caller_.admin)
      throw ServiceError{403, "AccessDenied", "The control path is for the administrator"};
  }

  // The JSON body of Veldra and control calls: an object, its nesting bounded.
  void read_payload() {
    if (veldra_) {
      payload_ = json::object();
      if (!body_.empty()) {
        payload_ = parse_body(body_);
        if (!payload_.is_object())
          throw ServiceError{400, "", "The request body must be a JSON object"};
      }
      for (const char* key : {"correlation_id", "correlationId"})
        if (payload_.contains(key) && payload_[key].is_string()) {
          audit_->correlation_id = payload_[key];
          break;
        }
    } else if (!body_.empty() && family_->family == Family::CONTROL) {
      payload_ = ::veldra::parse_json_or_discarded(body_);
      if (payload_.is_discarded() || !payload_.is_object())
        throw ServiceError{400, "InvalidRequest", "The request body must be a JSON object"};
    }
  }

  static json parse_body(const std::string& body) {
    try {
      return ::veldra::parse_json_bounded(body);
    } catch (const json::exception& error) {
      if (std::string_view(error.what()).find("nests deeper") != std::string_view::npos)
        throw ServiceError{
            400, "",
            fmt::format("The request body nests deeper than {} levels", ::veldra::JSON_MAX_DEPTH)};
      throw ServiceError{400, "", "The request body is not valid JSON"};
    }
  }

  [[noreturn]] void refuse_unmatched(const Match& match) const {
    if (veldra_)
      throw ServiceError{match.path_known ? 405 : 404, "",
                         match.path_known ? "Method not allowed" : "Resource not found"};
    if (match.path_known)
      throw ServiceError{405, "MethodNotAllowed",
                         "The specified method is not allowed against this resource."};
    if (family_->family == Family::CONTROL)
      throw ServiceError{404, "NotFound", "No such control operation"};
    throw ServiceError{404, "NotFound",
                       fmt::format("No route for {} {}", request_.method, request_.path)};
  }

  void check_veldra_ids(std::map<std::string, std::string>& ids) const {
    for (const auto& [name, value] : ids)
      if (!is_identifier(value))
        throw ServiceError{400, "",
                           fmt::format("{} may hold only letters, digits, \"-\" and \"_\"", name)};
    if (ids.count("libraryId") && !platform_.veldra_store().library(ids["libraryId"]))
      throw ServiceError{404, "", "Library not found"};
  }

  // An answer given before the body was read: read it off (up to a bound) so the connection
  // stays in step, or have the connection closed.
  void settle_body() {
    if (body_read_) return;
    body_read_ = true;
    std::size_t seen = 0;
    bool drained = (*reader_)(
        [&](const char*, std::size_t length) { return (seen += length) <= MAX_JSON_BODY; });
    if (!drained) response_.set_header("Connection", "close");
  }

  void answer_error(const ServiceError& error) {
    if (error.status == 413 || ((error.status == 401 || error.status == 403) && !body_read_)) {
      // Refused for its size, or refused its caller before the body was read: none of it is
      // read (a stranger never makes the server take a body in), so the connection cannot be
      // reused.
      body_read_ = true;
      response_.set_header("Connection", "close");
    }
    settle_body();
    if (veldra_)
      send_veldra_error(response_, error.status, error.message);
    else
      send_nimbra_error(response_, error, request_id_);
  }

  // The record store is down or too contended right now: nothing of the request was committed,
  // and the caller is asked to come back.
  void answer_unavailable(const std::exception& error) {
    ::veldra::logging::logger()->warn("Request {} {} not served: {}", request_.method,
                                      request_.path, error.what());
    response_.set_header("Retry-After", "1");
    answer_error(ServiceError{503, "ServiceUnavailable",
                              "The service is unavailable right now. Please try again."});
  }

  void answer_internal_error(const std::exception& error) {
    settle_body();
    ::veldra::logging::logger()->error("Request {} {} failed: {}", request_.method, request_.path,
                                       error.what());
    if (veldra_)
      send_veldra_error(response_, 500, "We encountered an internal error. Please try again.");
    else
      send_nimbra_error(
          response_, {500, "InternalError", "We encountered an internal error. Please try again."},
          request_id_);
  }

  // Every outcome of a Veldra API operation is recorded, failures included.
  void write_audit() {
    if (!audit_) return;
    audit_->status_code = response_.status;
    audit_->success = response_.status == 200;
    audit_->latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
    if (audit_->operation_name.empty()) audit_->operation_name = "Unknown";
    try {
      platform_.veldra_store().add_audit(*audit_);
    } catch (const std::exception& error) {
      ::veldra::logging::logger()->error("Audit row for {} {} not written: {}", request_.method,
                                         request_.path, error.what());
    }
  }

  Platform& platform_;
  const httplib::Request& request_;
  httplib::Response& response_;
  const httplib::ContentReader* reader_;
  bool body_read_;
  const std::string request_id_ = new_request_id();
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string service_;
  const FamilyInfo* family_ = nullptr;
  bool veldra_ = false;
  bool signed_call_ = true;
  std::optional<veldra::AuditRow> audit_;
  Principal caller_;
  std::string body_;
  json payload_;
};

}  // namespace

void Router::dispatch(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader* reader) {
  Dispatch(platform_, request, response, reader).run();
}

}  // namespace nimbra_local
