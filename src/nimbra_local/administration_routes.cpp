/*
 * Serves the administration routes under a library: asset templates, a project's template
 * association, connectors with their resources, and audit-event queries. handle matches the path
 * segments after the library id together with the method, and delegates to TemplateStore,
 * ConnectorStore or run_audit_query. An empty store answer becomes a 404 through found, and
 * std::invalid_argument from below becomes a 400 AdministrationError. Audit events come from two
 * tables, the per-call audit rows and events added with add_audit_events. audit_events merges the
 * two in timestamp order.
 */
#include "nimbra_local/administration_routes.hpp"

#include <algorithm>
#include <stdexcept>

namespace nimbra_local {
namespace {

using json = nlohmann::json;

// Unwraps a store answer or raises a 404 "<what> not found". The value is moved out, so callers
// pass the optional by value.
template <typename Value>
Value found(std::optional<Value> value, const char* what) {
  if (!value) throw AdministrationError{404, std::string(what) + " not found"};
  return std::move(*value);
}

// An absent or empty parameter reads as 0. "12" gives 12, while "12x" leaves characters unused and
// so gives a 400. std::stoi skips leading whitespace, so " 12" is accepted.
int int_param(const AdministrationRequest& request, const std::string& name) {
  const std::string text = request.param(name);
  if (text.empty()) return 0;
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  // Reached both on a partial parse and when std::stoi throws on non-numeric or out-of-range text.
  throw AdministrationError{400, name + " must be an integer"};
}

}  // namespace

std::vector<AuditEvent> audit_events(Database& db) {
  std::vector<AuditEvent> events;
  for (const auto& row :
       db.query("SELECT at_ms, principal, method, path, status FROM audit ORDER BY id")) {
    AuditEvent event;
    event.timestamp_ms = Database::integer(row[0]);
    event.user_id = Database::text(row[1]);
    const std::string path = Database::text(row[3]);
    event.status_code = Database::integer(row[4]);
    // Only exactly 200 counts as success; a 201 or 204 row reads as a failure.
    event.is_success = event.status_code == 200;
    // The identifiers follow their collection's segment.
    std::vector<std::string> parts;
    // This splits on '/' and keeps empty parts. For example, "/libraries/L1/assets/A1" gives {"",
    // "libraries", "L1", "assets", "A1"}.
    for (std::size_t start = 0; start <= path.size();) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    std::string resource;
    // Each collection name selects the field that receives the segment after it.
    const std::pair<const char*, std::string*> ids[] = {{"libraries", &event.library_id},
                                                        {"projects", &event.project_id},
                                                        {"assets", &event.asset_id},
                                                        {"files", &event.file_id},
                                                        {"asset-templates", &event.template_id},
                                                        {"connectors", &event.connector_id}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      for (const auto& [segment, target] : ids)
        if (parts[i] == segment && i + 1 < parts.size()) *target = parts[i + 1];
      // The resource is the last non-empty segment. "GET /libraries/L1/assets" gives "GET assets",
      // while a path ending in an id gives that id.
      if (!parts[i].empty()) resource = parts[i];
    }
    event.operation_name = Database::text(row[2]) + " " + resource;
    events.push_back(std::move(event));
  }
  for (const auto& row : db.query("SELECT body FROM added_audit_events ORDER BY seq")) {
    // Bodies are written by add_audit_events, which always stores these four numeric keys, so the
    // lookups below find them.
    json body = json::parse(Database::text(row[0]));
    AuditEvent event;
    event.timestamp_ms = body["timestamp"];
    event.is_success = body["is_success"];
    event.status_code = body["status_code"];
    // Only added events carry a latency; rows from the audit table keep the default.
    event.latency_ns = body["latency"];
    const std::pair<const char*, std::string*> texts[] = {
        {"user_id", &event.user_id},          {"operation_name", &event.operation_name},
        {"library_id", &event.library_id},    {"project_id", &event.project_id},
        {"asset_id", &event.asset_id},        {"file_id", &event.file_id},
        {"path_id", &event.path_id},          {"template_id", &event.template_id},
        {"connector_id", &event.connector_id}};
    // Missing text fields become "".
    for (const auto& [name, target] : texts) *target = body.value(name, "");
    events.push_back(std::move(event));
  }
  // A stable sort keeps equal timestamps in their read order: audit rows by id first, then added
  // events by seq.
  std::stable_sort(events.begin(), events.end(), [](const AuditEvent& a, const AuditEvent& b) {
    return a.timestamp_ms < b.timestamp_ms;
  });
  return events;
}

void add_audit_events(Database& db, const json& events) {
  // A non-array is refused before any transaction begins.
  if (!events.is_array()) throw std::invalid_argument("events must be a list");
  // All events are inserted within a single db.transaction call.
  db.transaction([&] {
    for (const auto& event : events) {
      if (!event.is_object()) throw std::invalid_argument("an event is an object");
      // Missing fields take these defaults: timestamp 0, success true, status 200, latency 0. The
      // nine text fields default to "".
      json stored = {{"timestamp", event.value("timestamp", 0LL)},
                     {"is_success", event.value("is_success", true)},
                     {"status_code", event.value("status_code", 200LL)},
                     {"latency", event.value("latency", 0LL)}};
      for (const char* name : {"user_id", "operation_name", "library_id", "project_id", "asset_id",
                               "file_id", "path_id", "template_id", "connector_id"})
        stored[name] = event.value(name, "");
      // at_ms repeats the timestamp as its own column, and body keeps the whole normalised event
      // that audit_events reads back.
      db.query("INSERT INTO added_audit_events(at_ms, body) VALUES(?, ?)",
               {stored["timestamp"].get<long long>(), stored.dump()});
    }
  });
}

std::optional<json> Administration::handle(const AdministrationRequest& request) {
  const auto& path = request.path;
  const auto& method = request.method;
  const std::string& library = request.library_id;
  try {
    if (!path.empty() && path[0] == "asset-templates") {
      if (path.size() == 1) {
        // The store's list is wrapped as {"templates": [...]}.
        if (method == "GET") return json{{"templates", templates_.list(library)}};
        if (method == "POST") return templates_.create(library, request.payload, request.caller);
        // Deleting the whole collection at once is refused; nothing is deleted.
        throw AdministrationError{405, "Templates are deleted one at a time"};
      }
      if (path.size() == 2) {
        if (method == "GET") return found(templates_.get(library, path[1]), "Template");
        if (method == "PUT")
          return found(templates_.update(library, path[1], request.payload), "Template");
        if (method == "DELETE") return found(templates_.remove(library, path[1]), "Template");
        throw AdministrationError{405, "Method not allowed"};
      }
      // Deeper paths under asset-templates are not served here, so the caller receives nullopt.
      return std::nullopt;
    }
    // This matches {"projects", P, "asset-template-associations", T}. The project must exist in
    // the library (404 "Project"), then the association (404 "Template association").
    if (path.size() == 4 && path[0] == "projects" && path[2] == "asset-template-associations") {
      if (method != "GET") throw AdministrationError{405, "Method not allowed"};
      json project = found(request.project(path[1]), "Project");
      return found(templates_.association(library, project, path[3]), "Template association");
    }
    if (!path.empty() && path[0] == "connectors") {
      if (path.size() == 1) {
        if (method == "GET") return json{{"connectors", connectors_.list(library)}};
        // Of the created connector, only its connectorId is echoed back.
        if (method == "POST")
          return json{{"connectorId", connectors_.create(library, request.payload,
                                                         request.caller)["connectorId"]}};
        throw AdministrationError{405, "Method not allowed"};
      }
      if (path.size() == 2) {
        if (method == "GET") return found(connectors_.get(library, path[1]), "Connector");
        if (method == "PUT")
          return found(connectors_.update(library, path[1], request.payload), "Connector");
        if (method == "DELETE") return found(connectors_.remove(library, path[1]), "Connector");
        throw AdministrationError{405, "Method not allowed"};
      }
      if (path.size() == 3 && path[2] == "resources") {
        // Query parameters reach the store as strings; a bad maxResults fails as a 400 through
        // int_param.
        if (method == "GET")
          return found(
              connectors_.resources(library, path[1], request.param("resourceType"),
                                    request.param("parameters"), int_param(request, "maxResults"),
                                    request.param("nextToken")),
              "Connector");
        if (method == "PUT")
          return found(connectors_.act(library, path[1], request.payload), "Connector");
        throw AdministrationError{405, "Method not allowed"};
      }
      return std::nullopt;
    }
    if (path.size() == 1 && path[0] == "audit-event-queries") {
      if (method != "POST") throw AdministrationError{405, "Method not allowed"};
      // request.audit_events supplies the library's events; filtering and paging belong to
      // run_audit_query.
      return run_audit_query(request.audit_events(), request.payload,
                             int_param(request, "maxResults"), request.param("nextToken"));
    }
  } catch (const std::invalid_argument& error) {
    // Only std::invalid_argument is converted. AdministrationError from found or int_param passes
    // out unchanged.
    throw AdministrationError{400, error.what()};
  }
  // Any other first segment is none of these resources.
  return std::nullopt;
}

}  // namespace nimbra_local
