#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// The folder-structure rules of an asset template: which files may sit where, which file types
// are refused, and which files or directories an asset must hold.
namespace veldra::client::api::folder_structure_validator {

using Json = nlohmann::ordered_json;

// The text after the last "." of the whole path, lower-cased ("" without a dot); a dot in a
// directory name counts, so "dir.v2/README" gives "v2/readme". Used on object keys and input
// paths against a template's disallowed list.
std::string key_extension(std::string_view path);

// The extension of the last path component, without the dot, lower-cased: "archive.tar.gz"
// gives "gz"; a name that starts with its only dot (".bashrc") has none.
std::string file_extension(std::string_view path);

// Shell-style wildcards over a whole relative path: "*" matches any run of characters, "/"
// included ("**" is the same), "?" one character, "[...]" a set ("[!...]" negated; a "[" that
// opens no set is literal). Case-sensitive. Cost bounded by pattern length times text length.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether `relative_path` ("/" separators) falls under `rule`: a "path" ending in "/" names a
// directory (the file lies anywhere below it; "/" is the top level), any other "path" is a
// wildcard pattern; a rule without "path" matches nothing.
bool rule_matches(const Json& rule, std::string_view relative_path);

// The errors of `asset_files_and_dirs` against `permitted_folder_structure` (rules in priority
// order) and `disallowed_file_types`: disallowed types first, then files no rule allows, then
// missing required files and directories (not on an update or when `skip_required_check`).
// Files named ".DS_Store" and files ending in ".json" are never judged.
std::vector<std::string> validate_folder_structure_collect_errors(
    const std::vector<std::string>& asset_files_and_dirs, const std::string& root_path,
    const Json& permitted_folder_structure, bool skip_required_check, bool is_update,
    const std::vector<std::string>& disallowed_file_types);

// As above; any errors raise one VeldraMgmtOperationError, the errors joined by line breaks.
void validate_folder_structure(const std::vector<std::string>& asset_files_and_dirs,
                               const std::string& root_path, const Json& permitted_folder_structure,
                               bool skip_required_check, bool is_update,
                               const std::vector<std::string>& disallowed_file_types);

// The required-rule errors for the relative paths of the asset's files. With no files at all and
// some required rule, exactly one error lists everything required.
std::vector<std::string> _check_required_folders_collect_errors(
    const std::vector<std::string>& relative_files, const Json& permitted_folder_structure);

}  // namespace veldra::client::api::folder_structure_validator
