#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/ini.hpp"
#include "vireo/cask.hpp"
#include "vireo/services.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {

// Appended to the user agent of every engine client: NIMBRASOLUTION/SO####/cliv#.#.#.
inline constexpr const char* USER_AGENT_TAG = "NIMBRASOLUTION/SO0417/cliv0.1.7";

// The engine's sessions and clients. Without a session they use the engine default session: the
// default credential chain and region, whatever the configured profile says. Clients are cached
// per session (least recently used dropped beyond 128).
std::shared_ptr<vireo::Session> get_engine_default_session();
std::shared_ptr<vireo::CaskClient> get_cask_client(
    std::shared_ptr<vireo::Session> session = nullptr);
std::shared_ptr<vireo::KilnClient> get_kiln_client(
    std::shared_ptr<vireo::Session> session = nullptr);
std::shared_ptr<vireo::WardenClient> get_warden_client(
    std::shared_ptr<vireo::Session> session = nullptr);
std::shared_ptr<vireo::RunletClient> get_runlet_client(
    std::shared_ptr<vireo::Session> session = nullptr);
nlohmann::json get_caller_identity(std::shared_ptr<vireo::Session> session = nullptr);
std::string get_account_id(std::shared_ptr<vireo::Session> session = nullptr);

// Credentials of a Kiln queue's role for the user, cached in "<cache dir>/<queue id>.json"
// (mode 600 from the moment it exists) until they expire. A queue id that is not a plain name
// (letters, digits, "-", "_", ".", but not "." or "..") is refused with
// VeldraMgmtOperationError: it becomes a file name.
class QueueUserCredentialProvider : public vireo::CredentialProvider {
 public:
  QueueUserCredentialProvider(std::shared_ptr<vireo::KilnClient> kiln, std::string farm_id,
                              std::string queue_id,
                              std::optional<std::string> queue_display_name = std::nullopt);
  std::shared_ptr<vireo::CredentialSource> load(
      const std::string& profile, const std::map<std::string, std::string>& values) override;
  std::string name() const override { return "queue-credential-provider"; }
  static constexpr const char* CANONICAL_NAME = "custom-queue-credential-provider";

  // The credentials: from the cache file while it is valid, else from Kiln (and cached).
  vireo::ExpiringCredentials fetch();
  const std::string& cache_file_path() const { return cache_file_; }

 private:
  std::shared_ptr<vireo::KilnClient> kiln_;
  std::string farm_id_, queue_id_, display_name_, cache_file_;
};

// The cache file's text: "access_key", "secret_key", "token", "expiry_time" (ISO-8601 in UTC
// with its offset, the fraction of a second kept), indented by 4.
std::string encode_queue_user_credentials(const vireo::ExpiringCredentials& credentials);

// A session acting with the queue's role for the user, on the configured profile's region.
std::shared_ptr<vireo::Session> get_queue_user_vireo3_session(
    std::shared_ptr<vireo::KilnClient> kiln, const IniConfig* config, const std::string& farm_id,
    const std::string& queue_id,
    const std::optional<std::string>& queue_display_name = std::nullopt,
    bool force_refresh = false);

}  // namespace veldra::client::api
