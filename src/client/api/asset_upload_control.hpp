#pragma once

#include <string>

#include "client/api/api_client.hpp"
#include "client/api/asset_create.hpp"
#include "common/ini.hpp"
#include "job_attachments/progress_tracker.hpp"

// Stopping an asset's upload from outside the process that performs it, and finishing it later
// from any process. The service keeps the state: the uploading process reads it every few
// seconds and stops between files; the files still to upload and the multipart upload in flight
// are kept there too.
namespace veldra::client::api {

// Sets the upload state to PAUSED; returns the service's asset record.
Json pause_asset_upload(const std::string& project_id, const std::string& asset_id,
                        const IniConfig* config = nullptr);

// Sets the upload state to CANCELED. When the service answers that the asset was new and never
// completed (CANCELED and PENDING_DELETE), the asset is deleted for good; a failing deletion is
// only logged. Returns the answer to the state change.
Json cancel_asset_upload(const std::string& project_id, const std::string& asset_id,
                         const IniConfig* config = nullptr);

// Finishes a paused or interrupted upload: the state back to UPLOADING, then the files the
// service lists as still to upload, the multipart upload in flight first, from the parts it
// already holds. Files whose content changed since the upload began are refused before anything
// is sent (MisconfiguredInputsError), as is an asset that does not exist. The summary goes to
// `on_summary` ("Upload") only when something was left to upload. Returns the asset id.
std::string resume_asset_upload(const std::string& project_id, const std::string& asset_id,
                                const IniConfig* config = nullptr,
                                const job_attachments::ProgressCallback& on_progress = {},
                                const SummaryCallback& on_summary = {});

}  // namespace veldra::client::api
