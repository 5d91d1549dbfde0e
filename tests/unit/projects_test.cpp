#include "client/api/projects.hpp"

#include <gtest/gtest.h>

#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

using testing::ScopedEnv;
using testing::ScopedHome;

TEST(projects, configuration_conversion) {
  struct Case {
    Json given;
    Json sent;
  } cases[] = {
      {{{"allowNonTemplatedAssets", "TRUE"}}, {{"allowNonTemplatedAssets", true}}},
      {{{"allowNonTemplatedAssets", "yes"}}, {{"allowNonTemplatedAssets", false}}},
      {{{"allowNonTemplatedAssets", false}}, {{"allowNonTemplatedAssets", false}}},
      {{{"allowNonTemplatedAssets", 1}}, {{"allowNonTemplatedAssets", 1}}},
      {{{"latitude", "47.6"}, {"longitude", " -122.3 "}},
       {{"latitude", 47.6}, {"longitude", -122.3}}},
      {{{"latitude", 12}}, {{"latitude", 12}}},
      {{{"custom", {{"a", "1"}}}, {"thumbnailHash", "ab"}},
       {{"custom", {{"a", "1"}}}, {"thumbnailHash", "ab"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_project_config(c.given), c.sent) << c.given.dump();
  for (const char* bad : {"north", "", "47.6x", "nan", "inf"})
    EXPECT_THROW(convert_project_config({{"longitude", bad}}), std::invalid_argument) << bad;
}

// Every input mistake below fails before a request: no endpoint is configured, so a request
// would end the process ("Failed to get usable API endpoint").
TEST(projects, input_checks_come_before_any_request) {
  ScopedHome home;
  ScopedEnv opt_out("VELDRA_MGMT_OPT_OUT", "true");
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const job_attachments::MisconfiguredInputsError& error) {
      return std::string("misconfigured: ") + error.what();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  };
  const std::string type_error =
      "misconfigured: Invalid principal_type. Must be one of: USER, GROUP";
  const std::string level_error =
      "misconfigured: Invalid membership_level. Must be one of: VIEWER, CONSUMER, CONTRIBUTOR, "
      "MANAGER, OWNER";
  EXPECT_EQ(message([] { add_member_to_project("p", "u", "user", "VIEWER"); }), type_error);
  EXPECT_EQ(message([] { add_member_to_project("p", "u", "USER", "viewer"); }), level_error);
  EXPECT_EQ(message([] { add_member_to_project("p", "u", "ROLE", "ADMIN"); }), type_error);
  EXPECT_EQ(message([] { update_project_member("p", "u", "ADMIN"); }), level_error);

  testing::TempDir dir;
  testing::write_text(dir / "bad.gif", "GIF89a");
  auto thumbnail = (dir / "bad.gif").string();
  EXPECT_EQ(message([&] { create_project({.thumbnail_file = thumbnail}, nullptr, true); }),
            "misconfigured: Thumbnail rejected: Nonvalid thumbnail file extension .gif. Allowed "
            "extensions are {'.jpg', '.png', '.avif', '.jpeg', '.webp'}");
  testing::write_text(dir / "ok.png", "png");
  EXPECT_EQ(create_project({.thumbnail_file = (dir / "ok.png").string()}, nullptr, true),
            std::nullopt);

  EXPECT_NE(message([&] {
              create_or_update_project(std::nullopt,
                                       {.project_config_file = (dir / "absent.json").string()});
            }).find("absent.json"),
            std::string::npos);
  testing::write_text(dir / "broken.json", "{not json");
  EXPECT_NE(message([&] {
              create_or_update_project(std::nullopt,
                                       {.project_config_file = (dir / "broken.json").string()});
            }).find("parse error"),
            std::string::npos);
  EXPECT_EQ(message([] {
              create_or_update_project(std::nullopt,
                                       {.project_config_json = "{\"latitude\": \"x\"}"});
            }),
            "The project configuration member \"latitude\" is not a number: 'x'");
  EXPECT_EQ(message([] { create_or_update_project(std::nullopt, {.project_config_json = "[1]"}); }),
            "The project configuration must be a JSON object.");
}

}  // namespace
}  // namespace veldra::client::api
