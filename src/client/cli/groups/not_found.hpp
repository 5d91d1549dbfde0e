#pragma once

// The checks behind "<what> was not found in <where>." (NotFoundError). The library answers an
// absent asset, version, file, project, member, template, connector or library as empty; a
// command that needs one of them calls these, on the path where the answer came back empty or,
// when the answer cannot tell (a delete answers {} either way), before it acts.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "client/api/asset_common.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/projects.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/cli/error_handler.hpp"
#include "common/ini.hpp"

namespace veldra::cli::groups {

// "library <id>": where projects, templates and connectors live.
inline std::string library_place(const IniConfig* config) {
  return "library " +
         client::api::ResourceOperationApiClient::instance(config).get_library_id(config);
}

inline void require_project(const std::string& project_id, const IniConfig* config) {
  if (!client::api::get_project(project_id, config))
    throw NotFoundError("Project " + project_id, library_place(config));
}

// Raises NotFoundError for the first of the project, the asset, its version and the file at `path`
// that does not exist; returns when all of them do.
inline void require_asset(const std::string& asset_id, const std::string& project_id,
                          const std::optional<std::string>& version_id,
                          const std::optional<std::string>& path, const IniConfig* config) {
  namespace api = client::api;
  const api::Json record = api::retrieve_known_asset(asset_id, project_id, config);
  if (record.empty()) {
    require_project(project_id, config);
    throw NotFoundError("Asset " + asset_id, "project " + project_id);
  }
  if (version_id) {
    bool listed = false;
    for (const auto& version : record.value("versions", api::Json::array()))
      listed = listed || (version.is_object() && version.value("versionId", "") == *version_id);
    if (!listed)
      throw NotFoundError("Version " + *version_id,
                          fmt::format("asset {} of project {}", asset_id, project_id));
  }
  if (path && api::get_file(asset_id, project_id, *path, version_id, config).empty())
    throw NotFoundError("File " + *path,
                        version_id ? fmt::format("version {} of asset {}", *version_id, asset_id)
                                   : fmt::format("asset {} of project {}", asset_id, project_id));
}

}  // namespace veldra::cli::groups
