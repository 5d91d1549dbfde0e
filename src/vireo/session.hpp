#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.hpp"
#include "vireo/sealsign.hpp"

namespace vireo {

inline constexpr const char* DEFAULT_REGION = "nimbra-west-1";
// The log channel of credential resolution.
inline constexpr const char* CREDENTIALS_LOG_CHANNEL = "vireocore.credentials";

// The config file (~/.nimbra/config or $NIMBRA_CONFIG_FILE) and the credentials file
// (~/.nimbra/credentials or $NIMBRA_SHARED_CREDENTIALS_FILE).
std::string config_file_path();
std::string credentials_file_path();

// The values of one profile from both files; nullopt when neither names it.
std::optional<std::map<std::string, std::string>> load_profile(const std::string& name);
std::vector<std::string> available_profiles();

// Credentials that may expire and renew themselves.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // Current credentials; refreshed first when inside the refresh windows.
  virtual Credentials get() = 0;
  virtual std::string method() const = 0;
};

class StaticCredentials : public CredentialSource {
 public:
  StaticCredentials(Credentials credentials, std::string method)
      : credentials_(std::move(credentials)), method_(std::move(method)) {}
  Credentials get() override { return credentials_; }
  std::string method() const override { return method_; }

 private:
  Credentials credentials_;
  std::string method_;
};

struct ExpiringCredentials {
  Credentials credentials;
  std::chrono::system_clock::time_point expiration;
};

// Renews through `refresh`: a failed renewal inside the advisory window (15 minutes before
// expiry) keeps the old credentials; inside the mandatory window (10 minutes) it is an error.
class RefreshableCredentials : public CredentialSource {
 public:
  static constexpr std::chrono::minutes ADVISORY_REFRESH{15};
  static constexpr std::chrono::minutes MANDATORY_REFRESH{10};

  RefreshableCredentials(std::function<ExpiringCredentials()> refresh, std::string method,
                         std::function<std::chrono::system_clock::time_point()> clock = {});
  Credentials get() override;
  std::string method() const override { return method_; }
  // Narrows or widens the two windows (callers that know their credentials' habits).
  void set_refresh_windows(std::chrono::seconds advisory, std::chrono::seconds mandatory);

 private:
  std::chrono::seconds advisory_ = ADVISORY_REFRESH;
  std::chrono::seconds mandatory_ = MANDATORY_REFRESH;
  std::function<ExpiringCredentials()> refresh_;
  std::string method_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::mutex mutex_;
  std::optional<ExpiringCredentials> current_;
};

// One link of the credential chain: yields a source, or nullptr to pass to the next link.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual std::shared_ptr<CredentialSource> load(
      const std::string& profile, const std::map<std::string, std::string>& values) = 0;
  virtual std::string name() const = 0;
};

// Environment, credentials file, static keys in the config file, credential_process: in order.
std::vector<std::shared_ptr<CredentialProvider>> default_credential_providers();

// Runs a credential_process command (without a shell) and reads its JSON answer.
ExpiringCredentials run_credential_process(const std::string& command_line);

struct SessionOptions {
  std::optional<std::string> profile_name;  // else $NIMBRA_PROFILE, else "default"
  std::optional<std::string> region;
  std::optional<Credentials> credentials;  // explicit keys skip the chain
  // Providers tried before the default chain (a queue-user provider, say).
  std::vector<std::shared_ptr<CredentialProvider>> extra_providers;
};

// A profile, its region and endpoint, and where its credentials come from.
class Session {
 public:
  explicit Session(SessionOptions options = {});

  const std::string& profile_name() const { return profile_name_; }
  const std::string& region() const { return region_; }
  std::optional<std::string> endpoint_url() const { return endpoint_url_; }
  // A value of the profile ("user_id", "identity_store_id", ...), if set.
  std::optional<std::string> profile_value(const std::string& key) const;

  // The chain's source, resolved once. Raises NoCredentialsError when nothing yields.
  std::shared_ptr<CredentialSource> credential_source();
  Credentials credentials() { return credential_source()->get(); }

  // Where a service lives: "<endpoint>/<service>", or https://<service>.<region>.nimbra.cloud.
  std::string service_url(const std::string& service) const;

  // This profile, region and endpoint with explicit keys, without reading the profile files
  // again: the form for the many short-lived scoped sessions of one run.
  std::shared_ptr<Session> with_credentials(Credentials credentials) const;

 private:
  struct Derived {};
  Session(Derived, const Session& base, Credentials credentials);

  std::string profile_name_;
  std::string region_;
  std::optional<std::string> endpoint_url_;
  std::map<std::string, std::string> values_;
  std::optional<Credentials> explicit_credentials_;
  std::vector<std::shared_ptr<CredentialProvider>> providers_;
  std::mutex mutex_;
  std::shared_ptr<CredentialSource> source_;
};

}  // namespace vireo
