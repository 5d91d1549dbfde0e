#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"

namespace veldra::client::api {

// A user filter: (field, operator, value), the operator as the user writes it ("eq", "ge", ...).
struct AuditFilter {
  std::string field, op, value;
};
// Start and end, in milliseconds since the Unix epoch.
using TimestampRange = std::pair<std::int64_t, std::int64_t>;

// The symbol the service understands for a user's operator ("ge" → ">="); an operator outside
// the table raises std::invalid_argument "Invalid operator '<op>'".
std::string audit_operator_symbol(const std::string& op);

// The calendar date of a millisecond timestamp in the local time zone, as the quoted text
// '2024/03/15' (the quotes belong to the value).
std::string quoted_local_date(std::int64_t milliseconds);

// {"operation", "filters"}: the user filters in order, then per range a "between" filter on
// "timestamp" (the two millisecond values) and one on "date" (the two quoted local dates).
Json audit_query_body(const std::vector<TimestampRange>& timestamp_ranges,
                      const std::string& operation, const std::vector<AuditFilter>& filters);

struct AuditQuery {
  std::vector<TimestampRange> timestamp_ranges;
  std::string operation = "and";
  std::vector<AuditFilter> filters;
  std::optional<std::string> next_token;
  std::optional<int> max_results;
};

// One POST of the query; the service's answer ("rows", "nextToken") unchanged. A bad operator
// fails before any request.
Json query_audit_events(const AuditQuery& query, const IniConfig* config = nullptr);

}  // namespace veldra::client::api

namespace veldra::client::api {

// The readable form of one result row of 13 elements: user_id, datetime (the millisecond element
// as "%Y-%m-%d %H:%M:%S UTC", 0 when empty), operation_name, success ("No" when element 3 is the
// text false or element 4, read as an integer, is above 200), status_code, latency (nanoseconds
// as seconds), library_id, project_id, asset_id, file_id, path_id, template_id, connector_id.
// A row that cannot be read this way raises std::invalid_argument.
Json format_audit_event(const Json& row);

}  // namespace veldra::client::api
