/*
 * Builds the pieces of the service's HTTP requests: the resource path below a library, its query
 * string, camel-case bodies and the unwrapping of list responses. build_path picks a path shape
 * from the identifiers that are set, appends the resource segment when the path lacks it, and adds
 * a query from encode_query only when a query, a non-zero max_results or a next token is given.
 * encode_query renders each value through query_value_text and percent-encodes keys and values. A
 * per-thread stack of (correlation id, operation) pairs is pushed by set_correlation_id and
 * set_new_or_get_correlation_id and popped by pop_correlation_id; an entry stays until its thread
 * pops it.
 */
#include "client/api/api_client.hpp"

#include <fmt/format.h>

#include <array>

#include "common/float_format.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vireo/sealsign.hpp"

namespace veldra::client::api {
namespace {

// segment indexes this array by the Resource enumerator's position, so the order must match the
// enum: 19 entries for 19 enumerators, with AUDIT_EVENTS giving "audit-event-queries" and
// CONNECTOR_RESOURCES giving "resources".
constexpr std::array<std::string_view, 19> SEGMENTS = {"telemetry",
                                                       "libraries",
                                                       "projects",
                                                       "assets",
                                                       "files",
                                                       "credentials",
                                                       "members",
                                                       "search-assets",
                                                       "search-files",
                                                       "process",
                                                       "connectors",
                                                       "asset-templates",
                                                       "multipart-upload-data",
                                                       "versions",
                                                       "audit-event-queries",
                                                       "asset-template-associations",
                                                       "project-associations",
                                                       "connector-associations",
                                                       "resources"};

// thread_local, so each thread has its own stack; the back of the stack is the current operation.
std::vector<std::pair<std::string, std::string>>& correlation_stack() {
  thread_local std::vector<std::pair<std::string, std::string>> stack;
  return stack;
}

}  // namespace

std::string new_uuid() {
  std::uint64_t high = 0, low = 0;
  random_bytes(&high, sizeof high);
  random_bytes(&low, sizeof low);
  // Clears the four version bits (bits 12 to 15 of the high half) and sets them to 4.
  high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // Sets the top two bits of the low half to binary 10, the variant.
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  // 32 hex digits, then cut 8-4-4-4-12 with dashes into the 36-character form.
  std::string hex = fmt::format("{:016x}{:016x}", high, low);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

// Splits at each "_" and joins the pieces, so "asset_template_id" becomes "assetTemplateId".
std::string camel(const std::string& key) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto underscore = key.find('_', start);
    std::string piece =
        key.substr(start, underscore == std::string::npos ? std::string::npos : underscore - start);
    // The first piece is kept exactly as written, case included; later empty pieces, from "__" or
    // a trailing "_", add nothing, so "a__b" becomes "aB".
    if (first) {
      out += piece;
      first = false;
    } else if (!piece.empty()) {
      out += ascii_upper(piece[0]);
      // Every piece after the first is lowered after its first letter, so "file_ID" becomes
      // "fileId".
      out += ascii_lower(std::string_view(piece).substr(1));
    }
    if (underscore == std::string::npos) break;
    start = underscore + 1;
  }
  return out;
}

}  // namespace

std::string_view segment(Resource resource) { return SEGMENTS[static_cast<std::size_t>(resource)]; }

std::string_view method_name(ResourceOp op) {
  switch (op) {
    case ResourceOp::GET:
      return "GET";
    case ResourceOp::PUT:
      return "PUT";
    case ResourceOp::POST:
      return "POST";
    case ResourceOp::DELETE:
      return "DELETE";
  }
  // Reached only for a value outside the four enumerators.
  return "GET";
}

std::string percent_encode(std::string_view text) { return vireo::uri_encode(text); }

// Top-level strings are returned bare, but inside arrays and objects they are wrapped in single
// quotes without escaping; integers and any other type fall through to dump, so 5 gives "5".
std::string query_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_float:
      return format_float_shortest(value.get<double>());
    case Json::value_t::null:
      return "None";
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& item : value)
        out += (out.size() > 1 ? ", " : "") +
               (item.is_string() ? "'" + item.get<std::string>() + "'" : query_value_text(item));
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items())
        out += (out.size() > 1 ? ", '" : "'") + key + "': " +
               (item.is_string() ? "'" + item.get<std::string>() + "'" : query_value_text(item));
      return out + "}";
    }
    default:
      return value.dump();
  }
}

std::string encode_query(Query& query, std::optional<int> max_results,
                         const std::string& next_token) {
  std::vector<std::string> pieces;
  // The map form writes maxResults (only when non-zero) and nextToken into the caller's map, since
  // query is taken by reference; a key that is already present is replaced in place, otherwise the
  // new one goes last.
  if (auto* map = std::get_if<Json>(&query)) {
    if (max_results.value_or(0) != 0) (*map)["maxResults"] = *max_results;
    if (!next_token.empty()) (*map)["nextToken"] = next_token;
    for (const auto& [key, value] : map->items())
      pieces.push_back(percent_encode(key) + "=" + percent_encode(query_value_text(value)));
  } else if (auto* text = std::get_if<std::string>(&query)) {
    std::vector<std::string> raw;
    // Splits the text at every "&"; an empty text gives no pieces.
    for (std::size_t start = 0; !text->empty() && start <= text->size();) {
      auto amp = text->find('&', start);
      raw.push_back(
          text->substr(start, amp == std::string::npos ? std::string::npos : amp - start));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    // Unlike the map form, the text form appends max_results whenever it is set, even when it is
    // 0.
    if (max_results) raw.push_back("maxResults=" + std::to_string(*max_results));
    if (!next_token.empty()) raw.push_back("nextToken=" + next_token);
    for (const auto& piece : raw) {
      auto eq = piece.find('=');
      // Splits only at the first "=", so "a=b=c" keeps "b=c" as the value and encodes that "="; a
      // piece without "=" is encoded whole as a bare flag.
      pieces.push_back(eq == std::string::npos ? percent_encode(piece)
                                               : percent_encode(piece.substr(0, eq)) + "=" +
                                                     percent_encode(piece.substr(eq + 1)));
    }
  } else {
    // An empty query is encoded as an empty map, so only maxResults and nextToken can appear.
    Query as_map = Json::object();
    return encode_query(as_map, max_results, next_token);
  }
  std::string out;
  for (const auto& piece : pieces) out += (out.empty() ? "" : "&") + piece;
  return out;
}

std::string build_path(const std::optional<Resource>& resource, const PathIds& ids, Query query,
                       std::optional<int> max_results, const std::string& next_token,
                       const std::string& library_id) {
  // TELEMETRY and LIBRARIES return fixed paths and ignore every identifier and query.
  if (resource == Resource::TELEMETRY) return "/telemetry";
  if (resource == Resource::LIBRARIES) return "/libraries";
  // A query string is added only if it would be non-empty: a non-empty map or text, a non-zero
  // max_results or a next token.
  bool query_given = max_results.value_or(0) != 0 || !next_token.empty();
  if (auto* map = std::get_if<Json>(&query)) query_given = query_given || !map->empty();
  if (auto* text = std::get_if<std::string>(&query)) query_given = query_given || !text->empty();
  // Captures the local copy of query by reference, so members that encode_query adds stay in that
  // copy, not in the caller's.
  auto with_query = [&](std::string path) {
    if (query_given) path += "?" + encode_query(query, max_results, next_token);
    return path;
  };
  auto append_resource = [&](std::string path) {
    // A plain substring test: the segment is appended only if its text appears nowhere in the path
    // already.
    if (resource && path.find(segment(*resource)) == std::string::npos)
      path += "/" + std::string(segment(*resource));
    return path;
  };
  const std::string base = "/libraries/" + library_id;
  const auto& t = ids.template_id;
  const auto& p = ids.project_id;
  const auto& c = ids.connector_id;
  // Checked in this order, so when connector, template and project are all set for
  // ASSET_TEMPLATE_ASSOCIATIONS, the connectors form wins over the projects form.
  if (t && p && resource == Resource::PROJECT_ASSOCIATIONS)
    return with_query(base + "/asset-templates/" + *t + "/project-associations/" + *p);
  if (c && t && resource == Resource::ASSET_TEMPLATE_ASSOCIATIONS)
    return with_query(base + "/connectors/" + *c + "/asset-template-associations/" + *t);
  if (t && c && resource == Resource::CONNECTOR_ASSOCIATIONS)
    return with_query(base + "/asset-templates/" + *t + "/connector-associations/" + *c);
  if (p && t && resource == Resource::ASSET_TEMPLATE_ASSOCIATIONS)
    return with_query(base + "/projects/" + *p + "/asset-template-associations/" + *t);
  if (t) return with_query(append_resource(base + "/asset-templates/" + *t));
  if (c) return with_query(append_resource(base + "/connectors/" + *c));
  // With no project or template but a resource, the path is /libraries/L/<segment>.
  if (!p && resource) return with_query(base + "/" + std::string(segment(*resource)));
  // With no identifiers and no resource, the path is /libraries/L/projects with no query string,
  // even when one was given.
  if (!p) return base + "/projects";
  std::string path = base + "/projects/" + *p;
  if (ids.asset_id) path += "/assets/" + *ids.asset_id;
  // A path_id wins over a file_id when both are set.
  if (ids.path_id)
    path += "/files/" + *ids.path_id;
  else if (ids.file_id)
    path += "/files/" + *ids.file_id;
  if (ids.version_id) path += "/versions/" + *ids.version_id;
  if (ids.principal_id) path += "/members/" + *ids.principal_id;
  // Traced: with project "p1", resource ASSETS and library "L", the path is
  // /libraries/L/projects/p1/assets; adding asset_id "a1" gives
  // /libraries/L/projects/p1/assets/a1, and no second segment is added because "assets" is already
  // in the path.
  return with_query(append_resource(path));
}

// Recurses into objects and arrays, renaming only the keys; string values and other scalars come
// back unchanged.
Json to_camel_case(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[camel(key)] = to_camel_case(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_camel_case(item));
    return out;
  }
  return value;
}

Json unwrap_list_response(std::string_view key, const Json& response) {
  // Null, {} and [] all give an empty array.
  if (response.is_null() || (response.is_structured() && response.empty())) return Json::array();
  if (response.is_object() && response.contains(key)) return response[std::string(key)];
  // Anything else is wrapped, so a non-empty array without the key becomes a nested array.
  return Json::array({response});
}

std::string set_correlation_id(std::string_view operation) {
  std::string id = new_uuid();
  // Always pushes a fresh id, even when the top entry has the same operation.
  correlation_stack().emplace_back(id, std::string(operation));
  return id;
}

std::optional<std::string> get_correlation_id() {
  auto& stack = correlation_stack();
  if (stack.empty()) return std::nullopt;
  return stack.back().first;
}

std::optional<std::string> get_function_id() {
  auto& stack = correlation_stack();
  // The function id is the operation name of the top entry.
  if (stack.empty()) return std::nullopt;
  return stack.back().second;
}

// Returns the id it removed, or nothing when the stack is empty.
std::optional<std::string> pop_correlation_id() {
  auto& stack = correlation_stack();
  if (stack.empty()) return std::nullopt;
  std::string id = stack.back().first;
  stack.pop_back();
  return id;
}

std::string set_new_or_get_correlation_id(std::string_view operation) {
  auto& stack = correlation_stack();
  // When the top entry has the same operation, its id is reused and nothing is pushed, so nested
  // calls of one operation share a single id.
  if (!stack.empty() && stack.back().second == operation) return stack.back().first;
  return set_correlation_id(operation);
}

}  // namespace veldra::client::api
