#include "nimbra_local/veldra/audit_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

constexpr int DEFAULT_PAGE = 20;
constexpr int MAX_PAGE = 100;

std::string utc_date(long long milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &utc);
  return text;
}

bool numeric_field(const std::string& field) {
  return field == "timestamp" || field == "status_code" || field == "latency";
}

// A field's value: the number for numeric fields, else the text.
struct Value {
  std::optional<double> number;
  std::string text;
};

Value field_value(const AuditRow& event, const std::string& field) {
  if (field == "timestamp") return {static_cast<double>(event.timestamp_ms), ""};
  if (field == "status_code") return {static_cast<double>(event.status_code), ""};
  if (field == "latency") return {static_cast<double>(event.latency_ns), ""};
  if (field == "date") return {std::nullopt, utc_date(event.timestamp_ms)};
  if (field == "is_success") return {std::nullopt, event.success ? "true" : "false"};
  const std::pair<const char*, const std::string*> texts[] = {
      {"user_id", &event.user_id},          {"operation_name", &event.operation_name},
      {"library_id", &event.library_id},    {"project_id", &event.project_id},
      {"asset_id", &event.asset_id},        {"file_id", &event.file_id},
      {"path_id", &event.path_id},          {"template_id", &event.template_id},
      {"connector_id", &event.connector_id}};
  for (const auto& [name, value] : texts)
    if (field == name) return {std::nullopt, *value};
  throw std::invalid_argument("Unknown field '" + field + "'");
}

// A filter value as the field needs it: a number for numeric fields, text without the quotes a
// date may carry otherwise.
Value operand(const std::string& field, const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (field == "date" && text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    text = text.substr(1, text.size() - 2);
  if (!numeric_field(field)) return {std::nullopt, text};
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(fmt::format("The value '{}' of {} is not a number", text, field));
  return {number, ""};
}

int compare(const Value& a, const Value& b) {
  if (a.number) return *a.number < *b.number ? -1 : *a.number > *b.number ? 1 : 0;
  return a.text.compare(b.text) < 0 ? -1 : a.text.compare(b.text) > 0 ? 1 : 0;
}

using Test = std::function<bool(const AuditRow&)>;

Test compile_filter(const json& filter) {
  if (!filter.is_object() || !filter.contains("field") || !filter["field"].is_string() ||
      !filter.contains("operator") || !filter["operator"].is_string() || !filter.contains("value"))
    throw std::invalid_argument("A filter needs field, operator and value");
  const std::string field = filter["field"], op = filter["operator"];
  if (std::none_of(std::begin(AUDIT_FIELDS), std::end(AUDIT_FIELDS),
                   [&](const char* known) { return field == known; }))
    throw std::invalid_argument("Unknown field '" + field + "'");
  const json& value = filter["value"];
  if (op == "between") {
    if (field != "timestamp" && field != "date")
      throw std::invalid_argument("between applies to timestamp and date only");
    if (!value.is_array() || value.size() != 2)
      throw std::invalid_argument("between needs two values");
    Value low = operand(field, value[0]), high = operand(field, value[1]);
    return [=](const AuditRow& event) {
      Value mine = field_value(event, field);
      return compare(mine, low) >= 0 && compare(mine, high) <= 0;
    };
  }
  if (value.is_structured()) throw std::invalid_argument("The value of " + op + " is one value");
  Value given = operand(field, value);
  if (op == ":" || op == "^") {
    if (numeric_field(field)) throw std::invalid_argument(op + " applies to text fields only");
    return [=](const AuditRow& event) {
      std::string mine = field_value(event, field).text;
      return op == ":" ? mine.find(given.text) != std::string::npos : mine.starts_with(given.text);
    };
  }
  const std::pair<const char*, std::function<bool(int)>> orderings[] = {
      {"=", [](int c) { return c == 0; }},
      {">=", [](int c) { return c >= 0; }},
      {"<=", [](int c) { return c <= 0; }},
      {">", [](int c) { return c > 0; }},
      {"<", [](int c) { return c < 0; }}};
  for (const auto& [symbol, accepts] : orderings)
    if (op == symbol)
      return [=, accepts = accepts](const AuditRow& event) {
        return accepts(compare(field_value(event, field), given));
      };
  throw std::invalid_argument("Unknown operator '" + op + "'");
}

json row_of(const AuditRow& event) {
  return json::array({event.user_id, std::to_string(event.timestamp_ms), event.operation_name,
                      event.success ? "true" : "false", std::to_string(event.status_code),
                      std::to_string(event.latency_ns), event.library_id, event.project_id,
                      event.asset_id, event.file_id, event.path_id, event.template_id,
                      event.connector_id});
}

}  // namespace

json run_audit_query(const std::vector<AuditRow>& events, const json& query, int max_results,
                     const std::string& next_token) {
  if (!query.is_object()) throw std::invalid_argument("The query must be a JSON object");
  const std::string operation = query.value("operation", "and");
  if (operation != "and" && operation != "or")
    throw std::invalid_argument("operation must be and or or");
  std::vector<Test> tests;
  const json filters = query.value("filters", json::array());
  if (!filters.is_array()) throw std::invalid_argument("filters must be a list");
  for (const auto& filter : filters) tests.push_back(compile_filter(filter));

  std::size_t offset = 0;
  if (!next_token.empty()) {
    auto [end, error] =
        std::from_chars(next_token.data(), next_token.data() + next_token.size(), offset);
    if (error != std::errc() || end != next_token.data() + next_token.size())
      throw std::invalid_argument("nextToken is not valid");
  }
  const std::size_t page = max_results <= 0 ? DEFAULT_PAGE : std::min(max_results, MAX_PAGE);

  json answer = {{"rows", json::array()}};
  std::size_t matched = 0;
  for (const auto& event : events) {
    bool keep = tests.empty() || operation == "and";
    for (const auto& test : tests) {
      bool passes = test(event);
      if (operation == "and" && !passes) {
        keep = false;
        break;
      }
      if (operation == "or" && passes) {
        keep = true;
        break;
      }
    }
    if (!keep) continue;
    if (matched++ < offset) continue;
    if (answer["rows"].size() == page) {
      answer["nextToken"] = std::to_string(offset + page);
      break;
    }
    answer["rows"].push_back(row_of(event));
  }
  return answer;
}

}  // namespace nimbra_local::veldra
