/*
 * Turns user audit queries into the service's filter body, and turns the service's positional
 * result rows into readable records. Operators map through a fixed table, each timestamp range
 * adds two filters, and query_audit_events sends the body in a single POST with the token and
 * result limit. format_audit_event reads a 13-element row, parsing its numbers from text.
 */
#include "client/api/audit.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "client/api/resource_operation_api_client.hpp"

namespace veldra::client::api {

std::string audit_operator_symbol(const std::string& op) {
  // Matched exactly and case-sensitively; "eq"/"equals", "ge"/"gte" and "le"/"lte" are synonyms.
  static const std::pair<const char*, const char*> OPERATORS[] = {
      {"eq", "="},   {"equals", "="}, {"contains", ":"}, {"startswith", "^"}, {"ge", ">="},
      {"gte", ">="}, {"le", "<="},    {"lte", "<="},     {"gt", ">"},         {"lt", "<"}};
  for (const auto& [name, symbol] : OPERATORS)
    if (op == name) return symbol;
  throw std::invalid_argument("Invalid operator '" + op + "'");
}

std::string quoted_local_date(std::int64_t milliseconds) {
  // Floor division, so negative times fall on the earlier second: -1500 ms gives -1 - 1 = -2 s,
  // while -1000 ms gives -1 s.
  std::int64_t seconds = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&when, &local))
    throw std::invalid_argument("Timestamp out of range: " + std::to_string(milliseconds));
  char text[32];
  // The quotes are part of the format, so the result carries them; 32 bytes fit the 12 characters.
  std::strftime(text, sizeof text, "'%Y/%m/%d'", &local);
  return text;
}

Json audit_query_body(const std::vector<TimestampRange>& timestamp_ranges,
                      const std::string& operation, const std::vector<AuditFilter>& filters) {
  Json mapped = Json::array();
  // An unknown operator throws while filters are being mapped, so no body is returned.
  for (const auto& filter : filters)
    mapped.push_back({{"field", filter.field},
                      {"operator", audit_operator_symbol(filter.op)},
                      {"value", filter.value}});
  for (const auto& [start, end] : timestamp_ranges) {
    mapped.push_back(
        {{"field", "timestamp"}, {"operator", "between"}, {"value", Json::array({start, end})}});
    mapped.push_back({{"field", "date"},
                      {"operator", "between"},
                      {"value", Json::array({quoted_local_date(start), quoted_local_date(end)})}});
  }
  return Json{{"operation", operation}, {"filters", std::move(mapped)}};
}

namespace {

// An element as text: strings as they are, null as "", anything else in its JSON form.
std::string element_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

template <typename Number>
Number read_number(const Json& row, std::size_t index, const char* what) {
  std::string text = element_text(row[index]);
  Number number{};
  // The whole text must parse: an empty text, "12abc" or a bare string such as "x" throws, naming
  // the element and what it was meant to hold. A JSON number is read through its dumped form.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(
        fmt::format("Audit row element {} ({}) is not a number: '{}'", index, what, text));
  return number;
}

}  // namespace

Json format_audit_event(const Json& row) {
  constexpr std::size_t COLUMNS = 13;
  if (!row.is_array() || row.size() < COLUMNS)
    throw std::invalid_argument(fmt::format("An audit row has {} elements; 13 are expected: {}",
                                            row.is_array() ? row.size() : 0, row.dump()));
  std::int64_t milliseconds =
      element_text(row[1]).empty() ? 0 : read_number<std::int64_t>(row, 1, "timestamp");
  std::int64_t seconds = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (!gmtime_r(&when, &utc))
    throw std::invalid_argument(fmt::format("Audit timestamp out of range: {}", milliseconds));
  char datetime[48];
  std::strftime(datetime, sizeof datetime, "%Y-%m-%d %H:%M:%S UTC", &utc);
  // A JSON false and the string "false" both read as "false" here. A status of 404 fails, 200 does
  // not, and an empty status is not checked.
  bool failed = element_text(row[3]) == "false" ||
                (!element_text(row[4]).empty() && read_number<long long>(row, 4, "status") > 200);
  // Latency is required and read in nanoseconds: 250000000 becomes 0.25.
  double latency = read_number<double>(row, 5, "latency") / 1'000'000'000.0;
  // The other elements are copied as JSON values, unconverted.
  return Json{{"user_id", row[0]},        {"datetime", datetime},
              {"operation_name", row[2]}, {"success", failed ? "No" : "Yes"},
              {"status_code", row[4]},    {"latency", latency},
              {"library_id", row[6]},     {"project_id", row[7]},
              {"asset_id", row[8]},       {"file_id", row[9]},
              {"path_id", row[10]},       {"template_id", row[11]},
              {"connector_id", row[12]}};
}

Json query_audit_events(const AuditQuery& query, const IniConfig* config) {
  Json body = audit_query_body(query.timestamp_ranges, query.operation, query.filters);
  // An absent token is sent as an empty string, and the result limit is passed on as its optional.
  return invoke_asset_operation(std::move(body), config, ResourceOp::POST, {},
                                Resource::AUDIT_EVENTS, {}, query.max_results,
                                query.next_token.value_or(""));
}

}  // namespace veldra::client::api
