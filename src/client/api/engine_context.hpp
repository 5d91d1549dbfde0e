#pragma once

#include <memory>

#include "common/cancel_token.hpp"
#include "common/ini.hpp"
#include "job_attachments/engine_context.hpp"
#include "vireo/session.hpp"

// Where the client library builds what the engines take: settings, sessions, service calls and
// telemetry come from here, never from the engines themselves.
namespace veldra::client::api {

// The engines' context for one operation under `config` (the default configuration when null):
// the cache directory, the upload settings as configured, the download pool sizes (read when a
// download needs them), latency telemetry, the asset-service calls of a resumable upload, and
// `cancel`, the operation's token. No session: an upload sets `store_session` and
// `session_refresh` to the credentials it acts with.
job_attachments::EngineContext make_engine_context(const IniConfig* config = nullptr,
                                                   const CancelToken* cancel = nullptr);

// The asset service's upload-state and multipart-upload-data calls.
job_attachments::UploadServiceCalls upload_service_calls(const IniConfig* config = nullptr);

// A session on an SDK session: Cask stores through the engine's cached object-store client, the
// account from the caller identity.
job_attachments::StoreSession cask_store_session(std::shared_ptr<vireo::Session> session);
// The engine default session's.
job_attachments::StoreSession default_store_session();

}  // namespace veldra::client::api
