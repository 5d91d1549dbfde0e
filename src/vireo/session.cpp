/*
 * Builds a Session from a named profile. Settings come from the config file, environment variables
 * and options. Credentials come lazily from a chain of providers, tried in order on the first
 * credential_source call and then cached. RefreshableCredentials caches what a refresh function
 * returns and renews it as expiry nears. run_credential_process is one such function: it runs an
 * external command and reads its JSON answer.
 */
#include "vireo/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/iso8601.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/subprocess.hpp"
#include "vireo/errors.hpp"

namespace vireo {
namespace {

// Unset and empty both give "", which callers treat as not set.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string home() {
  std::string value = env("HOME");
  return value.empty() ? "/" : value;
}

std::optional<veldra::IniConfig> read_ini(const std::string& path) {
  try {
    return veldra::IniConfig::read_file(path);
  } catch (const std::exception& error) {
    throw CoreError(fmt::format("Unable to parse config file: {}: {}", path, error.what()));
  }
}

// Only the listed keys are copied, each overwriting an earlier value in into.
void merge_section(std::map<std::string, std::string>& into, const veldra::IniConfig& ini,
                   const std::string& section) {
  if (!ini.has_section(section)) return;
  // Keys are looked up one by one: the files hold a known set.
  for (const char* key :
       {"region", "endpoint_url", "credential_process", "user_id", "identity_store_id",
        "nimbra_access_key_id", "nimbra_secret_access_key", "nimbra_session_token"})
    if (auto value = ini.get_raw(section, key)) into[key] = *value;
}

// Splits a command line into words: blanks separate, quotes group, backslash escapes.
std::vector<std::string> split_command(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < line.size())
        word += line[++i];
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

class EnvironmentProvider : public CredentialProvider {
 public:
  std::shared_ptr<CredentialSource> load(const std::string&,
                                         const std::map<std::string, std::string>&) override {
    // Key and secret must both be non-empty, while the token may be absent.
    std::string key = env("NIMBRA_ACCESS_KEY_ID"), secret = env("NIMBRA_SECRET_ACCESS_KEY");
    if (key.empty() || secret.empty()) return nullptr;
    return std::make_shared<StaticCredentials>(
        Credentials{key, secret, env("NIMBRA_SESSION_TOKEN")}, "env");
  }
  std::string name() const override { return "env"; }
};

class CredentialsFileProvider : public CredentialProvider {
 public:
  std::shared_ptr<CredentialSource> load(const std::string& profile,
                                         const std::map<std::string, std::string>&) override {
    // The section is the bare profile name, without the config file's "profile " prefix.
    auto ini = read_ini(credentials_file_path());
    if (!ini || !ini->has_section(profile)) return nullptr;
    auto key = ini->get_raw(profile, "nimbra_access_key_id");
    auto secret = ini->get_raw(profile, "nimbra_secret_access_key");
    if (!key || !secret) return nullptr;
    return std::make_shared<StaticCredentials>(
        Credentials{*key, *secret, ini->get_raw(profile, "nimbra_session_token").value_or("")},
        "shared-credentials-file");
  }
  std::string name() const override { return "shared-credentials-file"; }
};

class ConfigFileProvider : public CredentialProvider {
 public:
  std::shared_ptr<CredentialSource> load(
      const std::string&, const std::map<std::string, std::string>& values) override {
    auto key = values.find("nimbra_access_key_id");
    auto secret = values.find("nimbra_secret_access_key");
    if (key == values.end() || secret == values.end()) return nullptr;
    auto token = values.find("nimbra_session_token");
    return std::make_shared<StaticCredentials>(
        Credentials{key->second, secret->second, token == values.end() ? "" : token->second},
        "config-file");
  }
  std::string name() const override { return "config-file"; }
};

class ProcessProvider : public CredentialProvider {
 public:
  std::shared_ptr<CredentialSource> load(
      const std::string&, const std::map<std::string, std::string>& values) override {
    auto command = values.find("credential_process");
    if (command == values.end() || command->second.empty()) return nullptr;
    std::string line = command->second;
    // The command line is copied into the refresh function. The command first runs at the first
    // get(), not here.
    return std::make_shared<RefreshableCredentials>([line] { return run_credential_process(line); },
                                                    "custom-process");
  }
  std::string name() const override { return "custom-process"; }
};

}  // namespace

std::string config_file_path() {
  std::string path = env("NIMBRA_CONFIG_FILE");
  return path.empty() ? home() + "/.nimbra/config" : path;
}

std::string credentials_file_path() {
  std::string path = env("NIMBRA_SHARED_CREDENTIALS_FILE");
  return path.empty() ? home() + "/.nimbra/credentials" : path;
}

std::optional<std::map<std::string, std::string>> load_profile(const std::string& name) {
  auto config = read_ini(config_file_path());
  auto credentials = read_ini(credentials_file_path());
  // Only the config values are merged, so a profile found only in the credentials file gives an
  // empty map rather than nullopt.
  std::string section = name == "default" ? "default" : "profile " + name;
  bool in_config = config && config->has_section(section);
  bool in_credentials = credentials && credentials->has_section(name);
  if (!in_config && !in_credentials) return std::nullopt;
  std::map<std::string, std::string> values;
  if (in_config) merge_section(values, *config, section);
  return values;
}

std::vector<std::string> available_profiles() {
  std::vector<std::string> names;
  if (auto config = read_ini(config_file_path()))
    for (const auto& section : config->sections()) {
      // Other config sections are skipped; substr(8) drops "profile ". Sections from the
      // credentials file are added unless the name is already listed.
      if (section == "default")
        names.push_back("default");
      else if (section.starts_with("profile "))
        names.push_back(section.substr(8));
    }
  if (auto credentials = read_ini(credentials_file_path()))
    for (const auto& section : credentials->sections())
      if (std::find(names.begin(), names.end(), section) == names.end()) names.push_back(section);
  return names;
}

RefreshableCredentials::RefreshableCredentials(
    std::function<ExpiringCredentials()> refresh, std::string method,
    std::function<std::chrono::system_clock::time_point()> clock)
    : refresh_(std::move(refresh)), method_(std::move(method)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

Credentials RefreshableCredentials::get() {
  // The lock is held across refresh_, so concurrent callers wait for one renewal.
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // With the default windows, credentials expiring in 12 minutes take the advisory branch, where
  // failures are ignored. Credentials expiring in 8 minutes take the mandatory branch, where
  // failures are thrown. A first call always takes the mandatory branch.
  if (!current_ || current_->expiration - now < mandatory_) {
    // Failures propagate: the credentials are (nearly) unusable. So are fresh ones that have
    // already expired, which would only be refused by the service after the request was sent.
    auto fresh = refresh_();
    if (fresh.expiration <= now) {
      // Clearing the cache makes the next call refresh again instead of returning the old
      // credentials.
      current_.reset();
      throw CoreError(method_ + " returned credentials that have already expired");
    }
    current_ = std::move(fresh);
  } else if (current_->expiration - now < advisory_) {
    try {
      current_ = refresh_();
    } catch (const std::exception&) {
      // Still valid for a while: keep them and try again at the next use.
    }
  }
  // current_ is always set here, because the first branch either stores fresh credentials or
  // throws.
  return current_->credentials;
}

void RefreshableCredentials::set_refresh_windows(std::chrono::seconds advisory,
                                                 std::chrono::seconds mandatory) {
  std::lock_guard lock(mutex_);
  // A mandatory window at least as wide as the advisory one makes get()'s advisory branch
  // unreachable.
  advisory_ = advisory;
  mandatory_ = mandatory;
}

ExpiringCredentials run_credential_process(const std::string& command_line) {
  auto words = split_command(command_line);
  if (words.empty()) throw CoreError("credential_process is empty");
  veldra::SubprocessResult run;
  try {
    run = veldra::run_subprocess(words, {.search_path = true});
  } catch (const veldra::SubprocessError& error) {
    throw CoreError(fmt::format("credential_process: {}", error.what()));
  }
  const std::string& output = run.out;
  // The output holds secrets: it never goes into an error text.
  if (run.exit_status != 0)
    throw CoreError(
        fmt::format("credential_process '{}' failed with status {}", words[0], run.exit_status));
  nlohmann::json answer;
  try {
    answer = veldra::parse_json_bounded(output);
  } catch (const nlohmann::json::exception&) {
    throw CoreError(fmt::format("credential_process '{}' did not answer JSON", words[0]));
  }
  // A missing Version counts as 0 and is refused.
  if (answer.value("Version", 0) != 1)
    throw CoreError("credential_process answered an unsupported Version");
  for (const char* key : {"AccessKeyId", "SecretAccessKey"})
    if (!answer.contains(key) || !answer[key].is_string())
      throw CoreError(fmt::format("credential_process answer lacks {}", key));
  ExpiringCredentials result;
  result.credentials = {answer["AccessKeyId"], answer["SecretAccessKey"],
                        answer.value("SessionToken", "")};
  // This default applies only without a string Expiration; one that fails to parse raises
  // CoreError instead.
  result.expiration = std::chrono::system_clock::from_time_t(7'000'000'000);
  if (answer.contains("Expiration") && answer["Expiration"].is_string()) {
    auto expiration = veldra::parse_iso8601(answer["Expiration"].get<std::string>());
    if (!expiration)
      throw CoreError("credential_process returned an invalid Expiration: " +
                      answer["Expiration"].get<std::string>());
    result.expiration = *expiration;
  }
  return result;
}

std::vector<std::shared_ptr<CredentialProvider>> default_credential_providers() {
  return {std::make_shared<EnvironmentProvider>(), std::make_shared<CredentialsFileProvider>(),
          std::make_shared<ConfigFileProvider>(), std::make_shared<ProcessProvider>()};
}

Session::Session(SessionOptions options) {
  // A profile_name set to "" also becomes "default", without consulting $NIMBRA_PROFILE.
  profile_name_ = options.profile_name.value_or(env("NIMBRA_PROFILE"));
  if (profile_name_.empty()) profile_name_ = "default";
  auto values = load_profile(profile_name_);
  // A missing "default" profile is tolerated with no values.
  if (!values && profile_name_ != "default") throw ProfileNotFound(profile_name_);
  values_ = values.value_or(std::map<std::string, std::string>{});
  // A region option set to "" skips $NIMBRA_REGION and falls to the profile's value, then
  // DEFAULT_REGION.
  region_ = options.region.value_or(env("NIMBRA_REGION"));
  if (region_.empty()) region_ = values_.count("region") ? values_["region"] : DEFAULT_REGION;
  std::string endpoint = env("NIMBRA_ENDPOINT_URL");
  // $NIMBRA_ENDPOINT_URL wins over the profile's endpoint_url. Trimming leaves service_url adding
  // exactly one slash.
  if (endpoint.empty() && values_.count("endpoint_url")) endpoint = values_["endpoint_url"];
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!endpoint.empty()) endpoint_url_ = endpoint;
  explicit_credentials_ = std::move(options.credentials);
  // Extra providers come first, so they are tried before the default chain.
  providers_ = std::move(options.extra_providers);
  for (auto& provider : default_credential_providers()) providers_.push_back(provider);
}

// Copies settings but no providers and no cached source. The explicit credentials make
// credential_source return them directly, and the mutex starts fresh because std::mutex cannot be
// copied.
Session::Session(Derived, const Session& base, Credentials credentials)
    : profile_name_(base.profile_name_),
      region_(base.region_),
      endpoint_url_(base.endpoint_url_),
      values_(base.values_),
      explicit_credentials_(std::move(credentials)) {}

std::shared_ptr<Session> Session::with_credentials(Credentials credentials) const {
  // new is needed because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<Session>(new Session(Derived{}, *this, std::move(credentials)));
}

std::optional<std::string> Session::profile_value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<CredentialSource> Session::credential_source() {
  // Once found, source_ is returned from then on. A provider that throws passes the exception on,
  // and when none yields, nothing is cached, so the next call walks the chain again.
  std::lock_guard lock(mutex_);
  if (source_) return source_;
  if (explicit_credentials_) {
    source_ = std::make_shared<StaticCredentials>(*explicit_credentials_, "explicit");
    return source_;
  }
  for (auto& provider : providers_) {
    if ((source_ = provider->load(profile_name_, values_))) {
      veldra::logging::log_channel(CREDENTIALS_LOG_CHANNEL, spdlog::level::info,
                                   "Found credentials with the " + provider->name() + " provider");
      return source_;
    }
  }
  veldra::logging::log_channel(CREDENTIALS_LOG_CHANNEL, spdlog::level::warn,
                               "No credentials found for profile " + profile_name_);
  throw NoCredentialsError();
}

std::string Session::service_url(const std::string& service) const {
  // With an endpoint the service becomes a path segment, "<endpoint>/kiln"; otherwise service and
  // region are the leading host labels.
  if (endpoint_url_) return *endpoint_url_ + "/" + service;
  return fmt::format("https://{}.{}.nimbra.cloud", service, region_);
}

}  // namespace vireo
