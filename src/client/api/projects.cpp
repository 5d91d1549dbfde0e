/*
 * Project operations of the asset service: list, get, create, update and delete, template-derived
 * attribute keys, and membership. Each public call runs inside record_combined_telemetry under its
 * own name and reaches the service through invoke_asset_operation. Create and update share
 * create_or_update_project. It reads the configuration from a file or text, adds the thumbnail's
 * hash, converts string-valued members, and sends a POST or PUT. It then writes the thumbnail to
 * the project's Cask bucket under that hash. get_project and get_project_attributes build on
 * list_projects.
 */
#include "client/api/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "client/api/asset_sessions.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "client/api/templates.hpp"
#include "client/api/validation.hpp"
#include "client/exceptions.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/utils.hpp"
#include "vireo/errors.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;

// Comma-separated text of any range of string-convertible values; an empty range gives "".
std::string joined(const auto& values) {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : ", ") + std::string(value);
  return text;
}

void check_principal_type(const std::string& principal_type) {
  // These checks run before any request, so an invalid value never reaches the service; the
  // message lists every accepted value.
  if (std::find(std::begin(PRINCIPAL_TYPES), std::end(PRINCIPAL_TYPES), principal_type) ==
      std::end(PRINCIPAL_TYPES))
    throw job_attachments::MisconfiguredInputsError("Invalid principal_type. Must be one of: " +
                                                    joined(PRINCIPAL_TYPES));
}

void check_membership_level(const std::string& membership_level) {
  if (std::find(std::begin(MEMBERSHIP_LEVELS), std::end(MEMBERSHIP_LEVELS), membership_level) ==
      std::end(MEMBERSHIP_LEVELS))
    throw job_attachments::MisconfiguredInputsError("Invalid membership_level. Must be one of: " +
                                                    joined(MEMBERSHIP_LEVELS));
}

OperationIds project_ids(const std::string& project_id,
                         const std::optional<std::string>& principal_id = std::nullopt) {
  OperationIds ids;
  ids.project_id = project_id;
  // Only the project id, and optionally the principal id, are set; every other id keeps its
  // default.
  ids.principal_id = principal_id;
  return ids;
}

// The configuration the caller gave: the file's whole content, else the text; null for none.
Json read_configuration(const ProjectInputs& inputs) {
  if (inputs.project_config_file) {
    std::ifstream in(*inputs.project_config_file, std::ios::binary);
    if (!in)
      throw std::system_error(
          errno ? errno : ENOENT, std::generic_category(),
          "Cannot read the project configuration file " + *inputs.project_config_file);
    return Json::parse(in);
  }
  if (inputs.project_config_json) return Json::parse(*inputs.project_config_json);
  return nullptr;
}

// A number written as text, as the configuration allows for coordinates: surrounding blanks are
// ignored; anything else (or a value JSON cannot hold, such as nan) is refused.
double number_from_text(const std::string& member, const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  double value = 0;
  if (first != std::string::npos) {
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // from_chars accepts no leading '+', so it is skipped. " +12.5 " gives 12.5. "12.5abc" fails
    // because parsing stops short of the end, "1e999" fails as out of range, and "inf" parses but
    // is not finite. Blank or empty text goes straight to the throw.
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc() && ptr == end && std::isfinite(value)) return value;
  }
  throw std::invalid_argument(
      fmt::format("The project configuration member \"{}\" is not a number: '{}'", member, text));
}

void store_thumbnail(const std::string& project_id, const Json& project,
                     const std::string& thumbnail_file, const std::string& hash,
                     const IniConfig* config) {
  const std::string bucket = project.value("caskBucketName", "");
  // The object key is derived from the content hash: rootPrefix "p1" and hash "ab12" give
  // "p1/Data/ab12.xxh128". A missing bucket or prefix becomes "".
  const std::string key = project.value("rootPrefix", "") + "/Data/" + hash + ".xxh128";
  auto cask = get_asset_cask_client(AccessRequestOp::WRITE, AccessLocation::DATA, project_id,
                                    std::nullopt, std::nullopt, config);
  vireo::ObjectBody body;
  body.file = vireo::FileRange{thumbnail_file, 0, fs::file_size(thumbnail_file)};
  try {
    // The write only succeeds if no object exists yet. Because the key comes from the hash, a
    // precondition failure means this thumbnail is already stored, so it is logged and ignored;
    // any other request error propagates.
    cask->put_object(bucket, key, body, /*if_none_match=*/true);
  } catch (const vireo::RequestError& error) {
    if (!job_attachments::is_cask_precondition_failed(error.response())) throw;
    logging::logger()->info(
        "Thumbnail already exists at cask://{}/{}, skipping (412 PreconditionFailed)", bucket, key);
  }
}

Json schema_of(const Json& member) {
  // A string member holds schema JSON text and is parsed; any other value is used as it is. Parse
  // errors reach the caller's catch.
  return member.is_string() ? Json::parse(member.get<std::string>()) : member;
}

}  // namespace

Json list_projects(const IniConfig* config, const std::optional<std::string>& project_id) {
  return record_combined_telemetry("list_projects", [&] {
    OperationIds ids;
    ids.project_id = project_id;
    Json response = invoke_asset_operation(std::nullopt, config, ResourceOp::GET, ids);
    Json projects = unwrap_list_response("projects", response);
    // A lone project, for example from a single-project request, is wrapped so that callers can
    // always iterate.
    if (!projects.is_array()) projects = Json::array({projects});
    auto name = [](const Json& project) {
      return project.is_object() && project.contains("projectName") &&
                     project["projectName"].is_string()
                 ? project["projectName"].get<std::string>()
                 : std::string();
    };
    // UTF-8 bytes compare in code-point order.
    std::stable_sort(projects.begin(), projects.end(),
                     [&](const Json& a, const Json& b) { return name(a) < name(b); });
    return projects;
  });
}

std::optional<Json> get_project(const std::string& project_id, const IniConfig* config) {
  Json project = record_combined_telemetry("get_project", [&] {
    // list_projects records its own telemetry event inside this one.
    Json projects = list_projects(config, project_id);
    return projects.empty() ? Json() : projects.front();
  });
  if (project.is_null()) return std::nullopt;
  return project;
}

std::optional<Json> create_project(const ProjectInputs& inputs, const IniConfig* config,
                                   bool dry_run) {
  // Null stands for the dry run's "nothing created".
  Json created = record_combined_telemetry("create_project", [&]() -> Json {
    ProjectInputs checked = inputs;
    if (inputs.thumbnail_file) {
      // The path is made absolute and validated before anything is sent, so a bad thumbnail aborts
      // the creation; a dry run stops right after this validation.
      checked.thumbnail_file = fs::absolute(*inputs.thumbnail_file).lexically_normal().string();
      std::string problem = validate_thumbnail(*checked.thumbnail_file);
      if (!problem.empty())
        throw job_attachments::MisconfiguredInputsError("Thumbnail rejected: " + problem);
      logging::logger()->info("Thumbnail {} validated successfully", *checked.thumbnail_file);
    }
    if (dry_run) return nullptr;
    // create_or_update_project receives the normalized thumbnail path, not the caller's.
    return create_or_update_project(std::nullopt, checked, config);
  });
  if (created.is_null()) return std::nullopt;
  return created;
}

Json update_project(const std::string& project_id, const ProjectInputs& inputs,
                    const IniConfig* config) {
  // Unlike create_project, the thumbnail path is neither normalized nor validated here before
  // hashing and upload.
  return record_combined_telemetry(
      "update_project", [&] { return create_or_update_project(project_id, inputs, config); });
}

Json convert_project_config(const Json& configuration) {
  Json converted = Json::object();
  for (const auto& [member, value] : configuration.items()) {
    if (member == "allowNonTemplatedAssets" && value.is_string()) {
      // The comparison ignores case, so "TRUE" gives true and any other text, such as "yes", gives
      // false. Non-string values are copied as they are.
      converted[member] = ascii_lower(value.get<std::string>()) == "true";
    } else if ((member == "latitude" || member == "longitude") && value.is_string()) {
      converted[member] = number_from_text(member, value.get<std::string>());
    } else {
      converted[member] = value;
    }
  }
  return converted;
}

Json create_or_update_project(const std::optional<std::string>& project_id,
                              const ProjectInputs& inputs, const IniConfig* config) {
  Json body = Json::object();
  if (inputs.project_name) body["projectName"] = *inputs.project_name;
  Json configuration = read_configuration(inputs);
  if (!configuration.is_null() && !configuration.is_object())
    throw VeldraMgmtOperationError("The project configuration must be a JSON object.");
  std::string thumbnail_hash;
  if (inputs.thumbnail_file) {
    thumbnail_hash = job_attachments::hash_file(*inputs.thumbnail_file);
    if (configuration.is_null()) configuration = Json::object();
    // The thumbnail's hash is sent in the configuration, which is created when the caller gave
    // none, and it also names the uploaded object.
    configuration["thumbnailHash"] = thumbnail_hash;
  }
  // "projectConfig" is omitted when there is nothing to send.
  if (configuration.is_object() && !configuration.empty())
    body["projectConfig"] = convert_project_config(configuration);

  Json response =
      project_id ? invoke_asset_operation(body, config, ResourceOp::PUT, project_ids(*project_id))
                 : invoke_asset_operation(body, config, ResourceOp::POST, {}, Resource::PROJECTS);
  std::optional<std::string> id = project_id;
  // On creation, the id is known only from the response.
  if (!id && response.is_object() && response.contains("projectId") &&
      response["projectId"].is_string())
    id = response["projectId"].get<std::string>();
  // The upload comes after the request because the bucket and root prefix are read from the
  // response; it is skipped when no id or an empty response came back.
  if (inputs.thumbnail_file && id && !response.empty())
    store_thumbnail(*id, response, *inputs.thumbnail_file, thumbnail_hash, config);
  return response;
}

void delete_project(const std::string& project_id, const IniConfig* config) {
  record_combined_telemetry("delete_project", [&] {
    invoke_asset_operation(std::nullopt, config, ResourceOp::DELETE, project_ids(project_id));
    // The 0 only gives the telemetry helper a return value.
    return 0;
  });
}

Json get_project_attributes(const std::optional<std::string>& project_id, const IniConfig* config) {
  return record_combined_telemetry("get_project_attributes", [&] {
    // Without a project id, this covers every listed project, so the keys are the union over all
    // of their permitted templates.
    Json projects = list_projects(config, project_id);
    std::set<std::string> asset_keys, file_keys;
    for (const auto& project : projects) {
      if (!project.is_object() || !project.contains("permittedTemplateIds") ||
          !project["permittedTemplateIds"].is_array())
        continue;
      // Non-string template ids are skipped. A template permitted by several projects is fetched
      // again for each one.
      for (const auto& template_id : project["permittedTemplateIds"]) {
        if (!template_id.is_string()) continue;
        Json asset_template = get_asset_template(template_id.get<std::string>(), config);
        const std::string template_name = asset_template.is_object() &&
                                                  asset_template.contains("templateName") &&
                                                  asset_template["templateName"].is_string()
                                              ? asset_template["templateName"].get<std::string>()
                                              : std::string();
        // Each schema member is paired with the set of keys it feeds.
        for (auto [member, keys] : {std::pair{"assetMetadataSchema", &asset_keys},
                                    std::pair{"fileMetadataSchema", &file_keys}}) {
          if (!asset_template.is_object() || !asset_template.contains(member)) continue;
          const Json& text = asset_template[member];
          // Absent or empty schemas are skipped silently; only failures below are logged.
          if (text.is_null() || (text.is_string() && text.get<std::string>().empty()) ||
              (text.is_structured() && text.empty()))
            continue;
          try {
            Json schema = schema_of(text);
            std::vector<std::string> found;
            // A schema without "properties" makes at() throw, and the catch logs and skips that
            // schema.
            for (const auto& [name, unused] : schema.at("properties").items())
              found.push_back(name);
            keys->insert(found.begin(), found.end());
          } catch (const std::exception& error) {
            logging::logger()->info("Unable to get {} from {}: {}", member, template_name,
                                    error.what());
          }
        }
      }
    }
    // The coordinate keys are removed from both sets; std::set keeps the remaining keys sorted and
    // free of duplicates.
    for (auto* keys : {&asset_keys, &file_keys}) {
      keys->erase("latitude");
      keys->erase("longitude");
    }
    return Json{{"assetMetadataKeys", asset_keys}, {"fileMetadataKeys", file_keys}};
  });
}

Json add_member_to_project(const std::string& project_id, const std::string& principal_id,
                           const std::string& principal_type, const std::string& membership_level,
                           const IniConfig* config) {
  return record_combined_telemetry("add_member_to_project", [&] {
    check_principal_type(principal_type);
    check_membership_level(membership_level);
    // The body uses snake_case member names, and both values are checked above before the request.
    Json body = {{"principal_type", principal_type}, {"membership_level", membership_level}};
    return invoke_asset_operation(body, config, ResourceOp::POST,
                                  project_ids(project_id, principal_id), Resource::MEMBERS);
  });
}

Json update_project_member(const std::string& project_id, const std::string& principal_id,
                           const std::string& membership_level, const IniConfig* config) {
  return record_combined_telemetry("update_project_member", [&] {
    check_membership_level(membership_level);
    Json body = {{"membership_level", membership_level}};
    return invoke_asset_operation(body, config, ResourceOp::PUT,
                                  project_ids(project_id, principal_id), Resource::MEMBERS);
  });
}

Json get_project_member(const std::string& project_id, const std::string& principal_id,
                        const IniConfig* config) {
  return record_combined_telemetry("get_project_member", [&] {
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                  project_ids(project_id, principal_id), Resource::MEMBERS);
  });
}

Json delete_member_from_project(const std::string& project_id, const std::string& principal_id,
                                const IniConfig* config) {
  return record_combined_telemetry("delete_member_from_project", [&] {
    return invoke_asset_operation(std::nullopt, config, ResourceOp::DELETE,
                                  project_ids(project_id, principal_id), Resource::MEMBERS);
  });
}

Json list_project_members(const std::string& project_id, const std::string& principal_type,
                          const IniConfig* config) {
  return record_combined_telemetry("list_project_members", [&] {
    Json response =
        invoke_asset_operation(std::nullopt, config, ResourceOp::GET, project_ids(project_id),
                               Resource::MEMBERS, Json{{"principalType", principal_type}});
    // The members are unwrapped when the response holds them; otherwise the response is returned
    // as it came.
    if (response.is_object() && response.contains("members")) return response["members"];
    return response;
  });
}

}  // namespace veldra::client::api
