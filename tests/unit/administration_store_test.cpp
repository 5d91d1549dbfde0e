// nimbra-local's template and connector tables: associations through the project's permitted
// templates, and resource pages that continue where they stopped.
#include <gtest/gtest.h>

#include "nimbra_local/veldra/connector_store.hpp"
#include "nimbra_local/veldra/template_store.hpp"
#include "support/temp_dir.hpp"

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

TEST(template_store, associations_follow_the_projects_permitted_templates) {
  ::veldra::testing::TempDir dir;
  // Each test gets its own database file in a fresh directory, so the store starts empty.
  Database db((dir / "db").string());
  TemplateStore store(db);
  json shots =
      store.create("lib",
                   {{"assetTemplateName", "Shots"},
                    {"assetTemplateConfig",
                     {{"assetNameRegex", "^s"}, {"assetMetadataConfig", {{"type", "array"}}}}}},
                   "user-1");
  const std::string id = shots["templateId"];
  // The metadata config stays inside assetTemplateConfig and is also returned as
  // assetMetadataSchema, in compact JSON text form.
  EXPECT_EQ(shots["assetMetadataSchema"], R"({"type":"array"})");
  // A template created without a name takes its id as its name and gets an empty config.
  json unnamed = store.create("lib", json::object(), "user-1");
  EXPECT_EQ(unnamed["templateName"], unnamed["templateId"]);
  EXPECT_EQ(unnamed["assetTemplateConfig"], json::object());

  // A project can permit a template through a top-level permittedTemplateIds or through one inside
  // projectConfig. Both are honoured, but the library must also match.
  const json permitting = {{"projectId", "p1"}, {"permittedTemplateIds", {"x", id}}};
  const json configured = {{"projectId", "p2"},
                           {"projectConfig", {{"permittedTemplateIds", {id}}}}};
  const json other = {{"projectId", "p3"}, {"permittedTemplateIds", {"x"}}};
  // An association holds the project id and the template's id, name and current config. A project
  // that does not permit the template yields an empty optional.
  EXPECT_EQ(store.association("lib", permitting, id),
            (json{{"projectId", "p1"},
                  {"templateId", id},
                  {"templateName", "Shots"},
                  {"assetTemplateConfig", shots["assetTemplateConfig"]}}));
  EXPECT_TRUE(store.association("lib", configured, id));
  EXPECT_FALSE(store.association("lib", other, id));
  EXPECT_FALSE(store.association("other-lib", permitting, id));  // another library's template

  // The update keeps the name and replaces the config. The new config has no assetMetadataConfig,
  // so the schema field disappears.
  auto updated = store.update("lib", id, {{"assetTemplateConfig", {{"assetNameRegex", "^t"}}}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["templateName"], "Shots");
  EXPECT_FALSE(updated->contains("assetMetadataSchema"));
  EXPECT_EQ(store.association("lib", permitting, id)->at("assetTemplateConfig"),
            (json{{"assetNameRegex", "^t"}}));
  // A config that is not an object is refused.
  EXPECT_THROW(store.create("lib", {{"assetTemplateConfig", "text"}}, "u"), std::invalid_argument);
  EXPECT_TRUE(store.remove("lib", id));
  EXPECT_FALSE(store.association("lib", permitting, id));
  // Only the unnamed template remains after Shots is removed.
  EXPECT_EQ(store.list("lib").size(), 1u);
}

TEST(connector_store, resource_pages_continue_filter_by_read_state_and_mark_read) {
  ::veldra::testing::TempDir dir;
  Database db((dir / "db").string());
  ConnectorStore store(db);
  const std::string id = store.create("lib", {{"connectorName", "inbox"}}, "u")["connectorId"];
  // This adds 5 resources of one type and returns their ids in order. The 2 resources of another
  // type must not appear in the notification pages.
  json added = store.add_resources(id, "notification", {{"n", 1}}, 5);
  store.add_resources(id, "other", json::object(), 2);

  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // With page size 2 and 5 resources, the pages hold 2, 2 and 1 ids. The last page has no
  // nextToken, which ends the loop after 3 pages, with every id seen once in creation order.
  do {
    json page = *store.resources("lib", id, "notification", "", 2, token);
    for (const auto& resource : page["resources"]) seen.push_back(resource["resourceId"]);
    token = page.value("nextToken", "");
    ++pages;
  } while (!token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(json(seen), added);

  // markRead counts each distinct existing id once. The duplicate and the unknown "nope" add
  // nothing, so updated is 1.
  EXPECT_EQ(
      store.act("lib", id,
                {{"action", "markRead"}, {"parameters", {{"ids", {added[1], added[1], "nope"}}}}}),
      (json{{"updated", 1}}));
  // The parameters string is a JSON filter on read state. It finds 4 unread resources, and the
  // single read one is the id just marked.
  json unread = *store.resources("lib", id, "notification", R"({"read": false})", 100, "");
  EXPECT_EQ(unread["resources"].size(), 4u);
  json read = *store.resources("lib", id, "notification", R"({"read": true})", 100, "");
  ASSERT_EQ(read["resources"].size(), 1u);
  EXPECT_EQ(read["resources"][0]["resourceId"], added[1]);

  // An unknown connector, or a connector of another library, gives no page rather than an error.
  EXPECT_FALSE(store.resources("lib", "connector-none", "notification", "", 10, ""));
  EXPECT_FALSE(store.resources("other-lib", id, "notification", "", 10, ""));
  // Parameters that are not a JSON object, and a token the store never issued, are both rejected.
  for (const auto& [parameters, next] : {std::pair{"[1]", ""}, std::pair{"", "abc"}})
    EXPECT_THROW(store.resources("lib", id, "notification", parameters, 10, next),
                 std::invalid_argument);
  EXPECT_THROW(store.act("lib", id, {{"action", "explode"}}), std::invalid_argument);
  EXPECT_THROW(store.create("lib", {{"connectorName", nullptr}}, "u"), std::invalid_argument);

  // Removing a connector deletes its resource rows. Creating another connector afterwards still
  // leaves zero rows for the old id.
  ASSERT_TRUE(store.remove("lib", id));
  store.create("lib", {{"connectorName", "again"}}, "u");
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM connector_resources WHERE connector_id=?", {id})[0][0],
            SqlValue(0LL));
}

}  // namespace
}  // namespace nimbra_local::veldra
