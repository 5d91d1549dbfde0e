/*
 * Tests the API client's request-path builder, its body and list helpers, and its per-thread
 * correlation-id stack. build_path is checked against a table of resource kinds, ids, queries and
 * paging values together with the exact strings it must produce. The correlation test pushes and
 * pops ids on one thread and reads the stack from a second thread.
 */
#include "client/api/api_client.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace veldra::client::api {
namespace {

// Each case lists build_path's inputs in argument order, followed by the expected path, always for
// library lib-1.
TEST(api_client, build_path_rules) {
  const std::string L = "lib-1";
  // Libraries and telemetry ignore ids, query and paging. Other resources nest under
  // /libraries/lib-1 with project, asset, file and version ids in that order. No resource and no
  // ids means the projects list, while no resource with only a template id means that template.
  struct Case {
    std::optional<Resource> resource;
    PathIds ids;
    Query query;
    std::optional<int> max_results;
    std::string next_token;
    // For association resources, the given ids choose the parent: ASSET_TEMPLATE_ASSOCIATIONS sits
    // under the connector when a connector id is given, and under the project when a project id is
    // given. A path id such as dir%2Ff is kept as given, not encoded again.
    std::string expected;
  } cases[] = {
      {Resource::LIBRARIES, {}, Json{{"a", "b"}}, 5, "t", "/libraries"},
      {Resource::TELEMETRY, {.project_id = "p"}, {}, 0, "", "/telemetry"},
      {Resource::ASSETS,
       {.project_id = "p", .asset_id = "a"},
       {},
       0,
       "",
       "/libraries/lib-1/projects/p/assets/a"},
      {Resource::ASSETS,
       {.project_id = "p"},
       Json{{"asset_name", "my file/1"}},
       0,
       "",
       "/libraries/lib-1/projects/p/assets?asset_name=my%20file%2F1"},
      {Resource::FILES,
       {.project_id = "p", .asset_id = "a"},
       std::string("a=b c&flag"),
       5,
       "",
       "/libraries/lib-1/projects/p/assets/a/files?a=b%20c&flag&maxResults=5"},
      {Resource::ASSETS,
       {.project_id = "p"},
       Json::object(),
       0,
       "",
       "/libraries/lib-1/projects/p/assets"},
      {Resource::FILES,
       {.project_id = "p", .asset_id = "a"},
       Json{{"root", "r"}},
       10,
       "tok",
       "/libraries/lib-1/projects/p/assets/a/files?root=r&maxResults=10&nextToken=tok"},
      {std::nullopt, {}, {}, 0, "", "/libraries/lib-1/projects"},
      {Resource::PROJECTS, {}, {}, 0, "", "/libraries/lib-1/projects"},
      {Resource::SEARCH_ASSETS, {}, {}, 0, "", "/libraries/lib-1/search-assets"},
      {Resource::PROJECT_ASSOCIATIONS,
       {.project_id = "p", .template_id = "t"},
       {},
       0,
       "",
       "/libraries/lib-1/asset-templates/t/project-associations/p"},
      {Resource::ASSET_TEMPLATE_ASSOCIATIONS,
       {.template_id = "t", .connector_id = "c"},
       {},
       0,
       "",
       "/libraries/lib-1/connectors/c/asset-template-associations/t"},
      {Resource::CONNECTOR_ASSOCIATIONS,
       {.template_id = "t", .connector_id = "c"},
       {},
       0,
       "",
       "/libraries/lib-1/asset-templates/t/connector-associations/c"},
      {Resource::ASSET_TEMPLATE_ASSOCIATIONS,
       {.project_id = "p", .template_id = "t"},
       {},
       0,
       "",
       "/libraries/lib-1/projects/p/asset-template-associations/t"},
      {Resource::CONNECTOR_RESOURCES,
       {.connector_id = "c"},
       Json{{"resourceType", "x"}},
       50,
       "",
       "/libraries/lib-1/connectors/c/resources?resourceType=x&maxResults=50"},
      {std::nullopt, {.template_id = "t"}, {}, 0, "", "/libraries/lib-1/asset-templates/t"},
      {Resource::FILES,
       {.project_id = "p", .asset_id = "a", .path_id = "dir%2Ff", .version_id = "v1"},
       {},
       0,
       "",
       "/libraries/lib-1/projects/p/assets/a/files/dir%2Ff/versions/v1"},
      {Resource::MEMBERS,
       {.project_id = "p", .principal_id = "u1"},
       {},
       0,
       "",
       "/libraries/lib-1/projects/p/members/u1"},
      // The containment test looks at the whole path, ids included.
      {Resource::ASSETS,
       {.project_id = "my-assets"},
       {},
       0,
       "",
       "/libraries/lib-1/projects/my-assets"},
      {Resource::CREDENTIALS,
       {.project_id = "p"},
       Json{{"request_type", "user"},
            {"file_info", Json{{"hashes", {"h1", "h2"}}}},
            {"force", true}},
       0,
       "",
       "/libraries/lib-1/projects/p/"
       "credentials?request_type=user&file_info=%7B%27hashes%27%3A%20%5B%27h1%27%2C%20"
       "%27h2%27%5D%7D&force=True"},
  };
  // A JSON-object query is percent-encoded, with / as %2F and space as %20. A string query keeps
  // its pairs and encodes only spaces. An empty object adds no ?. maxResults and then nextToken
  // follow the query, and only when set. Nested values and booleans are written in Python repr
  // style, so true becomes True. The failing row prints its expected path.
  for (auto& c : cases)
    EXPECT_EQ(build_path(c.resource, c.ids, c.query, c.max_results, c.next_token, L), c.expected)
        << c.expected;
}

// Keys are rewritten at every depth, including inside arrays. Each segment after the first is
// capitalised with its other letters lowercased, so asset_ID becomes assetId and x_y_z becomes
// xYZ. String values are left alone.
TEST(api_client, bodies_and_lists) {
  EXPECT_EQ(
      to_camel_case(Json::parse(
          R"({"correlation_id": 1, "file_info": [{"asset_ID": {"x_y_z": 2}}], "plain": "a_b"})")),
      Json::parse(
          R"({"correlationId": 1, "fileInfo": [{"assetId": {"xYZ": 2}}], "plain": "a_b"})"));
  // Null or an empty object gives an empty array, and a present key gives its array. Any other
  // object is wrapped as a single-element array.
  EXPECT_EQ(unwrap_list_response("projects", Json()), Json::array());
  EXPECT_EQ(unwrap_list_response("projects", Json::object()), Json::array());
  EXPECT_EQ(unwrap_list_response("projects", Json{{"projects", {1, 2}}}), Json({1, 2}));
  EXPECT_EQ(unwrap_list_response("projects", Json{{"projectId", "p"}}),
            Json::array({Json{{"projectId", "p"}}}));
}

TEST(api_client, correlation_stack_is_per_thread) {
  EXPECT_EQ(get_correlation_id(), std::nullopt);
  // This pushes a new random version-4 UUID tagged with the function name.
  std::string outer = set_correlation_id("create_asset");
  EXPECT_TRUE(std::regex_match(
      outer, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The top id is reused when the function name matches the top entry; a different name pushes a
  // new id.
  EXPECT_EQ(set_new_or_get_correlation_id("create_asset"), outer);
  std::string inner = set_new_or_get_correlation_id("get_project");
  EXPECT_NE(inner, outer);
  EXPECT_EQ(get_function_id(), "get_project");
  // A new thread starts with an empty stack, so it sees no id even though this thread holds two.
  std::thread([] { EXPECT_EQ(get_correlation_id(), std::nullopt); }).join();
  // Pops return ids last in, first out, and nullopt once the stack is empty.
  EXPECT_EQ(pop_correlation_id(), inner);
  EXPECT_EQ(pop_correlation_id(), outer);
  EXPECT_EQ(pop_correlation_id(), std::nullopt);
}

}  // namespace
}  // namespace veldra::client::api
