// The request bodies and row formatting of the administration operations that need no service.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/api/asset_sessions.hpp"
#include "client/api/audit.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

using veldra::testing::ScopedEnv;

// Every listed name, including both aliases of each comparison, maps to its symbol. Names are
// case-sensitive, so "EQ" is refused, and a symbol such as "=" is not accepted as a name. A
// refusal reaches the caller of audit_query_body as invalid_argument, with the operator quoted in
// the message.
TEST(audit, operators_map_to_symbols_and_unknown_ones_are_refused) {
  const std::pair<const char*, const char*> table[] = {
      {"eq", "="},   {"equals", "="}, {"contains", ":"}, {"startswith", "^"}, {"ge", ">="},
      {"gte", ">="}, {"le", "<="},    {"lte", "<="},     {"gt", ">"},         {"lt", "<"}};
  for (const auto& [op, symbol] : table) EXPECT_EQ(audit_operator_symbol(op), symbol) << op;
  for (const char* bad : {"between", "EQ", "", "="}) {
    try {
      audit_query_body({}, "and", {{"latency", bad, "1"}});
      // This is reached only if no exception was thrown.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid operator '") + bad + "'");
    }
  }
}

TEST(audit, ranges_add_a_timestamp_and_a_local_date_filter_after_the_user_filters) {
  // TZ holds for this scope, and tzset makes the C library reread it, so local dates use a fixed
  // offset of +9 hours.
  ScopedEnv zone("TZ", "JST-9");  // nine hours east of UTC, no daylight saving
  tzset();
  // 2024-03-15 23:00:00 UTC is already 2024-03-16 in that zone; 2024-03-14 14:59:59.999 UTC is
  // still 2024-03-14 23:59:59.999 there.
  Json body = audit_query_body({{1710543600000, 1710428399999}, {1, 2}}, "or",
                               {{"latency", "ge", "1000"}, {"user_id", "equals", "u"}});
  // User filters come first, in their given order. Each range then adds a timestamp filter with
  // its bounds unchanged and a date filter holding each bound's local date, quoted as
  // 'YYYY/MM/DD'. The range {1, 2} milliseconds stays on 1970/01/01 even nine hours ahead.
  EXPECT_EQ(body.dump(),
            R"({"operation":"or","filters":[)"
            R"({"field":"latency","operator":">=","value":"1000"},)"
            R"({"field":"user_id","operator":"=","value":"u"},)"
            R"({"field":"timestamp","operator":"between","value":[1710543600000,1710428399999]},)"
            R"({"field":"date","operator":"between","value":["'2024/03/16'","'2024/03/14'"]},)"
            R"({"field":"timestamp","operator":"between","value":[1,2]},)"
            R"({"field":"date","operator":"between","value":["'1970/01/01'","'1970/01/01'"]}]})");
}

// Builds a 13-column audit row with fixed values. changes holds index/value pairs, so {4, "201"}
// overwrites column 4, and a trailing unpaired entry is ignored.
Json row(std::vector<Json> changes) {
  Json r = Json::array({"user-1", "1710491400000", "ListAssets", "true", "200", "1500000000", "lib",
                        "proj", "asset", "file", "path", "tmpl", "conn"});
  for (std::size_t i = 0; i + 1 < changes.size(); i += 2) r[changes[i].get<int>()] = changes[i + 1];
  return r;
}

TEST(audit, rows_become_readable_events) {
  // Column 1, 1710491400000 ms, becomes 2024-03-15 08:30:00 UTC. Column 5, 1500000000, becomes a
  // latency of 1.5, that is, divided by 1e9.
  Json event = format_audit_event(row({}));
  EXPECT_EQ(event.dump(),
            R"({"user_id":"user-1","datetime":"2024-03-15 08:30:00 UTC","operation_name":)"
            R"("ListAssets","success":"Yes","status_code":"200","latency":1.5,"library_id":"lib",)"
            R"("project_id":"proj","asset_id":"asset","file_id":"file","path_id":"path",)"
            R"("template_id":"tmpl","connector_id":"conn"})");
  struct Case {
    std::vector<Json> changes;
    const char* success;
  };
  // In these cases success is Yes only when column 3 is not false (as a string or a boolean) and
  // the status is 200, empty or null. A status of 201 or 500 gives No.
  const Case cases[] = {
      {{4, "201"}, "No"}, {{3, "false"}, "No"},          {{3, false}, "No"},
      {{4, ""}, "Yes"},   {{4, nullptr, 3, "x"}, "Yes"}, {{4, 500, 3, "true"}, "No"}};
  for (const auto& c : cases) EXPECT_EQ(format_audit_event(row(c.changes))["success"], c.success);
  // An empty timestamp is read as zero, the epoch.
  EXPECT_EQ(format_audit_event(row({1, ""}))["datetime"], "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(format_audit_event(row({5, 1000}))["latency"], 1e-06);

  // An empty latency, a non-numeric timestamp or status, a row that is too short and a non-array
  // are each refused with invalid_argument.
  for (const Json& bad :
       {row({5, ""}), row({1, "soon"}), row({4, "OK"}), Json::array({"u"}), Json::object()})
    EXPECT_THROW(format_audit_event(bad), std::invalid_argument) << bad;
}

// file_info with file_hashes appears only when hashes are given. Operations and locations are
// written in lower snake case.
TEST(asset_sessions, credentials_query_carries_file_info_only_with_hashes) {
  EXPECT_EQ(asset_credentials_query(AccessRequestOp::WRITE, AccessLocation::MANIFEST_AND_DATA,
                                    std::nullopt)
                .dump(),
            R"({"request_type":"user","operation":"write","location":"manifest_and_data"})");
  EXPECT_EQ(asset_credentials_query(AccessRequestOp::READ, AccessLocation::DATA,
                                    std::vector<std::string>{"h1", "h2"})
                .dump(),
            R"({"request_type":"user","operation":"read","location":"data",)"
            R"("file_info":{"file_hashes":["h1","h2"]}})");
  EXPECT_EQ(access_value(AccessLocation::MANIFEST), "manifest");
}

}  // namespace
}  // namespace veldra::client::api
