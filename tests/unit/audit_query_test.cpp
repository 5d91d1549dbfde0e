// nimbra-local's audit queries: the operators on each kind of field, and/or, ranges and paging.
#include "nimbra_local/veldra/audit_query.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

// Three events: 2024-03-15 08:30:00 UTC, one day later, and at the epoch's second millisecond.
std::vector<AuditRow> events() {
  // Each event gives thirteen fields in the column order that answer rows keep, with the user id
  // first and the timestamp in milliseconds second. The paging test checks the second event's
  // whole row against this order.
  return {
      {"user-a", 1710491400000, "ListAssets", true, 200, 500, "lib", "p1", "", "", "", "", ""},
      {"user-b", 1710577800000, "CreateAsset", false, 403, 2000000, "lib", "p2", "a1", "", "", "t",
       ""},
      {"user-a", 2, "ListProjects", true, 200, 1500, "lib", "", "", "", "", "", "c"},
  };
}

// Turns an answer into one "user@timestamp" string per row, from columns 0 and 1, which come back
// as text. The first event becomes "user-a@1710491400000", so a case can compare the whole ordered
// result with one equality.
std::vector<std::string> users_of(const json& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer["rows"])
    out.push_back(row[0].get<std::string>() + "@" + row[1].get<std::string>());
  return out;
}

// Each case runs all three events through one filter list joined by its operation and expects the
// survivors in their input order. "between" includes both bounds: {1, 2} keeps the event at 2. The
// date bounds are quoted strings, and only the second event falls on that day. "and" of user-a
// with latency >= 1000 keeps only c (1500, not 500). "or" keeps b for its user and a for its
// project p1.
TEST(audit_query, filters_select_rows_by_each_operator) {
  struct Case {
    json filters;
    const char* operation;
    std::vector<std::string> expected;
  };
  // The labels are built in the same form users_of produces, so expected and actual strings match
  // exactly.
  const std::string a = "user-a@1710491400000", b = "user-b@1710577800000", c = "user-a@2";
  const Case cases[] = {
      {json::array(), "and", {a, b, c}},
      {{{{"field", "user_id"}, {"operator", "="}, {"value", "user-a"}}}, "and", {a, c}},
      {{{{"field", "operation_name"}, {"operator", ":"}, {"value", "Asset"}}}, "and", {a, b}},
      {{{{"field", "operation_name"}, {"operator", "^"}, {"value", "List"}}}, "and", {a, c}},
      // Numbers compare as numbers: 500 < 1500 < 2000000, though "500" > "1500" as text.
      {{{{"field", "latency"}, {"operator", ">="}, {"value", "1500"}}}, "and", {b, c}},
      {{{{"field", "latency"}, {"operator", ">"}, {"value", "1500"}}}, "and", {b}},
      {{{{"field", "latency"}, {"operator", "<="}, {"value", 1500}}}, "and", {a, c}},
      {{{{"field", "status_code"}, {"operator", "<"}, {"value", "300"}}}, "and", {a, c}},
      {{{{"field", "is_success"}, {"operator", "="}, {"value", "false"}}}, "and", {b}},
      {{{{"field", "timestamp"}, {"operator", "between"}, {"value", {1, 2}}}}, "and", {c}},
      {{{{"field", "date"}, {"operator", "between"}, {"value", {"'2024/03/16'", "'2024/03/16'"}}}},
       "and",
       {b}},
      {{{{"field", "user_id"}, {"operator", "="}, {"value", "user-a"}},
        {{"field", "latency"}, {"operator", ">="}, {"value", "1000"}}},
       "and",
       {c}},
      {{{{"field", "user_id"}, {"operator", "="}, {"value", "user-b"}},
        {{"field", "project_id"}, {"operator", "="}, {"value", "p1"}}},
       "or",
       {a, b}},
  };
  // A page size of 0 still returns every match, as the empty filter list's three rows show.
  // Streaming the filters into the message shows which case failed.
  for (const auto& test : cases)
    EXPECT_EQ(users_of(run_audit_query(
                  events(), {{"operation", test.operation}, {"filters", test.filters}}, 0, "")),
              test.expected)
        << test.filters;
}

// With a page size of 2, the three events split into pages of two and one. The second call passes
// back the first answer's nextToken. Every field of a row comes back as a string: false as "false"
// and 2000000 as "2000000".
TEST(audit_query, rows_keep_the_column_order_and_pages_continue_by_token) {
  auto first = run_audit_query(events(), {{"operation", "and"}, {"filters", json::array()}}, 2, "");
  EXPECT_EQ(first["rows"][1], json::array({"user-b", "1710577800000", "CreateAsset", "false", "403",
                                           "2000000", "lib", "p2", "a1", "", "", "t", ""}));
  ASSERT_TRUE(first.contains("nextToken"));
  auto second = run_audit_query(events(), {{"operation", "and"}, {"filters", json::array()}}, 2,
                                first["nextToken"]);
  EXPECT_EQ(second["rows"].size(), 1u);
  EXPECT_FALSE(second.contains("nextToken"));
  // A page that exactly holds the last match carries no token, so a token only appears when rows
  // remain.
  auto exact = run_audit_query(events(), {{"operation", "and"}, {"filters", json::array()}}, 3, "");
  EXPECT_FALSE(exact.contains("nextToken"));
}

// One bad query per line: an unknown operation, an unknown field, an unknown operator, a
// non-number on a numeric field, "between" on a text field, "between" with one bound, substring
// matching on a number, and a filter with no value. Most omit "operation", so only their filter is
// at fault.
TEST(audit_query, queries_that_make_no_sense_are_refused) {
  const json bad[] = {
      {{"operation", "xor"}, {"filters", json::array()}},
      {{"filters", {{{"field", "color"}, {"operator", "="}, {"value", "x"}}}}},
      {{"filters", {{{"field", "latency"}, {"operator", "~"}, {"value", "1"}}}}},
      {{"filters", {{{"field", "latency"}, {"operator", ">="}, {"value", "fast"}}}}},
      {{"filters", {{{"field", "user_id"}, {"operator", "between"}, {"value", {"a", "b"}}}}}},
      {{"filters", {{{"field", "timestamp"}, {"operator", "between"}, {"value", {1}}}}}},
      {{"filters", {{{"field", "latency"}, {"operator", ":"}, {"value", "1"}}}}},
      {{"filters", {{{"field", "user_id"}, {"operator", "="}}}}},
  };
  for (const auto& query : bad)
    EXPECT_THROW(run_audit_query(events(), query, 0, ""), std::invalid_argument) << query;
  EXPECT_THROW(run_audit_query(events(), json::object(), 0, "x1"), std::invalid_argument);
}

}  // namespace
}  // namespace nimbra_local::veldra
