/*
 * Checks an asset against the template its project associates with it before anything is uploaded,
 * and checks thumbnail files. Both raising entry points go through check_template_basics, which
 * reads the association from the given reader or the service and then applies the name pattern and
 * the asset-attribute schema. The callers then add file-attribute, disallowed-type and
 * folder-structure checks. validate_asset_structure runs a reduced form and turns every failure
 * into a JSON result instead of raising. An empty template configuration ends a check early as
 * passing.
 */
#include "client/api/validation.hpp"

// PCRE2 needs the code unit width defined before its header; 8 makes the unsuffixed pcre2_* names
// below the byte-string functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "client/api/folder_structure_validator.hpp"
#include "client/api/templates.hpp"
#include "client/exceptions.hpp"
#include "client/utils/path_utils.hpp"
#include "common/logging.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace fsv = folder_structure_validator;

// Steps of the matcher (and its recursion depth) before a name pattern is given up on: far more
// than any sane pattern needs for a name, reached within milliseconds by catastrophic ones.
constexpr std::uint32_t MATCH_LIMIT = 1000000;
constexpr std::uint32_t DEPTH_LIMIT = 10000;

// Falls back to the bare number when the library cannot describe the code, that is, when it
// returns a negative value.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

// A non-empty reader takes precedence; a default-constructed (empty) std::function selects the
// service call.
Json association_of(const AssociationReader& reader, const std::string& project_id,
                    const std::string& template_id, const IniConfig* config) {
  return reader ? reader(project_id, template_id)
                : get_asset_template_association(project_id, template_id, config);
}

// Both null and {} mean "not associated".
bool empty_record(const Json& value) {
  return value.is_null() || (value.is_object() && value.empty());
}

// Non-string items are dropped silently, so ["exe", 3] yields {"exe"}; a non-array yields an empty
// list.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const auto& item : value)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

// A missing or non-object "fileTypes" means nothing is disallowed.
std::vector<std::string> disallowed_types(const Json& config) {
  if (!config.contains("fileTypes") || !config["fileTypes"].is_object()) return {};
  const Json& file_types = config["fileTypes"];
  return file_types.contains("disallowed") ? text_list(file_types["disallowed"])
                                           : std::vector<std::string>{};
}

// An absent key allows assets without a template. A boolean is taken as is, null counts as false,
// and any other value counts as true, even the string "false".
bool allows_non_templated(const Json& project) {
  if (!project.is_object() || !project.contains("allowNonTemplatedAssets")) return true;
  const Json& allowed = project["allowNonTemplatedAssets"];
  return allowed.is_boolean() ? allowed.get<bool>() : !allowed.is_null();
}

// An empty or non-string projectId counts as absent.
std::optional<std::string> project_id_of(const Json& project) {
  if (!project.is_object() || !project.contains("projectId") || !project["projectId"].is_string())
    return std::nullopt;
  std::string id = project["projectId"].get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

// Steps shared by both raising checks once a template is named: the association, the name
// pattern and the asset attributes. Returns the configuration (empty: nothing more to check).
Json check_template_basics(const std::string& project_id, const std::string& template_id,
                           const std::string& asset_name, const Json& asset_attributes,
                           const IniConfig* config, const AssociationReader& reader) {
  Json association = association_of(reader, project_id, template_id, config);
  if (empty_record(association))
    throw VeldraMgmtOperationError(
        fmt::format("Template {} not associated with project {}", template_id, project_id));
  Json template_config = get_template_config(association);
  // An association with no usable configuration skips the name, attribute and every later check.
  if (template_config.empty()) return template_config;

  if (template_config.contains("assetNameRegex") && template_config["assetNameRegex"].is_string()) {
    const std::string pattern = template_config["assetNameRegex"].get<std::string>();
    // An empty pattern is skipped rather than matched; anchored at both ends, it would reject
    // every non-empty name.
    if (!pattern.empty() && !asset_name_matches(pattern, asset_name))
      throw VeldraMgmtOperationError(fmt::format(
          "Asset name '{}' does not conform to the configured pattern: {}.", asset_name, pattern));
  }
  if (template_config.contains("assetMetadataConfig")) {
    if (auto problem = check_attributes_against_schema(asset_attributes,
                                                       template_config["assetMetadataConfig"])) {
      // Only the log line tells a bad schema from bad attributes; the thrown message has the same
      // form either way.
      if (problem->schema_error)
        logging::logger()->error("Asset Metadata Schema error : {}", problem->message);
      else
        logging::logger()->error("Asset Metadata Validation error  {}", problem->message);
      throw VeldraMgmtOperationError(fmt::format(
          "Failed to validate asset metadata attributes with asset template attributes schema. {}",
          problem->message));
    }
  }
  return template_config;
}

}  // namespace

// A missing or non-object "assetTemplateConfig" reads as no configuration.
Json get_template_config(const Json& association) {
  if (association.is_object() && association.contains("assetTemplateConfig") &&
      association["assetTemplateConfig"].is_object())
    return association["assetTemplateConfig"];
  return Json::object();
}

bool asset_name_matches(const std::string& pattern, const std::string& name) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // ANCHORED together with ENDANCHORED make the pattern cover the whole name, so "abc" rejects
  // "xabcx". MATCH_INVALID_UTF lets a name that is not valid UTF-8 be matched without a UTF error.
  // Each unique_ptr frees its PCRE2 object on every exit, including the throws below.
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(
          reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
          PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
          &error_code, &error_offset, nullptr),
      &pcre2_code_free);
  // On failure, pcre2_compile fills error_code and error_offset, which go into the message.
  if (!code)
    throw VeldraMgmtOperationError(fmt::format(
        "The asset name pattern '{}' is not a valid regular expression: {} (at offset {})", pattern,
        pcre2_message(error_code), error_offset));
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  // A failed allocation is raised as std::bad_alloc rather than matched without limits.
  if (!context || !data) throw std::bad_alloc();
  // Without these limits, a nested quantifier such as (a+)+b against a long run of a's backtracks
  // for exponential time. With them, matching stops with an error code.
  pcre2_set_match_limit(context.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(context.get(), DEPTH_LIMIT);
  int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                           data.get(), context.get());
  // Any non-negative result is a match.
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  // Reaching the heap limit is reported the same way as reaching the step or depth limit.
  if (result == PCRE2_ERROR_MATCHLIMIT || result == PCRE2_ERROR_DEPTHLIMIT ||
      result == PCRE2_ERROR_HEAPLIMIT)
    throw VeldraMgmtOperationError(fmt::format(
        "The asset name pattern '{}' is too costly to match against '{}' (its matching was "
        "stopped at the step limit); simplify the pattern.",
        pattern, name));
  // Any other negative code is described by the library's own message.
  throw VeldraMgmtOperationError(fmt::format("Matching the asset name pattern '{}' failed: {}",
                                             pattern, pcre2_message(result)));
}

std::optional<SchemaProblem> check_attributes_against_schema(const Json& attributes,
                                                             const Json& schema_json) {
  // valijson reads the unordered document type; member order does not matter to a schema.
  const nlohmann::json schema_document = nlohmann::json::parse(schema_json.dump());
  const nlohmann::json target_document = nlohmann::json::parse(attributes.dump());
  // Only an object or a boolean is accepted as a schema; anything else is a schema fault, reported
  // before parsing.
  if (!schema_document.is_object() && !schema_document.is_boolean())
    return SchemaProblem{true,
                         fmt::format("{} is not of type 'object', 'boolean'", schema_json.dump())};

  // Draft 7 unless "$schema" contains "draft-04" or "draft-03". The draft-03 test runs last, so it
  // wins if both appear, and any other URI still parses as draft 7.
  auto version = valijson::SchemaParser::kDraft7;
  if (schema_document.is_object() && schema_document.contains("$schema") &&
      schema_document["$schema"].is_string()) {
    const std::string declared = schema_document["$schema"].get<std::string>();
    if (declared.find("draft-04") != std::string::npos) version = valijson::SchemaParser::kDraft4;
    if (declared.find("draft-03") != std::string::npos) version = valijson::SchemaParser::kDraft3;
  }
  valijson::Schema schema;
  // Parser failures come as exceptions. They become schema-fault problems, so callers log and
  // report them instead of letting them propagate.
  try {
    valijson::SchemaParser parser(version);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_document);
    parser.populateSchema(schema_adapter, schema);
  } catch (const std::exception& error) {
    return SchemaProblem{true, error.what()};
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(target_document);
  if (validator.validate(schema, target, &results)) return std::nullopt;
  // The deepest error names the offending member; its parents only say that an item failed.
  valijson::ValidationResults::Error best, error;
  bool have = false;
  while (results.popError(error)) {
    // Only a strictly longer context replaces the best one, so among equally deep errors the first
    // popped is kept.
    if (!have || error.context.size() > best.context.size()) best = error;
    have = true;
  }
  // A failed validation that recorded no error still yields a problem, with a generic message.
  if (!have) return SchemaProblem{false, "The attributes do not match the schema."};
  std::string where;
  // The context parts are joined with no separator.
  for (const auto& part : best.context) where += part;
  return SchemaProblem{false, fmt::format("{} (at {})", best.description, where)};
}

void validate_contents_against_template(const AssetReferences& asset_references,
                                        const job_attachments::AssetMetadata& asset_metadata,
                                        const Json& project,
                                        const std::optional<std::string>& existing_template_id,
                                        const IniConfig* config, bool is_update,
                                        const AssociationReader& read_association) {
  // A nameless asset is not checked at all, not even for a required template.
  const std::string asset_name = asset_metadata.assetName.value_or("");
  if (asset_name.empty()) return;
  const std::string template_id = asset_metadata.templateId.value_or("");
  // Without a template, the only rule is whether the project allows assets without one.
  if (template_id.empty()) {
    if (!allows_non_templated(project))
      throw VeldraMgmtOperationError("Asset creation requires an associated template.");
    return;
  }
  // An update may not switch templates. An absent or empty existing id lets any template through.
  if (existing_template_id && !existing_template_id->empty() &&
      *existing_template_id != template_id)
    throw VeldraMgmtOperationError(
        fmt::format("Asset template {} cannot be modified. ", template_id));
  auto project_id = project_id_of(project);
  if (!project_id)
    throw VeldraMgmtOperationError("Project ID is required for template validation.");

  Json template_config = check_template_basics(
      *project_id, template_id, asset_name,
      job_attachments::format_metadata_attributes(asset_metadata.metadataAttributes), config,
      read_association);
  if (template_config.empty()) return;

  // Every file is checked against the one schema. A file with no metadata is formatted from an
  // absent attribute list, so a schema with required members can still reject it.
  if (template_config.contains("fileMetadataConfig") && asset_metadata.fileMetadata) {
    const Json& schema = template_config["fileMetadataConfig"];
    for (const auto& [file, metadata] : *asset_metadata.fileMetadata) {
      auto forms = job_attachments::format_metadata_attributes(
          metadata ? metadata->metadataAttributes : std::nullopt);
      if (auto problem = check_attributes_against_schema(forms, schema)) {
        if (problem->schema_error)
          logging::logger()->error("File Metadata Schema error : {}", problem->message);
        else
          logging::logger()->error("File Metadata Validation error  {}", problem->message);
        throw VeldraMgmtOperationError(fmt::format(
            "Failed to validate file metadata attributes with asset template attributes schema. {}",
            problem->message));
      }
    }
  }

  const std::vector<std::string> disallowed = disallowed_types(template_config);
  // System files for this asset name are removed first, so they never trip the type or folder
  // checks.
  const std::vector<std::string> input_files = utils::filter_system_files(
      {asset_references.input_filenames.begin(), asset_references.input_filenames.end()},
      asset_name);
  // Membership is an exact comparison of what key_extension returns against each listed entry.
  for (const auto& path : input_files)
    if (std::find(disallowed.begin(), disallowed.end(), fsv::key_extension(path)) !=
        disallowed.end())
      throw VeldraMgmtOperationError(fmt::format(
          "File {} is not allowed by the template {} (disallowed type)", path, template_id));

  const Json rules = template_config.contains("permittedFolderStructure")
                         ? template_config["permittedFolderStructure"]
                         : Json::array();
  // The folder validator also runs when only disallowed types are configured, because it receives
  // that list too.
  if ((rules.is_array() && !rules.empty()) || !disallowed.empty()) {
    // The same root is derived from the input files and directories. is_update is passed for both
    // flags of the validator.
    const std::string root = utils::predictable_root_path(asset_references.input_filenames,
                                                          asset_references.input_directories);
    fsv::validate_folder_structure(input_files, root, rules, is_update, is_update, disallowed);
  }
}

void validate_asset_against_template(
    const std::string& asset_name, const std::vector<std::string>& file_keys,
    const std::optional<std::vector<job_attachments::Attribute>>& metadata_attributes,
    const std::optional<std::string>& template_id, const std::optional<Json>& project,
    const IniConfig* config, const AssociationReader& read_association) {
  if (!project || empty_record(*project))
    throw VeldraMgmtOperationError("Project configuration is required for validation.");
  // Only an absent id skips the template; an empty string still goes on to the association lookup.
  if (!template_id) {
    if (!allows_non_templated(*project))
      throw VeldraMgmtOperationError("Asset creation requires an associated template.");
    return;
  }
  auto project_id = project_id_of(*project);
  if (!project_id) throw VeldraMgmtOperationError("Project configuration missing 'projectId'.");
  Json template_config = check_template_basics(
      *project_id, *template_id, asset_name,
      job_attachments::format_metadata_attributes(metadata_attributes), config, read_association);
  if (template_config.empty()) return;
  const std::vector<std::string> disallowed = disallowed_types(template_config);
  // Unlike validate_contents_against_template, these keys are not filtered for system files.
  for (const auto& key : file_keys)
    if (std::find(disallowed.begin(), disallowed.end(), fsv::key_extension(key)) !=
        disallowed.end())
      throw VeldraMgmtOperationError(fmt::format(
          "File {} is not allowed by the template {} (disallowed type)", key, *template_id));
}

Json validate_asset_structure(const std::vector<std::string>& asset_files_and_dirs,
                              const std::optional<std::string>& project_id,
                              const std::optional<std::string>& template_id,
                              const IniConfig* config, const AssociationReader& read_association) {
  auto result = [](bool valid, std::vector<std::string> errors, std::vector<std::string> warnings) {
    return Json{{"valid", valid}, {"errors", errors}, {"warnings", warnings}};
  };
  // Empty input is invalid, while a missing project or template passes with a warning.
  if (asset_files_and_dirs.empty()) return result(false, {"No files or directories provided"}, {});
  if (!project_id || project_id->empty())
    return result(true, {}, {"No project ID provided - skipping validation"});
  if (!template_id || template_id->empty())
    return result(true, {}, {"No template specified - skipping validation"});
  // Everything that can raise, including the reader or service call, is inside the try, so
  // failures become errors of the result.
  try {
    Json association = association_of(read_association, *project_id, *template_id, config);
    if (empty_record(association))
      return result(
          false,
          {fmt::format("Template {} not associated with project {}", *template_id, *project_id)},
          {});
    Json template_config = get_template_config(association);
    if (template_config.empty()) return result(true, {}, {"Template has no configuration"});
    const Json rules = template_config.contains("permittedFolderStructure")
                           ? template_config["permittedFolderStructure"]
                           : Json::array();
    if (!rules.is_array() || rules.empty())
      return result(true, {}, {"Template has no folder structure requirements"});
    // Only the first entry is checked, and it serves as both the file list and the root.
    const std::string& first = asset_files_and_dirs.front();
    auto errors = fsv::validate_folder_structure_collect_errors({first}, first, rules, false, false,
                                                                disallowed_types(template_config));
    return result(errors.empty(), errors, {});
  } catch (const std::exception& error) {
    return result(false, {fmt::format("Validation failed: {}", error.what())}, {});
  }
}

std::string validate_thumbnail(const std::string& thumbnail_path) {
  try {
    const fs::path path(thumbnail_path);
    std::error_code ec;
    // The error_code overload keeps this test from raising; an error reading the path is reported
    // as not found.
    if (!fs::exists(path, ec)) return fmt::format("Thumbnail file not found: {}", thumbnail_path);
    const std::uintmax_t size = fs::file_size(path);  // a directory raises: not an image file
    // Exactly THUMBNAIL_MAX_BYTES passes. 10485761 bytes fails and is shown as 10485761 / 1048576,
    // that is "10.00MB".
    if (size > THUMBNAIL_MAX_BYTES)
      return fmt::format(
          "Thumbnail file size exceeds the maximum allowed size of 10MB: {:.2f}MB selected.",
          static_cast<double>(size) / 1048576.0);
    static const std::vector<std::string> ALLOWED = {".jpg", ".png", ".avif", ".jpeg", ".webp"};
    const std::string extension = fsv::file_extension(path.filename().string());
    // The suffix is rebuilt with a leading dot and compared exactly against the list, so a file
    // with no extension gives "" and fails.
    const std::string suffix = extension.empty() ? "" : "." + extension;
    if (std::find(ALLOWED.begin(), ALLOWED.end(), suffix) == ALLOWED.end()) {
      std::string set;
      // Builds "'.jpg', '.png', ..."; the doubled braces in the format string print literal { and
      // }.
      for (const auto& allowed : ALLOWED) set += (set.empty() ? "'" : ", '") + allowed + "'";
      return fmt::format("Nonvalid thumbnail file extension {}. Allowed extensions are {{{}}}",
                         suffix, set);
    }
    return "";
  } catch (const std::exception& error) {
    return fmt::format("Nonvalid or corrupted image file: {}", error.what());
  }
}

}  // namespace veldra::client::api
