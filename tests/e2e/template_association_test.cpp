// Validation against a template that the service associates with a project: the configuration
// travels from the template through the association record to the folder-structure check.
#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/api/templates.hpp"
#include "client/api/validation.hpp"
#include "client/config/config_file.hpp"
#include "e2e/platform_fixture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;
namespace api = veldra::client::api;
namespace config = veldra::client::config;

class template_association : public PlatformTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  template_association() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    config::set_setting("defaults.nimbra_profile_name", "local");
    const json rules = {
        {"permittedFolderStructure",
         {{{"path", "textures/"}, {"allowedFileTypes", {"png"}}, {"required", true}},
          {{"path", "README.md"}}}}};
    template_ = api::create_asset_template(
        {.template_config_json = rules.dump(), .template_name = "Textures only"});
    project_ = api::invoke_asset_operation(
        json{{"projectName", "Templated"},
             {"projectConfig", {{"permittedTemplateIds", {template_id()}}}}},
        nullptr, api::ResourceOp::POST, {}, api::Resource::PROJECTS);
  }
  std::string template_id() const { return template_.value("templateId", ""); }
  std::string project_id() const { return project_.value("projectId", ""); }

  json template_, project_;
};

TEST_F(template_association, the_structure_check_uses_the_associated_configuration) {
  ASSERT_FALSE(template_id().empty()) << template_.dump();
  TempDir asset;
  write_text(asset / "README.md", "read me");
  write_text(asset / "textures" / "wood.png", "png");

  auto result = api::validate_asset_structure({asset.path().string()}, project_id(), template_id());
  EXPECT_EQ(result["valid"], true) << result.dump();
  EXPECT_EQ(result["errors"], json::array());

  // A file type the rule does not allow, and a file no rule covers.
  write_text(asset / "textures" / "notes.txt", "text");
  write_text(asset / "extra.bin", "bytes");
  result = api::validate_asset_structure({asset.path().string()}, project_id(), template_id());
  EXPECT_EQ(result["valid"], false) << result.dump();
  EXPECT_GE(result["errors"].size(), 2u) << result.dump();

  // A template the project does not permit is reported, not raised.
  result = api::validate_asset_structure({asset.path().string()}, project_id(), "template-none");
  EXPECT_EQ(result["valid"], false);
  EXPECT_EQ(result["errors"],
            json::array({"Template template-none not associated with project " + project_id()}));
}

}  // namespace
}  // namespace veldra::testing
