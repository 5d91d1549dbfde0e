// The administration command groups through the built binary against nimbra-local: templates,
// connectors with their resources, libraries and audit queries, in both output modes.
#include <algorithm>

#include "e2e/cli_fixture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// Fixture helpers for driving the built command line and inspecting the local service: lines
// splits JSON-mode output, run_json runs a command that must print a single JSON value, control
// talks to the service's control API, and audited counts requests the service recorded, so a test
// can prove a command sent nothing.
class cli_admin : public CliTest {
 protected:
  // The JSON lines a command printed.
  std::vector<json> lines(const ProcessResult& result) {
    // Each newline-ended chunk of stdout is parsed as one JSON document, so the output must be
    // JSON lines only: a blank line or any YAML or plain text makes json::parse throw.
    std::vector<json> out;
    std::size_t start = 0;
    while (start < result.out.size()) {
      auto end = result.out.find('\n', start);
      out.push_back(json::parse(result.out.substr(start, end - start)));
      // When the output ends in '\n', the last find returns the final index and start jumps to
      // size(), so no empty trailing chunk is parsed; without a final newline, npos takes the rest
      // of the string.
      start = end == std::string::npos ? result.out.size() : end + 1;
    }
    return out;
  }
  // Forces JSON mode, then checks status 0 and exactly one printed line with non-fatal EXPECTs, so
  // a failing check still returns something the test can go on using.
  json run_json(const std::vector<std::string>& args) {
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--output", "json"});
    auto result = run(with);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto parsed = lines(result);
    EXPECT_EQ(parsed.size(), 1u) << result.out;
    // With no output at all, a null json is returned instead of calling back() on an empty vector.
    return parsed.empty() ? json() : parsed.back();
  }
  // Every call opens a new client for the "_control" service on the fixture's session and config
  // and returns the decoded JSON answer.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    vireo::ServiceClient client(session_, "_control", config_, "control");
    vireo::ServiceRequest request{.operation = "Control", .method = method, .path = path};
    // A body and its content-type header are attached only for a non-null body, so GETs such as
    // /audit go out without either.
    if (!body.is_null()) {
      request.headers = {{"content-type", "application/json"}};
      request.body = body.dump();
    }
    return client.send_json(request);
  }
  // How many audited requests went to paths ending in `suffix` with `method`.
  long audited(const std::string& method, const std::string& suffix) {
    auto rows = control("GET", "/audit")["audit"];
    // A row counts only when both the method matches exactly and the recorded path ends with the
    // suffix, so a suffix like "/asset-templates" matches whatever prefix the library path puts
    // before it.
    return std::count_if(rows.begin(), rows.end(), [&](const json& row) {
      return row["method"] == method && row["path"].get<std::string>().ends_with(suffix);
    });
  }
};

TEST_F(cli_admin, templates_are_created_read_updated_and_deleted_in_both_modes) {
  TempDir files;
  write_text(files / "config.json", R"({"assetNameRegex": "^from-file"})");

  // "JSON" in capitals still selects JSON mode: the two lines that follow are a title line and the
  // template record.
  auto created =
      run({"asset-template", "create", "--template-name", "Shots", "--template-config-json",
           R"({"assetNameRegex": "^shot_"})", "--output", "JSON"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  auto created_lines = lines(created);
  ASSERT_EQ(created_lines.size(), 2u) << created.out;
  EXPECT_EQ(created_lines[0], (json{{"messageType", "title"}, {"value", "Shots"}}));
  // The first template's generated id, reused to check list order, get, update and delete below.
  const std::string shots = created_lines[1]["templateId"];
  EXPECT_EQ(created_lines[1]["templateName"], "Shots");
  EXPECT_EQ(created_lines[1]["assetTemplateConfig"], (json{{"assetNameRegex", "^shot_"}}));

  // The file wins over the JSON text; verbose mode prints YAML and no title.
  auto from_file =
      run({"asset-template", "create", "--template-config-file", (files / "config.json").string(),
           "--template-config-json", R"({"assetNameRegex": "ignored"})"});
  ASSERT_EQ(from_file.status, 0) << from_file.out << from_file.err;
  // The leading "\n" requires templateId not to be the first YAML line, and with no title line
  // printed, the record's other fields come first.
  EXPECT_NE(from_file.out.find("\ntemplateId: template-"), std::string::npos) << from_file.out;
  EXPECT_NE(from_file.out.find("  assetNameRegex: ^from-file\n"), std::string::npos)
      << from_file.out;

  // Two templates exist now, and the one created first is listed first.
  auto listed = run_json({"asset-template", "list"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["templateId"], shots);

  auto got = run({"asset-template", "get", "--template-id", shots});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("templateName: Shots\n"), std::string::npos) << got.out;
  // Without an identifier the collection's answer is printed as it comes.
  EXPECT_EQ(run_json({"asset-template", "get"})["templates"].size(), 2u);
  // The not-found messages embed the library id, so it is read from the single listed library
  // first.
  const std::string library = run_json({"library", "list"})[0]["libraryId"];
  const std::string none = "Asset template template-none was not found in library " + library + ".";
  expect_not_found({"asset-template", "get", "--template-id", "template-none"}, none);
  expect_not_found({"asset-template", "delete", "--template-id", "template-none"}, none);
  // Update is checked by hand rather than through expect_not_found: the same message must appear
  // on stderr, newline-terminated, with status 1.
  auto update_none = run({"asset-template", "update", "--template-id", "template-none",
                          "--template-config-json", "{}"});
  EXPECT_EQ(update_none.status, 1);
  EXPECT_EQ(update_none.err, none + "\n");

  auto updated = run({"asset-template", "update", "--template-id", shots, "--template-config-json",
                      R"({"assetNameRegex": "^take_"})", "--output", "json"});
  ASSERT_EQ(updated.status, 0) << updated.out;
  auto updated_lines = lines(updated);
  ASSERT_EQ(updated_lines.size(), 2u);
  // For an update the title line carries the template id, not the name, while the record keeps the
  // name given at creation.
  EXPECT_EQ(updated_lines[0]["value"], shots);
  EXPECT_EQ(updated_lines[1]["assetTemplateConfig"]["assetNameRegex"], "^take_");
  EXPECT_EQ(updated_lines[1]["templateName"], "Shots");

  // An update without an identifier creates a template (title null).
  auto created_by_update =
      run({"asset-template", "update", "--template-config-json", "{}", "--output", "json"});
  ASSERT_EQ(created_by_update.status, 0) << created_by_update.out;
  EXPECT_EQ(lines(created_by_update)[0]["value"], nullptr);
  EXPECT_EQ(run_json({"asset-template", "list"}).size(), 3u);

  // A delete without an identifier is refused by the service and deletes nothing.
  auto delete_all = run({"asset-template", "delete", "--output", "json"});
  // A refused delete still prints an error line in JSON mode; at(0) fails the test instead of
  // reading past an empty result.
  EXPECT_EQ(delete_all.status, 1);
  EXPECT_EQ(lines(delete_all).at(0)["messageType"], "error") << delete_all.out;
  // Verbose mode fails the same way, and the list count of three confirms neither attempt removed
  // anything.
  EXPECT_EQ(run({"asset-template", "delete"}).status, 1);
  EXPECT_EQ(run_json({"asset-template", "list"}).size(), 3u);

  auto deleted = run({"asset-template", "delete", "--template-id", shots});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_EQ(run_json({"asset-template", "list"}).size(), 2u);
  EXPECT_EQ(run({"asset-template", "get", "--template-id", shots}).status, 1);
}

TEST_F(cli_admin, bad_template_configurations_fail_before_any_request) {
  // The POST count before the bad commands, compared at the end to show neither reached the
  // service.
  const long before = audited("POST", "/asset-templates");
  auto not_json = run({"asset-template", "create", "--template-config-json", "{oops"});
  EXPECT_EQ(not_json.status, 1);
  // Malformed inline JSON surfaces as the JSON library's parse_error text behind the CLI's generic
  // exception banner, with status 1.
  EXPECT_TRUE(
      not_json.out.starts_with("The Veldra Management CLI encountered the following "
                               "exception:\n[json.exception.parse_error"))
      << not_json.out;
  auto missing = run({"asset-template", "create", "--template-config-file", "/no/such/file.json",
                      "--output", "json"});
  EXPECT_EQ(missing.status, 1);
  // An unreadable config file is reported in the last JSON line with the operating-system error
  // text appended.
  EXPECT_EQ(lines(missing).back()["value"],
            "Could not read '/no/such/file.json': No such file or directory");
  EXPECT_EQ(audited("POST", "/asset-templates"), before);
}

TEST_F(cli_admin, connectors_are_managed_and_listed_by_name) {
  TempDir files;
  write_text(files / "webhook.json", R"({"connectorType": "webhook", "url": "http://hook"})");
  // The configuration's name wins over the option; the identifier prints as a JSON string.
  auto created =
      run({"connector", "create", "--connector-name", "ignored", "--connector-config-json",
           R"({"connectorName": "b", "connectorType": "x"})", "--output", "json"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // In JSON mode create prints only the new id as a JSON string, with no title line.
  const std::string b = lines(created).at(0).get<std::string>();
  EXPECT_TRUE(b.starts_with("connector-")) << created.out;
  auto created_a = run({"connector", "create", "--connector-name", "A", "--connector-config-file",
                        (files / "webhook.json").string()});
  ASSERT_EQ(created_a.status, 0) << created_a.out;
  EXPECT_TRUE(created_a.out.starts_with("connector-")) << created_a.out;
  // In verbose mode the id is a bare YAML scalar, closed by the document-end marker "..." and a
  // blank line.
  EXPECT_TRUE(created_a.out.ends_with("\n...\n\n")) << created_a.out;  // a YAML scalar

  // "A" precedes "b" in the listing; A was created second, so creation order is not what sets the
  // order here.
  auto listed = run_json({"connector", "list"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["connectorName"], "A");
  // Fields of the config file, such as url, appear as top-level members of the listed connector.
  EXPECT_EQ(listed[0]["url"], "http://hook");
  EXPECT_EQ(listed[1]["connectorName"], "b");
  EXPECT_EQ(listed[1]["connectorId"], b);

  auto got = run({"connector", "get", "--connector-id", b});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.starts_with("- connectorId: " + b + "\n")) << got.out;

  // The update's JSON has no connectorName, so the --connector-name value applies; update prints
  // the id as its result.
  auto updated = run_json({"connector", "update", "--connector-id", b, "--connector-name", "c",
                           "--connector-config-json", R"({"url": "http://new"})"});
  EXPECT_EQ(updated, b);
  auto after = run_json({"connector", "get", "--connector-id", b});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["connectorName"], "c");
  EXPECT_EQ(after[0]["url"], "http://new");
  // connectorType set at creation survives the update, so an update merges into the stored config
  // rather than replacing it.
  EXPECT_EQ(after[0]["connectorType"], "x");

  auto deleted = run({"connector", "delete", "--connector-id", b});
  EXPECT_EQ(deleted.status, 0);
  // A successful delete prints nothing at all in verbose mode.
  EXPECT_EQ(deleted.out, "");
  // Gone now: every command naming it says so.
  const std::string library = run_json({"library", "list"})[0]["libraryId"];
  const std::string gone = "Connector " + b + " was not found in library " + library + ".";
  // Each subcommand gets "connector" in front and "--connector-id <b>" at the end, so every one
  // names the deleted connector.
  for (std::vector<std::string> args : {std::vector<std::string>{"get"},
                                        {"delete"},
                                        {"update", "--connector-name", "d"},
                                        {"get-resources", "--resource-type", "notification"},
                                        {"update-resources", "--action", "markRead"}}) {
    args.insert(args.begin(), "connector");
    args.insert(args.end(), {"--connector-id", b});
    expect_not_found(args, gone);
  }

  // Missing required options give status 2, unlike the status 1 the service-level failures above
  // produce.
  EXPECT_EQ(run({"connector", "create"}).status, 2);
  EXPECT_EQ(run({"connector", "get"}).status, 2);
}

TEST_F(cli_admin, connector_resources_page_to_exactly_one_thousand_and_are_marked_read) {
  const std::string id = run_json({"connector", "create", "--connector-name", "inbox"});
  // 1050 notifications are seeded, more than the 1000 a single get-resources returns, plus 3 of
  // another type to check that types stay apart.
  control("POST", "/connector-resources",
          {{"connectorId", id}, {"resourceType", "notification"}, {"count", 1050}});
  control("POST", "/connector-resources",
          {{"connectorId", id}, {"resourceType", "other"}, {"count", 3}});

  auto all = run_json(
      {"connector", "get-resources", "--connector-id", id, "--resource-type", "notification"});
  // Only 1000 of the 1050 come back, fetched with ten GET requests.
  ASSERT_EQ(all["resources"].size(), 1000u);
  EXPECT_EQ(audited("GET", "/connectors/" + id + "/resources"), 10);
  // A set of 1000 distinct ids shows no page was fetched twice or overlapped another.
  std::set<std::string> ids;
  for (const auto& resource : all["resources"]) ids.insert(resource["resourceId"]);
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(run_json({"connector", "get-resources", "--connector-id", id, "--resource-type",
                      "other"})["resources"]
                .size(),
            3u);

  const std::string first = all["resources"][0]["resourceId"];
  // The --parameters text is passed on as JSON; marking one id reports "updated": 1.
  auto marked = run_json({"connector", "update-resources", "--connector-id", id, "--action",
                          "markRead", "--parameters", json{{"ids", {first}}}.dump()});
  EXPECT_EQ(marked["updated"], 1);
  // 1049 notifications remain unread, still more than 1000, so the filtered result is again capped
  // at 1000 and the marked one is not first.
  auto unread = run_json({"connector", "get-resources", "--connector-id", id, "--resource-type",
                          "notification", "--parameters", R"({"read": false})"});
  EXPECT_EQ(unread["resources"].size(), 1000u);
  EXPECT_NE(unread["resources"][0]["resourceId"], first);

  // Bad --parameters text gives status 1 and a parse-error message on stdout.
  auto bad_parameters = run({"connector", "update-resources", "--connector-id", id, "--action",
                             "markRead", "--parameters", "{nope"});
  EXPECT_EQ(bad_parameters.status, 1);
  EXPECT_NE(bad_parameters.out.find("parse error"), std::string::npos) << bad_parameters.out;
  auto bad_action =
      run({"connector", "update-resources", "--connector-id", id, "--action", "explode"});
  EXPECT_EQ(bad_action.status, 1);
  EXPECT_TRUE(bad_action.out.starts_with("Unknown action")) << bad_action.out;
}

TEST_F(cli_admin, audit_queries_print_formatted_events) {
  const std::string library = run_json({"library", "list"})[0]["libraryId"];
  // Five events: with range 1..2 and latency >= 1000, user-3 (latency 999), user-4 (timestamp 3)
  // and user-5 (other library) drop out, leaving user-1 and user-2.
  control(
      "POST", "/audit-events",
      {{"events",
        {{{"user_id", "user-1"},
          {"timestamp", 1},
          {"operation_name", "ListAssets"},
          {"status_code", 200},
          {"latency", 1500000000},
          {"library_id", library},
          {"project_id", "p1"}},
         {{"user_id", "user-2"},
          {"timestamp", 2},
          {"operation_name", "CreateAsset"},
          {"is_success", false},
          {"status_code", 403},
          {"latency", 2000},
          {"library_id", library}},
         {{"user_id", "user-3"}, {"timestamp", 2}, {"latency", 999}, {"library_id", library}},
         {{"user_id", "user-4"}, {"timestamp", 3}, {"latency", 5000}, {"library_id", library}},
         // Another library's row is not this library's audit.
         {{"user_id", "user-5"}, {"timestamp", 1}, {"latency", 5000}, {"library_id", "other"}}}}});

  // Query arguments: range 1 to 2, and one filter made of field, operator and value.
  auto example = run({"audit", "query-events", "--timestamp-range", "1", "2", "--filter", "latency",
                      "ge", "1000", "--output", "json"});
  ASSERT_EQ(example.status, 0) << example.out << example.err;
  // The members in their order, as printed.
  EXPECT_TRUE(example.out.starts_with(
      R"({"events": [{"user_id": "user-1", "datetime": "1970-01-01 00:00:00 UTC", )"
      R"("operation_name": "ListAssets", "success": "Yes", "status_code": "200", "latency": 1.5, )"
      R"("library_id": ")" +
      library +
      R"(", "project_id": "p1", "asset_id": "", "file_id": "", "path_id": "", )"
      R"("template_id": "", "connector_id": ""}, )"))
      << example.out;
  // The whole stdout is one JSON document, an object holding events and nextToken.
  auto found = json::parse(example.out);
  ASSERT_EQ(found["events"].size(), 2u) << found;
  // user-2 has is_success false and prints "No"; user-1 has no is_success, and with status 200 it
  // printed "Yes".
  EXPECT_EQ(found["events"][1]["success"], "No");
  // Latency is divided by 1e9 for printing: 2000 becomes 2e-06, and 1500000000 became 1.5 above.
  EXPECT_EQ(found["events"][1]["latency"], 2e-06);
  EXPECT_EQ(found["nextToken"], "");

  // Verbose mode prints the same answer as YAML under an "events:" key, and the user_id filter
  // leaves user-2 out.
  auto verbose = run({"audit", "query-events", "--timestamp-range", "1", "2", "--filter", "user_id",
                      "eq", "user-1"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_TRUE(verbose.out.starts_with("events:\n")) << verbose.out;
  EXPECT_NE(verbose.out.find("- user_id: user-1\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("datetime: 1970-01-01 00:00:00 UTC\n"), std::string::npos);
  EXPECT_EQ(verbose.out.find("user-2"), std::string::npos) << verbose.out;

  // Pages follow the token; "or" joins the filters.
  auto page =
      run_json({"audit", "query-events", "--timestamp-range", "1", "3", "--max-results", "3",
                "--operation", "OR", "--filter", "operation_name", "eq", "ListAssets"});
  // Three per page over range 1..3; four events of this library lie in it, so a token must follow.
  EXPECT_EQ(page["events"].size(), 3u);
  ASSERT_NE(page["nextToken"], "");
  // The same query with the token and "or" in lower case; three plus one makes all four, though
  // only user-1's row is ListAssets.
  auto rest = run_json({"audit", "query-events", "--timestamp-range", "1", "3", "--next-token",
                        page["nextToken"], "--operation", "or", "--filter", "operation_name", "eq",
                        "ListAssets"});
  EXPECT_EQ(rest["events"].size(), 1u);

  // Nothing matched: the service's answer as it came.
  EXPECT_EQ(run_json({"audit", "query-events", "--timestamp-range", "5", "6"}),
            (json{{"rows", json::array()}}));

  // The count of query POSTs before the bad operator, to show the operator is rejected before any
  // request.
  const long queries = audited("POST", "/audit-event-queries");
  auto bad_operator = run({"audit", "query-events", "--filter", "latency", "between", "1"});
  EXPECT_EQ(bad_operator.status, 1);
  EXPECT_EQ(bad_operator.out,
            "The Veldra Management CLI encountered the following exception:\nInvalid operator "
            "'between'\n");
  EXPECT_EQ(audited("POST", "/audit-event-queries"), queries);
  // Each malformed option set is a usage error with status 2: one timestamp, a non-numeric
  // timestamp, a filter missing its value, a non-numeric max, an unknown operation.
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"--timestamp-range", "1"},
                                                {"--timestamp-range", "1", "x"},
                                                {"--filter", "latency", "ge"},
                                                {"--max-results", "many"},
                                                {"--operation", "xor"}}) {
    std::vector<std::string> args = {"audit", "query-events"};
    args.insert(args.end(), usage.begin(), usage.end());
    EXPECT_EQ(run(args).status, 2) << usage[0];
  }
}

TEST_F(cli_admin, libraries_are_listed_and_read_in_both_modes) {
  auto listed = run_json({"library", "list"});
  ASSERT_EQ(listed.size(), 1u);
  const std::string library = listed[0]["libraryId"];
  auto got = run({"library", "get", "--library-id", library});
  EXPECT_EQ(got.status, 0);
  // Verbose output of a library is its YAML fields followed by a blank line.
  EXPECT_EQ(got.out, "libraryId: " + library + "\nname: Default library\n\n");
  EXPECT_EQ(run_json({"library", "get", "--library-id", library})["libraryId"], library);
  // Unknown libraries are reported against the account, not against a library as templates and
  // connectors are.
  expect_not_found({"library", "get", "--library-id", "library-none"},
                   "Library library-none was not found in this account.");
  // A library list answered with 404 is an empty list: nothing printed, status 0.
  inject_fault({{"service", "invoke"}, {"method", "GET"}, {"status", 404}, {"count", 1}});
  auto absent = run({"library", "list", "--output", "json"});
  EXPECT_EQ(absent.status, 0) << absent.out;
  EXPECT_EQ(absent.out, "");
}

}  // namespace
}  // namespace veldra::testing
