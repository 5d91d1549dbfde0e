/*
 * Builds what the job-attachments engines receive from the client library: an engine context for
 * one operation and store sessions bound to an SDK session. make_engine_context fills the context
 * from the configuration, the client context's interrupt token and the telemetry helpers, and
 * takes its asset-service calls from upload_service_calls. Those calls are lambdas over
 * invoke_asset_operation. cask_store_session captures a shared session so that store creation and
 * account lookup can run later.
 */
#include "client/api/engine_context.hpp"

#include <string>

#include "client/api/client_context.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/api/telemetry.hpp"
#include "client/config/config_file.hpp"
#include "job_attachments/cask_object_store.hpp"

namespace veldra::client::api {

namespace ja = job_attachments;

// Only get_multipart_upload_data captures `config`, and it captures the pointer itself, so that
// IniConfig must stay alive for as long as the returned calls can run.
ja::UploadServiceCalls upload_service_calls(const IniConfig* config) {
  ja::UploadServiceCalls calls;
  // The state polls and the data pushes run on background threads for the whole upload: they
  // use the default configuration, as the reads of the data at the start do not have to.
  calls.get_asset = [](const std::string& project_id, const std::string& asset_id) {
    return invoke_asset_operation(std::nullopt, nullptr, ResourceOp::GET,
                                  {.project_id = project_id, .asset_id = asset_id},
                                  Resource::ASSETS);
  };
  calls.get_multipart_upload_data = [config](const std::string& project_id,
                                             const std::string& asset_id) {
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                  {.project_id = project_id, .asset_id = asset_id},
                                  Resource::MULTIPART_UPLOAD_DATA);
  };
  calls.put_multipart_upload_data = [](const std::string& project_id, const std::string& asset_id,
                                       const Json& payload) {
    return invoke_asset_operation(payload, nullptr, ResourceOp::PUT,
                                  {.project_id = project_id, .asset_id = asset_id},
                                  Resource::MULTIPART_UPLOAD_DATA);
  };
  return calls;
}

ja::EngineContext make_engine_context(const IniConfig* config, const CancelToken* cancel) {
  ja::EngineContext context;
  context.cache_dir = config::get_cache_directory();
  // Both pool sizes come from global getters through lambdas, so `config` does not affect them and
  // each call reads the current value.
  context.download_max_workers = [] { return get_download_max_workers(); };
  context.cask_max_pool_connections = [] { return get_cask_max_pool_connections(); };
  context.upload_settings.small_file_threshold_multiplier =
      config::get_setting("settings.small_file_threshold_multiplier", config);
  context.upload_settings.cask_max_pool_connections =
      config::get_setting("settings.cask_max_pool_connections", config);
  // Adapts a void step to the telemetry helper, which takes a callable that returns a value; the 0
  // only satisfies that signature.
  context.record_latency = [](std::string_view name, const std::function<void()>& step) {
    record_function_latency_telemetry_event(name, [&] {
      step();
      return 0;
    });
  };
  context.service = upload_service_calls(config);
  // A null `cancel` falls back to the client context's interrupt token, so the context never
  // carries a null token pointer.
  context.cancel = cancel ? cancel : &client_context().interrupt_token();
  return context;
}

ja::StoreSession cask_store_session(std::shared_ptr<vireo::Session> session) {
  ja::StoreSession out;
  // Each make_store call builds a fresh CaskObjectStore for the bucket; the captured shared_ptr
  // keeps the session alive as long as these functions exist.
  out.make_store = [session](const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
    return std::make_shared<ja::CaskObjectStore>(get_cask_client(session), bucket);
  };
  out.account_id = [session] { return get_account_id(session); };
  return out;
}

ja::StoreSession default_store_session() {
  return cask_store_session(get_engine_default_session());
}

}  // namespace veldra::client::api
