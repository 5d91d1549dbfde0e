#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"
#include "vireo/cask.hpp"
#include "vireo/session.hpp"

namespace veldra::client::api {

enum class AccessRequestOp { READ, WRITE };
enum class AccessLocation { MANIFEST, DATA, MANIFEST_AND_DATA };
std::string_view access_value(AccessRequestOp op);       // "read", "write"
std::string_view access_value(AccessLocation location);  // "manifest", "data", "manifest_and_data"

// The query of a credentials request: request_type, operation, location and, only when hashes
// are given, file_info {"file_hashes": [...]}.
Json asset_credentials_query(AccessRequestOp op, AccessLocation location,
                             const std::optional<std::vector<std::string>>& file_hashes);

// A session holding temporary object-store credentials for one operation on one location of a
// project's asset (and, for data reads, only the listed hashes). The service is asked again on
// every call; an empty answer raises VeldraMgmtOperationError "Attempt to obtain credentials
// returned not found.". The session takes the configured profile's region and endpoint, whatever
// region the service runs in.
std::shared_ptr<vireo::Session> get_asset_session(
    AccessRequestOp op, AccessLocation location, const std::string& project_id,
    const std::optional<std::string>& asset_id = std::nullopt,
    const std::optional<std::vector<std::string>>& file_hashes = std::nullopt,
    const IniConfig* config = nullptr);

// An object-store client on the session get_asset_session returns for the same arguments.
std::shared_ptr<vireo::CaskClient> get_asset_cask_client(
    AccessRequestOp op, AccessLocation location, const std::string& project_id,
    const std::optional<std::string>& asset_id = std::nullopt,
    const std::optional<std::vector<std::string>>& file_hashes = std::nullopt,
    const IniConfig* config = nullptr);

}  // namespace veldra::client::api
