#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.hpp"
#include "vireo/cask.hpp"
#include "vireo/services.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {

// Appended to the user agent of every engine client: NIMBRASOLUTION/SO####/cliv#.#.#.
inline constexpr const char* USER_AGENT_TAG = "NIMBRASOLUTION/SO0417/cliv0.1.7";

// The SDK's core session: what the SDK sessions built on it share, above all the chain of
// credential providers. A session takes the chain as it stands when the session is built.
class VireoCoreSession {
 public:
  // Puts `provider` directly before the provider that reads the environment variables, which
  // heads the default chain: it is asked first.
  void insert_provider_before_environment(std::shared_ptr<vireo::CredentialProvider> provider);
  const std::vector<std::shared_ptr<vireo::CredentialProvider>>& providers_before_environment()
      const {
    return providers_;
  }

 private:
  std::vector<std::shared_ptr<vireo::CredentialProvider>> providers_;
};

// A new core session, each call.
std::shared_ptr<VireoCoreSession> get_vireocore_session();
// The process's default core session, made once.
std::shared_ptr<VireoCoreSession> get_default_vireocore_session();

// The engine's sessions and clients. An engine session is an SDK session on a core session (the
// default one when `core_session` is null): the SDK's default profile ($NIMBRA_PROFILE, else
// "default"), credential chain and region, whatever the configured profile says. It is cached
// per core session; the clients are cached per session (least recently used dropped beyond 128
// entries in each cache). Operations given no session use the engine default session.
std::shared_ptr<vireo::Session> get_vireo3_session(std::shared_ptr<VireoCoreSession> core_session);
std::shared_ptr<vireo::Session> get_engine_default_session();
std::shared_ptr<vireo::CaskClient> get_cask_client(
    std::shared_ptr<vireo::Session> session = nullptr);
// With `endpoint_url`, the client talks to that URL instead of the SDK's Kiln endpoint; the
// cache tells the two apart.
std::shared_ptr<vireo::KilnClient> get_kiln_client(
    std::shared_ptr<vireo::Session> session = nullptr,
    const std::optional<std::string>& endpoint_url = std::nullopt);
std::shared_ptr<vireo::WardenClient> get_warden_client(
    std::shared_ptr<vireo::Session> session = nullptr);
std::shared_ptr<vireo::RunletClient> get_runlet_client(
    std::shared_ptr<vireo::Session> session = nullptr);
// The SDK's transfer manager on one object-store client, with the SDK's default transfer
// settings (ranged parallel downloads of large objects).
class CaskTransferManager {
 public:
  explicit CaskTransferManager(std::shared_ptr<vireo::CaskClient> client)
      : client_(std::move(client)) {}
  const std::shared_ptr<vireo::CaskClient>& client() const { return client_; }
  std::uint64_t download_file(const std::string& bucket, const std::string& key,
                              const std::string& file_path,
                              const vireo::TransferProgress& progress = {},
                              const veldra::CancelToken* cancel = nullptr) {
    return client_->download_file(bucket, key, file_path, progress, cancel);
  }

 private:
  std::shared_ptr<vireo::CaskClient> client_;
};

// The transfer manager of `client`, cached per client.
std::shared_ptr<CaskTransferManager> get_cask_transfer_manager(
    std::shared_ptr<vireo::CaskClient> client);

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
// Cached by its inputs until `invalidate_vireo3_session_cache` (or a force refresh).
std::shared_ptr<vireo::Session> get_queue_user_vireo3_session(
    std::shared_ptr<vireo::KilnClient> kiln, const IniConfig* config, const std::string& farm_id,
    const std::string& queue_id,
    const std::optional<std::string>& queue_display_name = std::nullopt,
    bool force_refresh = false);

// Drops every cached queue-user session (part of `invalidate_vireo3_session_cache`).
void clear_queue_user_session_cache();

}  // namespace veldra::client::api
