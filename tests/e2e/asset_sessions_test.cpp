// Access sessions against nimbra-local: the service scopes the credentials and Cask enforces them.
#include "client/api/asset_sessions.hpp"

#include "client/api/client_context.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "e2e/platform_fixture.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;
namespace api = veldra::client::api;
namespace config = veldra::client::config;

// Each test gets a new project named "Scoped", two data objects with hashes aa11 and bb22, and one
// manifest object. Sessions can then be checked against objects both inside and outside their
// scope.
class asset_sessions : public PlatformTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  asset_sessions() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    // This selects the local profile before any API call, so the project POST below runs under it.
    config::set_setting("defaults.nimbra_profile_name", "local");
    // The service's JSON reply is kept. project_id, data_key and manifest_prefix read its
    // projectId, rootPrefix and manifestPrefix fields.
    project_ = api::invoke_asset_operation(json{{"projectName", "Scoped"}}, nullptr,
                                           api::ResourceOp::POST, {}, api::Resource::PROJECTS);
    auto admin = cask_client();
    // The admin client writes these objects, so they exist no matter what the scoped sessions are
    // allowed to do.
    for (const char* hash : {"aa11", "bb22"})
      admin.put_object(bucket_, data_key(hash), {.data = std::string("content of ") + hash});
    admin.put_object(bucket_, manifest_prefix() + "/m_input", {.data = "manifest"});
  }
  std::string project_id() const { return project_["projectId"]; }
  std::string data_key(const std::string& hash) const {
    // For example, a rootPrefix of "R" with hash "aa11" gives "R/Data/aa11.xxh128".
    return project_["rootPrefix"].get<std::string>() + "/Data/" + hash + ".xxh128";
  }
  std::string manifest_prefix() const { return project_["manifestPrefix"]; }

  json project_;
};

TEST_F(asset_sessions, a_data_read_reaches_its_hashes_and_nothing_beside_them) {
  auto client =
      api::get_asset_cask_client(api::AccessRequestOp::READ, api::AccessLocation::DATA,
                                 project_id(), std::nullopt, std::vector<std::string>{"aa11"});
  EXPECT_EQ(client->get_object_bytes(bucket_, data_key("aa11")), "content of aa11");
  // The second member of error_of's result is the HTTP status. The other hash is refused, even
  // though it lies under the same data prefix.
  EXPECT_EQ(error_of([&] { client->get_object_bytes(bucket_, data_key("bb22")); }).second, 403);
  EXPECT_EQ(
      error_of([&] { client->get_object_bytes(bucket_, manifest_prefix() + "/m_input"); }).second,
      403);
  // A read session may not write, even to a hash it was not given.
  EXPECT_EQ(
      error_of([&] { client->put_object(bucket_, data_key("cc33"), {.data = "new"}); }).second,
      403);

  // Without hashes a data read covers the whole data prefix, and a manifest session only the
  // manifests.
  auto all_data = api::get_asset_cask_client(api::AccessRequestOp::READ, api::AccessLocation::DATA,
                                             project_id());
  EXPECT_EQ(all_data->get_object_bytes(bucket_, data_key("bb22")), "content of bb22");
  auto manifests = api::get_asset_cask_client(api::AccessRequestOp::READ,
                                              api::AccessLocation::MANIFEST, project_id());
  EXPECT_EQ(manifests->get_object_bytes(bucket_, manifest_prefix() + "/m_input"), "manifest");
  // The scope runs both ways: a manifest session cannot read data objects.
  EXPECT_EQ(error_of([&] { manifests->get_object_bytes(bucket_, data_key("aa11")); }).second, 403);
}

TEST_F(asset_sessions, write_sessions_write_and_every_session_takes_the_configured_region) {
  auto session =
      api::get_asset_session(api::AccessRequestOp::WRITE, api::AccessLocation::MANIFEST_AND_DATA,
                             project_id(), std::string("asset-0123"));
  EXPECT_EQ(session->region(), api::get_vireo3_session()->region());
  // The scoped session holds its own credentials, not the fixture's. The writes below therefore
  // prove that the scoped grant allows them.
  EXPECT_NE(session->credentials().access_key_id, session_->credentials().access_key_id);
  auto writer = api::get_cask_client(session);
  writer->put_object(bucket_, data_key("dd44"), {.data = "written"});
  writer->put_object(bucket_, manifest_prefix() + "/n_input", {.data = "m2"});
  // Reading the object back with the admin client confirms the scoped write was stored.
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, data_key("dd44")), "written");
}

TEST_F(asset_sessions, a_session_for_an_unknown_project_is_refused) {
  try {
    api::get_asset_session(api::AccessRequestOp::READ, api::AccessLocation::DATA,
                           "project-unknown");
    // This is reached only if the unknown project yields a session instead of throwing.
    ADD_FAILURE();
  } catch (const client::VeldraMgmtOperationError& error) {
    // The service's not-found reply surfaces as this exact message.
    EXPECT_STREQ(error.what(), "Attempt to obtain credentials returned not found.");
  }
}

}  // namespace
}  // namespace veldra::testing
