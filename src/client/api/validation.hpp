#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/api/api_client.hpp"
#include "client/api/asset_references.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"

// Checks of an asset against the template its project associates with it, made on the client
// before anything is uploaded, and the check of project thumbnails.
namespace veldra::client::api {

// Reads the association of a template with a project: the record, or an empty one when the
// template is not associated. The checks below read it from the service unless given one.
using AssociationReader =
    std::function<Json(const std::string& project_id, const std::string& template_id)>;

// The association record's "assetTemplateConfig", or an empty object.
Json get_template_config(const Json& association);

// Whether `pattern` matches the whole of `name` (PCRE2 syntax). A pattern that does not compile,
// or whose matching would cost more than a bounded number of steps (catastrophic backtracking),
// raises VeldraMgmtOperationError saying so; it never hangs.
bool asset_name_matches(const std::string& pattern, const std::string& name);

// Validates `attributes` (an array of four-key attribute forms) against `schema`. Returns nothing
// when valid; otherwise the message and whether the schema itself was at fault.
struct SchemaProblem {
  bool schema_error = false;
  std::string message;
};
std::optional<SchemaProblem> check_attributes_against_schema(const Json& attributes,
                                                             const Json& schema);

// Checks an asset about to be created or updated from local files: template present when the
// project needs one, template unchanged, association, name pattern, asset and file attribute
// schemas, disallowed types and folder structure. The first failure raises
// VeldraMgmtOperationError.
void validate_contents_against_template(const AssetReferences& asset_references,
                                        const job_attachments::AssetMetadata& asset_metadata,
                                        const Json& project,
                                        const std::optional<std::string>& existing_template_id,
                                        const IniConfig* config, bool is_update,
                                        const AssociationReader& read_association = {});

// The same checks for an asset given by object keys (no file attributes, folder structure or
// template change). `project` absent (or empty) is an error.
void validate_asset_against_template(
    const std::string& asset_name, const std::vector<std::string>& file_keys,
    const std::optional<std::vector<job_attachments::Attribute>>& metadata_attributes,
    const std::optional<std::string>& template_id, const std::optional<Json>& project,
    const IniConfig* config, const AssociationReader& read_association = {});

// The folder structure of the first of `asset_files_and_dirs` against the template's rules, as
// {"valid", "errors", "warnings"}. Never raises: failures become errors of the result.
Json validate_asset_structure(const std::vector<std::string>& asset_files_and_dirs,
                              const std::optional<std::string>& project_id,
                              const std::optional<std::string>& template_id,
                              const IniConfig* config = nullptr,
                              const AssociationReader& read_association = {});

// The library callers' name for validate_asset_structure.
inline Json validate_folder_structure(const std::vector<std::string>& asset_files_and_dirs,
                                      const std::optional<std::string>& project_id,
                                      const std::optional<std::string>& template_id,
                                      const IniConfig* config = nullptr) {
  return validate_asset_structure(asset_files_and_dirs, project_id, template_id, config);
}

inline constexpr std::uintmax_t THUMBNAIL_MAX_BYTES = 10485760;  // 10 MiB; exactly this passes

// What is wrong with a thumbnail file, or "" when it is acceptable (it exists, holds at most
// 10 MiB and has an image extension). The content is not inspected. Never raises.
std::string validate_thumbnail(const std::string& thumbnail_path);

}  // namespace veldra::client::api
