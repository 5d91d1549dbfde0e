#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nimbra_local/platform.hpp"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace nimbra_local {

// A failure answered in the shape of the service it happened in: Nimbra services
// {"Code", "Message", "RequestId"}, the Veldra API {"message"}.
struct ServiceError {
  int status;
  std::string code;
  std::string message;
};

// The service a route belongs to, named by the first path segment.
enum class Family { CASK, WARDEN, KILN, PORTWAY, CONTROL, VELDRA };

// Membership levels, weakest first. NONE: any caller the service accepts.
enum class Level { NONE, VIEWER, CONSUMER, CONTRIBUTOR, MANAGER, OWNER };
std::string to_text(Level level);
std::optional<Level> level_from_text(const std::string& text);

// How a route takes its body: none or JSON (read whole by the dispatcher, at most
// MAX_JSON_BODY), or streamed by the handler itself.
enum class Body { JSON, STREAM };

inline constexpr std::size_t MAX_JSON_BODY = 16 << 20;

struct RequestContext;
using Handler = std::function<void(RequestContext&)>;

// One row of the route table. The pattern is relative to the family's base path; segments are
// literals, `{name}` (one segment, an identifier) or `{name+}` (the rest of the path).
struct Route {
  Family family;
  std::string method;
  std::string pattern;
  std::string operation;  // stable name: audit rows and faults use it
  Level level;            // what the caller needs in the project named by {projectId}
  Body body;
  Handler handler;
  // What else the request must carry for this row to apply, space-separated: "?name" a query
  // parameter, "name" a header. Empty: nothing.
  std::string when = {};
};

// The route table (routes.cpp).
const std::vector<Route>& route_table();

// The segments of a request path or route pattern, without the leading "/" ("" for an empty one).
std::vector<std::string> split_path(const std::string& path);

// What the dispatcher knows about a request before its handler runs, built once.
struct RequestContext {
  const httplib::Request& request;
  httplib::Response& response;
  const httplib::ContentReader* reader;  // streamed bodies only
  bool& body_read;
  Platform& platform;
  const Route& route;
  std::string request_id;
  std::map<std::string, std::string> ids;  // named path segments
  Principal caller;
  std::string body;                           // a JSON route's raw body
  nlohmann::json payload = nlohmann::json();  // its parsed form (an object on Veldra routes)
  std::string correlation_id;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // A named path segment ("" when the route has none of that name).
  const std::string& id(const std::string& name) const;
  // Typed members of the body: absent gives nullopt, any other type a 400 naming the member.
  std::optional<std::string> body_text(const std::string& name) const;
  std::optional<bool> body_bool(const std::string& name) const;
  // A query parameter, or, when the query lacks it, the body member of that name written as
  // query text (Runlet URLs carry the query in the body).
  std::optional<std::string> param(const std::string& name) const;
  // A query number within [low, high]: junk gives a 400 naming the parameter.
  std::optional<long long> query_integer(const std::string& name, long long low,
                                         long long high) const;
  // The page size a listing asks for in "maxResults": any whole number from 1 up is accepted
  // (clients ask for a little more than their users do) and served as at most `cap` items;
  // absent gives `absent`; junk or a number below 1 gives a 400.
  long long page_size(long long absent, long long cap) const;

  // Requires `level` in the request's project; a 403 naming the level otherwise.
  void require(Level level) const;

  void reply(const nlohmann::json& body, int status = 200);
};

// Serves every request: matches the route table, builds the context, authenticates, authorises,
// calls the handler, answers errors in the family's shape and writes the Veldra audit row.
class Router {
 public:
  explicit Router(Platform& platform) : platform_(platform) {}
  void dispatch(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);

 private:
  Platform& platform_;
};

}  // namespace nimbra_local
