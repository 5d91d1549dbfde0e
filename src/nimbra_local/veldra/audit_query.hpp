#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nimbra_local/veldra/veldra_store.hpp"

namespace nimbra_local::veldra {

// The named fields a filter may test.
inline constexpr const char* AUDIT_FIELDS[] = {
    "user_id", "timestamp",   "operation_name", "is_success", "status_code",
    "latency", "library_id",  "project_id",     "asset_id",   "file_id",
    "path_id", "template_id", "connector_id",   "date"};

// Runs an audit query over `events` (oldest first; the date of a row is the UTC calendar date
// of its timestamp, "2024/03/15"): {"operation": "and"|"or", "filters":
// [{"field", "operator", "value"}]} with the operators = : ^ >= <= > < on every field (numbers
// compared as numbers on timestamp, status_code and latency, text otherwise) and "between"
// [low, high] (inclusive) on timestamp and date; a date value may carry the single quotes the
// client writes around it. Answers {"rows": [[13 texts in column order]], "nextToken"?}, at most
// `max_results` rows (20 when zero, never above 100). A query that makes no sense raises
// std::invalid_argument with the reason.
nlohmann::json run_audit_query(const std::vector<AuditRow>& events, const nlohmann::json& query,
                               int max_results, const std::string& next_token);

}  // namespace nimbra_local::veldra
