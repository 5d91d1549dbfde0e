// The library id through the built binary: an account with many libraries and none configured.
#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

class cli_library_id : public PlatformTest {
 protected:
  cli_library_id() {
    write_text(home_.path() / ".veldra-mgmt" / "config",
               "[defaults]\nnimbra_profile_name = local\n");
    vireo::ServiceClient control(session_, "_control", config_, "control");
    for (int i = 2; i <= 41; ++i)
      control.send_json({.operation = "AddLibrary",
                         .method = "POST",
                         .path = "/libraries",
                         .headers = {{"content-type", "application/json"}},
                         .body = json{{"name", "library " + std::to_string(i)}}.dump()});
  }
  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env.emplace("VELDRA_MGMT_OPT_OUT", std::nullopt);  // telemetry on
    return run_veldra_mgmt(args, home_.path().string(), options);
  }
};

TEST_F(cli_library_id, listing_41_libraries_succeeds_and_telemetry_drops_its_event) {
  auto listed = run({"library", "list", "--output", "json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 41u) << listed.out;
  EXPECT_EQ(listed.err.find("terminate"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find("Multiple libraries"), std::string::npos) << listed.err;
  // Every event needs the library id, which cannot be had: none reached the service.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  EXPECT_EQ(
      control.send_json({.operation = "Read", .method = "GET", .path = "/telemetry"})["events"]
          .size(),
      0u);
}

}  // namespace
}  // namespace veldra::testing
