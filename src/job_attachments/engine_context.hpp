#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel_token.hpp"
#include "job_attachments/object_store.hpp"

// What the engines take from the layer above them. The engines never read settings, build
// sessions, call the asset service or record telemetry themselves: the client library builds one
// of these for each operation (see client/api/engine_context.hpp) and tests build their own.
namespace veldra::job_attachments {

// The credentials an upload acts with. `make_store` builds the store of a bucket on the
// session's credentials as they stand (called again after an expiry, it resolves them again);
// `account_id` names the account they belong to, for the access-denied guidance (may be empty).
struct StoreSession {
  std::function<std::shared_ptr<ObjectStore>(const std::string& bucket)> make_store;
  std::function<std::string()> account_id;
};
// A new session of the same kind, for when the credentials expire.
using SessionRefresh = std::function<StoreSession()>;

// Runs `step` and records how long it took under `name`.
using LatencyRecorder =
    std::function<void(std::string_view name, const std::function<void()>& step)>;

// The asset-service calls of an upload that can pause and resume. Each may raise; the callers
// say what a failure means.
struct UploadServiceCalls {
  // The asset record (its "uploadState"): an empty object when the asset is gone.
  std::function<nlohmann::ordered_json(const std::string& project_id, const std::string& asset_id)>
      get_asset;
  // The asset's multipart-upload data as the service answers it.
  std::function<nlohmann::ordered_json(const std::string& project_id, const std::string& asset_id)>
      get_multipart_upload_data;
  // Sends `payload` ({"multipartUploadData": ...}); returns the service's answer.
  std::function<nlohmann::ordered_json(const std::string& project_id, const std::string& asset_id,
                                       const nlohmann::ordered_json& payload)>
      put_multipart_upload_data;
};

// The upload settings as the configuration holds them; the uploader checks them (its messages
// name the settings) when it is built.
struct UploadSettings {
  std::string small_file_threshold_multiplier = "20";
  std::string cask_max_pool_connections = "50";
};

// The defaults of the settings when a context leaves them unset.
inline constexpr int DEFAULT_DOWNLOAD_MAX_WORKERS = 15;
inline constexpr int DEFAULT_CASK_MAX_POOL_CONNECTIONS = 50;

struct EngineContext {
  // Where the manifest object cache lives; empty: manifests are not cached.
  std::filesystem::path cache_dir;
  // The download pool size and the connection pool size. Read when a download needs them (an
  // invalid setting fails that download, not the operations before it); empty: the defaults.
  std::function<int()> download_max_workers;
  std::function<int()> cask_max_pool_connections;
  UploadSettings upload_settings;
  // Telemetry of the engines' steps; empty: not recorded.
  LatencyRecorder record_latency;
  // The session the uploader starts with and how it renews it.
  StoreSession store_session;
  SessionRefresh session_refresh;
  UploadServiceCalls service;
  // The command's token: every run made with this context stops once it is cancelled. Must
  // outlive the runs; null: nothing outside the run stops it.
  const CancelToken* cancel = nullptr;
  // Local effects that tests and the benchmark steer. Flush received files to stable storage
  // before they take their names:
  bool fsync_files = true;
  // Free bytes of the file system holding a path; empty: the operating system's answer.
  std::function<std::uint64_t(const std::string& path)> free_space;
};

inline int download_max_workers(const EngineContext& context) {
  return context.download_max_workers ? context.download_max_workers()
                                      : DEFAULT_DOWNLOAD_MAX_WORKERS;
}
inline int cask_max_pool_connections(const EngineContext& context) {
  return context.cask_max_pool_connections ? context.cask_max_pool_connections()
                                           : DEFAULT_CASK_MAX_POOL_CONNECTIONS;
}

// `step()` with its latency recorded under `name` when the context records latencies.
template <typename Step>
auto timed_step(const EngineContext& context, std::string_view name, Step&& step) {
  if (!context.record_latency) return step();
  std::optional<decltype(step())> result;
  context.record_latency(name, [&] { result.emplace(step()); });
  return std::move(*result);
}

}  // namespace veldra::job_attachments
