// veldra-portal: a stand-in for the desktop Veldra Portal application.
//
//   veldra-portal login --profile NAME --admin-profile ADMIN   mint a portal user through
//       nimbra-local's control path (signed with ADMIN's keys) and write profile NAME
//   veldra-portal get-credentials --profile NAME   print fresh credentials and an access token
//   veldra-portal logout --profile NAME             revoke the user's tokens and forget them
//
// Its state lives in ~/.veldra-portal/NAME.json (mode 600).
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/ini.hpp"
#include "common/private_file.hpp"
#include "vireo/service_client.hpp"
#include "vireo/session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path state_path(const std::string& profile) {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".veldra-portal" / (profile + ".json");
}

json control(const std::string& admin_profile, const std::string& path, const json& body) {
  auto session =
      std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = admin_profile});
  vireo::ServiceClient client(session, "_control", {}, "control");
  return client.send_json({.operation = "PortalControl",
                           .method = "POST",
                           .path = path,
                           .headers = {{"content-type", "application/json"}},
                           .body = body.dump()});
}

void set_profile(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string path = vireo::config_file_path();
  auto ini = veldra::IniConfig::read_file(path).value_or(veldra::IniConfig{});
  const std::string section = name == "default" ? "default" : "profile " + name;
  ini.add_section(section);
  for (const auto& [key, value] : values) ini.set(section, key, value);
  veldra::write_private_file(path, ini.to_string());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Stand-in for the desktop Veldra Portal application.", "veldra-portal");
  app.require_subcommand(1);
  std::string profile, admin_profile = "local";
  auto* login = app.add_subcommand("login", "Sign a user in and write the profile.");
  login->add_option("--profile", profile)->required();
  login->add_option("--admin-profile", admin_profile,
                    "Profile holding nimbra-local's administrator keys.");
  auto* get =
      app.add_subcommand("get-credentials", "Print credentials and an access token as JSON.");
  get->add_option("--profile", profile)->required();
  auto* logout = app.add_subcommand("logout", "Sign the user out.");
  logout->add_option("--profile", profile)->required();
  CLI11_PARSE(app, argc, argv);

  try {
    if (*login) {
      auto admin = vireo::load_profile(admin_profile);
      if (!admin) throw std::runtime_error("no administrator profile " + admin_profile);
      json user = control(admin_profile, "/portal-users", {{"name", profile}});
      veldra::write_private_file(
          state_path(profile),
          json{{"userId", user["userId"]}, {"adminProfile", admin_profile}}.dump());
      const std::string self = fs::canonical("/proc/self/exe").string();
      set_profile(profile,
                  {{"region", admin->count("region") ? admin->at("region") : vireo::DEFAULT_REGION},
                   {"endpoint_url", admin->count("endpoint_url") ? admin->at("endpoint_url") : ""},
                   {"credential_process", self + " get-credentials --profile " + profile},
                   {"user_id", user["userId"].get<std::string>()}});
      std::cout << "Logged in as " << user["userId"].get<std::string>() << std::endl;
      return 0;
    }
    std::ifstream in(state_path(profile));
    if (!in) {
      std::cerr << "Not logged in for profile " << profile << std::endl;
      return 1;
    }
    json state = json::parse(in);
    if (*get) {
      json minted = control(state["adminProfile"], "/portal-tokens",
                            {{"userId", state["userId"]}, {"name", profile}});
      const auto& credentials = minted["credentials"];
      std::cout << json{{"Version", 1},
                        {"AccessKeyId", credentials["accessKeyId"]},
                        {"SecretAccessKey", credentials["secretAccessKey"]},
                        {"SessionToken", credentials["sessionToken"]},
                        {"Expiration", credentials["expiration"]},
                        {"AccessToken", minted["accessToken"]}}
                       .dump()
                << std::endl;
      return 0;
    }
    control(state["adminProfile"], "/portal-tokens/revoke", {{"userId", state["userId"]}});
    fs::remove(state_path(profile));
    std::cout << "Logged out" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "veldra-portal: " << error.what() << std::endl;
    return 1;
  }
}
