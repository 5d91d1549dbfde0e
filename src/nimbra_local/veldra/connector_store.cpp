#include "nimbra_local/veldra/connector_store.hpp"

#include <stdexcept>

#include "common/json_text.hpp"
#include "nimbra_local/veldra/administration_schema.hpp"

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

// The members a connector keeps from a request: everything but the transport's correlation id.
void merge_request(json& record, const json& request) {
  for (const auto& [key, value] : request.items())
    if (key != "correlation_id" && key != "correlationId" && key != "connectorId" &&
        key != "createdBy" && key != "createdAt" && key != "updatedAt")
      record[key] = value;
}

json resource_record(const SqlRow& row) {
  json record = ::veldra::parse_json_bounded(Database::text(row[1]));
  record["read"] = Database::integer(row[0]) != 0;
  return record;
}

}  // namespace

ConnectorStore::ConnectorStore(Database& db) : db_(db) { migrate_administration(db_); }

json ConnectorStore::list(const std::string& library_id) {
  return CONNECTORS.list(db_, library_id);
}

std::optional<json> ConnectorStore::get(const std::string& library_id,
                                        const std::string& connector_id) {
  return CONNECTORS.read(db_, library_id, connector_id);
}

json ConnectorStore::create(const std::string& library_id, const json& request,
                            const std::string& caller) {
  if (!request.is_object()) throw std::invalid_argument("The request body must be a JSON object");
  if (!request.contains("connectorName") || !request["connectorName"].is_string() ||
      request["connectorName"].get<std::string>().empty())
    throw std::invalid_argument("connectorName is required");
  std::string id = "connector-" + random_identifier();
  long long now = unix_seconds();
  json record = {{"connectorId", id}};
  merge_request(record, request);
  record["createdBy"] = caller;
  record["createdAt"] = now;
  record["updatedAt"] = now;
  CONNECTORS.insert(db_, library_id, id, record);
  return record;
}

std::optional<json> ConnectorStore::update(const std::string& library_id,
                                           const std::string& connector_id, const json& request) {
  if (!request.is_object()) throw std::invalid_argument("The request body must be a JSON object");
  if (request.contains("connectorName") && (!request["connectorName"].is_string() ||
                                            request["connectorName"].get<std::string>().empty()))
    throw std::invalid_argument("connectorName must be non-empty text");
  std::optional<json> record;
  db_.transaction([&] {
    record = CONNECTORS.read(db_, library_id, connector_id);
    if (!record) return;
    merge_request(*record, request);
    (*record)["updatedAt"] = unix_seconds();
    db_.query("UPDATE connectors SET body=? WHERE connector_id=?", {record->dump(), connector_id});
  });
  return record;
}

std::optional<json> ConnectorStore::remove(const std::string& library_id,
                                           const std::string& connector_id) {
  std::optional<json> record;
  db_.transaction([&] {
    record = CONNECTORS.read(db_, library_id, connector_id);
    if (!record) return;
    db_.query("DELETE FROM connector_resources WHERE connector_id=?", {connector_id});
    db_.query("DELETE FROM connectors WHERE connector_id=?", {connector_id});
  });
  return record;
}

std::optional<json> ConnectorStore::resources(const std::string& library_id,
                                              const std::string& connector_id,
                                              const std::string& resource_type,
                                              const std::string& parameters, int max_results,
                                              const std::string& next_token) {
  if (resource_type.empty()) throw std::invalid_argument("resourceType is required");
  if (!CONNECTORS.read(db_, library_id, connector_id)) return std::nullopt;
  std::optional<long long> read_state;
  if (!parameters.empty()) {
    json given;
    try {
      given = ::veldra::parse_json_bounded(parameters);
    } catch (const json::exception&) {
      throw std::invalid_argument("parameters must be a JSON object");
    }
    if (!given.is_object()) throw std::invalid_argument("parameters must be a JSON object");
    if (given.contains("read")) {
      if (!given["read"].is_boolean()) throw std::invalid_argument("read must be true or false");
      read_state = given["read"].get<bool>() ? 1 : 0;
    }
  }
  // The token is the sequence number of the first resource of the next page.
  long long after = 0;
  if (!next_token.empty()) {
    try {
      std::size_t used = 0;
      after = std::stoll(next_token, &used);
      if (used != next_token.size() || after < 0) throw std::invalid_argument("");
    } catch (const std::exception&) {
      throw std::invalid_argument("nextToken is not valid");
    }
  }
  if (max_results <= 0 || max_results > MAX_PAGE) max_results = MAX_PAGE;
  auto rows = db_.query(
      "SELECT read, body, seq FROM connector_resources WHERE connector_id=? AND resource_type=? "
      "AND seq>=? AND (CAST(? AS INTEGER) IS NULL OR read=?) ORDER BY seq LIMIT ?",
      {connector_id, resource_type, after, read_state ? SqlValue(*read_state) : SqlValue(nullptr),
       read_state ? SqlValue(*read_state) : SqlValue(nullptr),
       static_cast<long long>(max_results) + 1});
  json page = {{"resources", json::array()}};
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(max_results); ++i)
    page["resources"].push_back(resource_record(rows[i]));
  if (rows.size() > static_cast<std::size_t>(max_results))
    page["nextToken"] = std::to_string(Database::integer(rows.back()[2]));
  return page;
}

std::optional<json> ConnectorStore::act(const std::string& library_id,
                                        const std::string& connector_id, const json& request) {
  if (!CONNECTORS.read(db_, library_id, connector_id)) return std::nullopt;
  const std::string action = request.is_object() ? request.value("action", "") : "";
  if (action != "markRead") throw std::invalid_argument("Unknown action '" + action + "'");
  const json parameters = request.value("parameters", json::object());
  if (!parameters.is_object() || !parameters.contains("ids") || !parameters["ids"].is_array())
    throw std::invalid_argument("markRead needs parameters {\"ids\": [...]}");
  long long updated = 0;
  db_.transaction([&] {
    for (const auto& id : parameters["ids"]) {
      if (!id.is_string()) throw std::invalid_argument("ids must be text");
      updated += db_.change(
          "UPDATE connector_resources SET read=1 WHERE connector_id=? AND resource_id=? AND read=0",
          {connector_id, id.get<std::string>()});
    }
  });
  return json{{"updated", updated}};
}

json ConnectorStore::add_resources(const std::string& connector_id,
                                   const std::string& resource_type, const json& details,
                                   int count) {
  if (resource_type.empty()) throw std::invalid_argument("resourceType is required");
  json ids = json::array();
  db_.transaction([&] {
    for (int i = 0; i < count; ++i) {
      std::string id = "resource-" + random_identifier();
      json record = {{"resourceId", id},
                     {"resourceType", resource_type},
                     {"connectorId", connector_id},
                     {"createdAt", unix_seconds()},
                     {"details", details}};
      db_.query(
          "INSERT INTO connector_resources(resource_id, connector_id, resource_type, body) "
          "VALUES(?, ?, ?, ?)",
          {id, connector_id, resource_type, record.dump()});
      ids.push_back(id);
    }
  });
  return ids;
}

void ConnectorStore::notify(const std::string& library_id, const json& event) {
  for (const auto& row : db_.query(
           "SELECT connector_id FROM connectors WHERE library_id=? ORDER BY seq", {library_id}))
    add_resources(Database::text(row[0]), "notification", event, 1);
}

}  // namespace nimbra_local::veldra
