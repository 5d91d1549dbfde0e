// veldra-portal: a stand-in for the desktop Veldra Portal application, honest against
// nimbra-local: its users, tokens and credentials are minted and revoked there, through the
// control path, signed with an administrator profile's keys.
//
// State: ~/.veldra-portal/NAME.json (mode 600) holds the profile's user id, the administrator
// profile and whether the profile is signed in.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/ini.hpp"
#include "common/json_text.hpp"
#include "common/private_file.hpp"
#include "vireo/service_client.hpp"
#include "vireo/session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Appended to the help output. The environment variables it lists are read only by login.
constexpr const char* USAGE_FOOTER = R"(Commands:
  setup --profile NAME [--admin-profile ADMIN]
      Create a portal user and write Nimbra profile NAME for it (region, endpoint_url,
      credential_process, user_id), signed out.
  login --profile NAME [--admin-profile ADMIN]
      Sign NAME in (setting it up first when needed), as the desktop application does once the
      user has logged in.
  get-credentials --profile NAME
      Print {"Version", "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration",
      "AccessToken"} freshly minted; while NAME is signed out, prints {"Error"} and
      fails (status 1).
  logout --profile NAME
      Revoke the user's tokens and credentials and sign NAME out (the profile stays set up).

ADMIN defaults to "local" (the profile nimbra-local --write-profile wrote).

The environment plays the user and a failing application during login:
  VELDRA_PORTAL_LOGIN_DELAY_MS     wait this long first (the user at the browser); default 0
  VELDRA_PORTAL_LOGIN_OUTPUT_BYTES write this many bytes of filler to standard error first
  VELDRA_PORTAL_LOGIN_STATUS       a non-zero status: exit with it without signing in
  VELDRA_PORTAL_LOGIN_SIGN_IN      "0": end without signing in (with the status above, or 0)
  VELDRA_PORTAL_LOGIN_OUTPUT       the text to print on standard output instead of the usual line
)";

// An unset variable and an empty one both give empty text.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty or unset gives 0. std::stoll throws on text with no leading number, and the length check
// rejects trailing text: "250" gives 250, "250ms" throws.
long long env_number(const char* name) {
  std::string text = env(name);
  if (text.empty()) return 0;
  std::size_t used = 0;
  long long value = std::stoll(text, &used);
  if (used != text.size()) throw std::runtime_error(std::string(name) + " is not a number");
  return value;
}

// Without HOME the state lands under /.veldra-portal.
fs::path state_path(const std::string& profile) {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".veldra-portal" / (profile + ".json");
}

// A missing or unopenable file gives nullopt, which the callers treat as a profile that is not set
// up.
std::optional<json> read_state(const std::string& profile) {
  std::ifstream in(state_path(profile));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return veldra::parse_json_bounded(text.str());
}

void write_state(const std::string& profile, const json& state) {
  veldra::write_private_file(state_path(profile), state.dump());
}

// Builds a new session from the administrator profile on every call and POSTs the JSON body to the
// given control path; the parsed reply is returned.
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

// Reads the whole config file, starting empty when it cannot be read, sets only the given keys in
// the profile's section and rewrites the file, leaving other sections and keys as they were. The
// default profile's section has no "profile " prefix.
void set_profile(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string path = vireo::config_file_path();
  auto ini = veldra::IniConfig::read_file(path).value_or(veldra::IniConfig{});
  const std::string section = name == "default" ? "default" : "profile " + name;
  ini.add_section(section);
  for (const auto& [key, value] : values) ini.set(section, key, value);
  veldra::write_private_file(path, ini.to_string());
}

// A new portal user for `profile`, its Nimbra profile written, signed out.
json set_up(const std::string& profile, const std::string& admin_profile) {
  // Fails before any user is created when the administrator profile cannot be loaded.
  auto admin = vireo::load_profile(admin_profile);
  if (!admin) throw std::runtime_error("no administrator profile " + admin_profile);
  json user = control(admin_profile, "/portal-users", {{"name", profile}});
  const std::string user_id = user["userId"].get<std::string>();
  // Creating a user hands out a first token; a signed-out profile holds none.
  control(admin_profile, "/portal-tokens/revoke", {{"userId", user_id}});
  json state{{"userId", user_id}, {"adminProfile", admin_profile}, {"signedIn", false}};
  write_state(profile, state);
  // The absolute path of this executable, so credential_process runs it whatever the caller's
  // working directory or PATH.
  const std::string self = fs::canonical("/proc/self/exe").string();
  // Region and endpoint are copied from the administrator profile, so the new profile talks to the
  // same server.
  set_profile(profile,
              {{"region", admin->count("region") ? admin->at("region") : vireo::DEFAULT_REGION},
               {"endpoint_url", admin->count("endpoint_url") ? admin->at("endpoint_url") : ""},
               {"credential_process", self + " get-credentials --profile " + profile},
               {"user_id", user_id}});
  return state;
}

int login(const std::string& profile, const std::string& admin_profile) {
  auto state = read_state(profile);
  auto values = vireo::load_profile(profile);
  // Any mismatch sets up afresh and creates a new portal user: no state, no profile, no user_id in
  // the profile, or a user_id other than the state's.
  if (!state || !values || values->count("user_id") == 0 ||
      values->at("user_id") != (*state)["userId"].get<std::string>())
    state = set_up(profile, admin_profile);

  // Lines of 1023 dots plus a newline, 1024 bytes each, rounded up: 1500 asks for 2 lines, 2048
  // bytes.
  if (long long filler = env_number("VELDRA_PORTAL_LOGIN_OUTPUT_BYTES"); filler > 0) {
    const std::string line(1023, '.');
    for (long long written = 0; written < filler; written += 1024) std::cerr << line << '\n';
    std::cerr << std::flush;
  }
  if (long long delay = env_number("VELDRA_PORTAL_LOGIN_DELAY_MS"); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const int status = static_cast<int>(env_number("VELDRA_PORTAL_LOGIN_STATUS"));
  const std::string output = env("VELDRA_PORTAL_LOGIN_OUTPUT");
  // Either trigger ends here and leaves the state file untouched, so a freshly set-up profile
  // stays signed out. The status returned is 0 when only SIGN_IN is "0".
  if (status != 0 || env("VELDRA_PORTAL_LOGIN_SIGN_IN") == "0") {
    std::cout << (output.empty() ? "Login was not completed for profile " + profile : output)
              << std::endl;
    return status;
  }
  // Signing in proves the user can get a token; get-credentials mints its own each time.
  control((*state)["adminProfile"], "/portal-tokens",
          {{"userId", (*state)["userId"]}, {"name", profile}});
  (*state)["signedIn"] = true;
  // Written only after the token call returned; if it throws, main reports the error and the
  // profile stays signed out.
  write_state(profile, *state);
  std::cout << (output.empty() ? "Logged in as " + (*state)["userId"].get<std::string>() : output)
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Stand-in for the desktop Veldra Portal application.", "veldra-portal");
  app.footer(USAGE_FOOTER);
  app.require_subcommand(1);
  // Shared by all subcommands. Only setup and login take --admin-profile; get-credentials and
  // logout use the administrator profile recorded in the state.
  std::string profile, admin_profile = "local";
  auto* setup = app.add_subcommand("setup", "Set a profile up, signed out.");
  setup->add_option("--profile", profile)->required();
  setup->add_option("--admin-profile", admin_profile,
                    "Profile holding nimbra-local's administrator keys.");
  auto* login_command = app.add_subcommand("login", "Sign a profile in.");
  login_command->add_option("--profile", profile)->required();
  login_command->add_option("--admin-profile", admin_profile,
                            "Profile holding nimbra-local's administrator keys.");
  auto* get =
      app.add_subcommand("get-credentials", "Print credentials and an access token as JSON.");
  get->add_option("--profile", profile)->required();
  auto* logout = app.add_subcommand("logout", "Sign a profile out.");
  logout->add_option("--profile", profile)->required();
  // Returns from main on a parse error or help request, before the try block.
  CLI11_PARSE(app, argc, argv);

  try {
    if (*setup) {
      auto state = set_up(profile, admin_profile);
      std::cout << "Set up profile " << profile << " for " << state["userId"].get<std::string>()
                << std::endl;
      return 0;
    }
    if (*login_command) return login(profile, admin_profile);
    // Both remaining commands, get-credentials and logout, need the state.
    auto state = read_state(profile);
    if (*get && (!state || !state->value("signedIn", false))) {
      // On standard output, which its callers read but do not show: the SDK polls this during
      // a login, and the user's terminal should not fill up with the refusals.
      std::cout << json{{"Error", (state ? "Not logged in for profile " : "Profile ") + profile +
                                      (state ? "" : " is not set up")}}
                       .dump()
                << std::endl;
      return 1;
    }
    // Reached only by logout, since get-credentials without state returned above.
    if (!state) {
      std::cerr << "Profile " << profile << " is not set up" << std::endl;
      return 1;
    }
    if (*get) {
      // Every call mints new credentials. The reply's fields are renamed to the credential_process
      // output names, with Version 1.
      json minted = control((*state)["adminProfile"], "/portal-tokens",
                            {{"userId", (*state)["userId"]}, {"name", profile}});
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
    // Revokes even when already signed out. The profile and state file stay, so a later login
    // signs in again without creating a new user.
    control((*state)["adminProfile"], "/portal-tokens/revoke", {{"userId", (*state)["userId"]}});
    (*state)["signedIn"] = false;
    write_state(profile, *state);
    std::cout << "Logged out of profile " << profile << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "veldra-portal: " << error.what() << std::endl;
    return 1;
  }
}
