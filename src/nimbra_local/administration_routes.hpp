#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nimbra_local/audit_query.hpp"
#include "nimbra_local/connector_store.hpp"
#include "nimbra_local/database.hpp"
#include "nimbra_local/template_store.hpp"

namespace nimbra_local {

// A refusal with the status to answer and the message to put in the body.
struct AdministrationError {
  int status;
  std::string message;
};

// One request below /libraries/{library}/.
struct AdministrationRequest {
  std::string method;
  std::vector<std::string> path;  // after the library id: {"asset-templates", "template-1"}
  std::string library_id;
  nlohmann::json payload;
  std::function<std::string(const std::string&)> param;  // a query parameter, "" when absent
  std::string caller;
  // The project record of an id in this library, or nullopt.
  std::function<std::optional<nlohmann::json>(const std::string&)> project;
  // The audit events of the library, oldest first.
  std::function<std::vector<AuditEvent>()> audit_events;
};

// Templates, template associations, connectors with their resources, and audit queries.
class Administration {
 public:
  explicit Administration(Database& db) : templates_(db), connectors_(db) {}

  // The answer, or nullopt when the path is none of these resources. Refusals raise
  // AdministrationError.
  std::optional<nlohmann::json> handle(const AdministrationRequest& request);

  ConnectorStore& connectors() { return connectors_; }

 private:
  TemplateStore templates_;
  ConnectorStore connectors_;
};

// The audited API operations as audit queries see them, with the events added through the
// control path, oldest first.
std::vector<AuditEvent> audit_events(Database& db);

// Adds events as if the operations had happened at their "timestamp" (milliseconds), so queries
// over past times can be tried: objects with the 13 fields of an audit row (numbers as numbers,
// "is_success" a boolean). Raises std::invalid_argument on a malformed event.
void add_audit_events(Database& db, const nlohmann::json& events);

}  // namespace nimbra_local
