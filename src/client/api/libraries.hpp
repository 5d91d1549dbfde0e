#pragma once

#include <optional>
#include <string>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"

namespace veldra::client::api {

// The account's libraries (records with "libraryId" and "name").
Json list_libraries(const IniConfig* config = nullptr);
// One library's record, or nullopt when the service does not know it.
std::optional<Json> get_library(const std::string& library_id, const IniConfig* config = nullptr);

}  // namespace veldra::client::api
