#pragma once

#include <optional>
#include <string>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"

// The projects of the library and their members. Results are the service's records; a 404 reads
// as empty (absent).
namespace veldra::client::api {

// What create and update send. The configuration comes from the file when both a file and a
// text are given; a thumbnail's hash is added to it as "thumbnailHash".
struct ProjectInputs {
  std::optional<std::string> project_config_file;
  std::optional<std::string> project_config_json;
  std::optional<std::string> project_name;
  std::optional<std::string> thumbnail_file;
};

// The projects (or the one named by `project_id`), sorted by "projectName" in code-point order
// (a record without a name sorts as "").
Json list_projects(const IniConfig* config = nullptr,
                   const std::optional<std::string>& project_id = std::nullopt);
std::optional<Json> get_project(const std::string& project_id, const IniConfig* config = nullptr);

// Validates the thumbnail (MisconfiguredInputsError "Thumbnail rejected: ..."), then creates the
// project unless `dry_run` (which sends nothing and returns nullopt).
std::optional<Json> create_project(const ProjectInputs& inputs, const IniConfig* config = nullptr,
                                   bool dry_run = false);
Json update_project(const std::string& project_id, const ProjectInputs& inputs,
                    const IniConfig* config = nullptr);
// The shared worker: builds the body, POSTs (no id) or PUTs it, and stores the thumbnail once in
// the project's content store (an existing copy is kept). A bad configuration fails before any
// request.
Json create_or_update_project(const std::optional<std::string>& project_id,
                              const ProjectInputs& inputs, const IniConfig* config = nullptr);
void delete_project(const std::string& project_id, const IniConfig* config = nullptr);

// The attribute names the project's permitted templates define (all projects when no id is
// given): {"assetMetadataKeys": [...], "fileMetadataKeys": [...]}, without latitude/longitude.
Json get_project_attributes(const std::optional<std::string>& project_id,
                            const IniConfig* config = nullptr);

// The body members as the configuration conversion sends them ("allowNonTemplatedAssets" from
// text, "latitude"/"longitude" from text); std::invalid_argument for a non-number text.
Json convert_project_config(const Json& configuration);

// Members. Principal types and levels are checked (case-sensitive) before any request and fail
// with MisconfiguredInputsError.
Json add_member_to_project(const std::string& project_id, const std::string& principal_id,
                           const std::string& principal_type, const std::string& membership_level,
                           const IniConfig* config = nullptr);
Json update_project_member(const std::string& project_id, const std::string& principal_id,
                           const std::string& membership_level, const IniConfig* config = nullptr);
Json get_project_member(const std::string& project_id, const std::string& principal_id,
                        const IniConfig* config = nullptr);
Json delete_member_from_project(const std::string& project_id, const std::string& principal_id,
                                const IniConfig* config = nullptr);
// The response's "members", or the whole response when it has none.
Json list_project_members(const std::string& project_id, const std::string& principal_type = "USER",
                          const IniConfig* config = nullptr);

}  // namespace veldra::client::api
