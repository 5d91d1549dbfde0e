// Audit queries over the library's audit rows.
#include <algorithm>

#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/audit_query.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

void query_audit_events(RequestContext& context) {
  const std::string library = context.id("libraryId");
  std::vector<AuditRow> rows;
  for (auto& row : context.platform.veldra_store().audit())
    if (row.library_id == library) rows.push_back(std::move(row));
  std::stable_sort(rows.begin(), rows.end(), [](const AuditRow& a, const AuditRow& b) {
    return a.timestamp_ms < b.timestamp_ms;
  });
  const long long max_results = context.page_size(0, 1000);
  try {
    context.reply(run_audit_query(rows, context.payload, static_cast<int>(max_results),
                                  context.param("nextToken").value_or("")));
  } catch (const std::invalid_argument& error) {
    throw ServiceError{400, "", error.what()};
  }
}

// Rows as if those operations had happened at their "timestamp" (milliseconds), so that queries
// over past times can be tried: {"events": [{"user_id", "timestamp", "operation_name",
// "is_success", "status_code", "latency", "library_id", "project_id", ...}]}.
void control_add_audit_events(RequestContext& context) {
  const json events = context.payload.value("events", json::array());
  if (!events.is_array()) throw ServiceError{400, "InvalidRequest", "events must be a list"};
  std::vector<AuditRow> rows;
  try {
    for (const auto& event : events) {
      AuditRow row;
      row.user_id = event.value("user_id", "");
      row.timestamp_ms = event.value("timestamp", 0LL);
      row.operation_name = event.value("operation_name", "");
      row.success = event.value("is_success", true);
      row.status_code = event.value("status_code", 200);
      row.latency_ns = event.value("latency", 0LL);
      row.library_id = event.value("library_id", "");
      row.project_id = event.value("project_id", "");
      row.asset_id = event.value("asset_id", "");
      row.file_id = event.value("file_id", "");
      row.path_id = event.value("path_id", "");
      row.template_id = event.value("template_id", "");
      row.connector_id = event.value("connector_id", "");
      row.method = "ADDED";
      rows.push_back(std::move(row));
    }
  } catch (const json::exception& error) {
    throw ServiceError{400, "InvalidRequest", error.what()};
  }
  for (const auto& row : rows) context.platform.veldra_store().add_audit(row);
  context.reply(json{{"added", rows.size()}});
}

}  // namespace nimbra_local::veldra
