/*
 * Registers the "audit" group and its one command, "query-events", which asks the service for
 * audit events and prints them. The option setup binds command-line values to fields of an
 * AuditState, and a check after parsing rejects any incomplete timestamp range or filter. The run
 * step copies that state into an api::AuditQuery, calls query_audit_events inside reporting with a
 * failure prefix, and reshapes the reply through present. An AuditState begins with the operation
 * "and", 20 results and no pagination token.
 */
#include "client/api/audit.hpp"

#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/reporting.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
using Json = nlohmann::ordered_json;

// This text is used only as help; the run step copies each filter's three words into the query as
// they were given.
constexpr const char* FILTER_HELP =
    "Filter as field, operator, value. Can be specified multiple times.\n"
    "\n"
    "String fields: operation_name (use 'eq', 'startswith', 'contains')\n"
    "\n"
    "String fields: user_id, library_id, project_id, asset_id, file_id, path_id, template_id, "
    "connector_id (use 'eq')\n"
    "\n"
    "String fields: is_success (use 'eq')\n"
    "\n"
    "Numeric fields: latency, status_code (use 'eq', 'gt', 'lt', 'ge', 'le')\n"
    "\n"
    "Example: --filter user_id eq 'some-user-id' --filter latency ge 1000";

struct AuditState {
  // Each inner vector holds one --timestamp-range occurrence, which should be a start and an end
  // in milliseconds.
  std::vector<std::vector<std::int64_t>> timestamp_ranges;
  std::string operation = "and";
  // Each inner vector holds one --filter occurrence: field, operator, value.
  std::vector<std::vector<std::string>> filters;
  int max_results = 20;
  std::optional<std::string> next_token;
};

// Rows become readable events; an answer without rows is shown as the service gave it.
Json present(const Json& response) {
  // For example, {"rows": []} or a reply that is not an object is returned unchanged.
  if (!response.is_object() || !response.contains("rows") || !response["rows"].is_array() ||
      response["rows"].empty())
    return response;
  Json events = Json::array();
  for (const auto& row : response["rows"]) events.push_back(api::format_audit_event(row));
  // A missing or non-string token becomes "", so a reshaped answer always has a nextToken key.
  Json token = response.contains("nextToken") && response["nextToken"].is_string()
                   ? response["nextToken"]
                   : Json("");
  return Json{{"events", std::move(events)}, {"nextToken", std::move(token)}};
}

}  // namespace

CLI::App* register_audit_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("audit", "Commands to query the audit log.");

  add_command<AuditState>(
      *group, table, "query-events",
      "Query the library's audit events, filtered by timestamp ranges and field filters.",
      OptionSet::BASE,
      [](CLI::App& command, AuditState& state) {
        // With a vector of vectors, expected(2) makes each occurrence a group of two values.
        command
            .add_option("--timestamp-range", state.timestamp_ranges,
                        "Timestamp range as start,end in milliseconds. Can be specified multiple "
                        "times.")
            ->expected(2)
            ->allow_extra_args(false);
        command
            .add_option("--operation", state.operation, "Logical operator for combining filters")
            ->transform(CLI::IsMember({"and", "or"}, CLI::ignore_case))
            ->capture_default_str();
        command.add_option("--filter", state.filters, FILTER_HELP)
            ->expected(3)
            ->allow_extra_args(false);
        command
            .add_option("--max-results", state.max_results, "Maximum number of results to return")
            ->capture_default_str();
        command.add_option("--next-token", state.next_token, "Pagination token");
        // The framework takes a short last group; each must be complete.
        command.parse_complete_callback([&state] {
          // For example, "--timestamp-range 1000" leaves a group of size 1 and raises
          // ArgumentMismatch("--timestamp-range", 2, 1).
          for (const auto& range : state.timestamp_ranges)
            if (range.size() != 2)
              throw CLI::ArgumentMismatch("--timestamp-range", 2, range.size());
          for (const auto& filter : state.filters)
            if (filter.size() != 3) throw CLI::ArgumentMismatch("--filter", 3, filter.size());
        });
      },
      [](AuditState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting("Failed to query audit events:", [&] {
          // In C++20, designated initializers must follow the declaration order of AuditQuery's
          // members.
          api::AuditQuery query{.operation = state.operation,
                                .next_token = state.next_token,
                                .max_results = state.max_results};
          for (const auto& range : state.timestamp_ranges)
            query.timestamp_ranges.emplace_back(range.at(0), range.at(1));
          for (const auto& filter : state.filters)
            query.filters.push_back({filter.at(0), filter.at(1), filter.at(2)});
          return present(api::query_audit_events(query, configuration.get()));
        });
      });
  return group;
}

}  // namespace veldra::cli::groups
