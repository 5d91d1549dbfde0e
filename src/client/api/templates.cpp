/*
 * Asset template operations on the resource API client: list, get, create, update, delete and
 * association lookup, each run through record_combined_telemetry under its own name. Create and
 * update share one body builder that takes the template name and an optional configuration read
 * from a file or from inline JSON text. Each request goes through invoke_asset_operation with the
 * ASSET_TEMPLATES or ASSET_TEMPLATE_ASSOCIATIONS resource.
 */
#include "client/api/templates.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "client/api/resource_operation_api_client.hpp"
#include "client/api/telemetry.hpp"
#include "common/json_text.hpp"

namespace veldra::client::api {
namespace {

// Null, {}, [] and "" count as empty; false and 0 do not.
bool is_empty(const Json& value) {
  return value.is_null() || (value.is_structured() && value.empty()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

// A file takes precedence over inline text; with neither, the result is a null Json.
Json read_json_configuration(const std::optional<std::string>& file,
                             const std::optional<std::string>& json_text) {
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    // errno from the failed open becomes the error code.
    if (!in)
      throw std::system_error(errno, std::generic_category(), "Could not read '" + *file + "'");
    // Parsed from the stream: the file's text is never held whole beside its value.
    try {
      return Json::parse(in);
    } catch (const nlohmann::json::out_of_range& error) {
      // Rethrown as parse error 101, so a caller that handles parse errors also sees this failure.
      throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
    }
  }
  if (json_text) return parse_json_text<Json>(*json_text);
  return Json();
}

Json list_asset_templates(const IniConfig* config) {
  return record_combined_telemetry("list_asset_templates", [&] {
    auto response = invoke_asset_operation(std::nullopt, config, ResourceOp::GET, {},
                                           Resource::ASSET_TEMPLATES);
    // Returns the "templates" member of the list response.
    return unwrap_list_response("templates", response);
  });
}

Json get_asset_template(const std::optional<std::string>& template_id, const IniConfig* config) {
  return record_combined_telemetry("get_asset_template", [&] {
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                  {.template_id = template_id}, Resource::ASSET_TEMPLATES);
  });
}

// Not instrumented itself; the create and update wrappers record the telemetry. A template id
// selects PUT, and its absence selects POST.
Json create_or_update_asset_template(const std::optional<std::string>& template_id,
                                     const TemplateRequest& request, const IniConfig* config) {
  Json body = Json::object();
  if (request.template_name) body["assetTemplateName"] = *request.template_name;
  Json configuration =
      read_json_configuration(request.template_config_file, request.template_config_json);
  // An empty configuration is left out: a request with only a name sends just assetTemplateName,
  // and with neither the body is {}.
  if (!is_empty(configuration)) body["assetTemplateConfig"] = std::move(configuration);
  return invoke_asset_operation(std::move(body), config,
                                template_id ? ResourceOp::PUT : ResourceOp::POST,
                                {.template_id = template_id}, Resource::ASSET_TEMPLATES);
}

Json create_asset_template(const TemplateRequest& request, const IniConfig* config) {
  return record_combined_telemetry("create_asset_template", [&] {
    return create_or_update_asset_template(std::nullopt, request, config);
  });
}

Json update_asset_template(const std::optional<std::string>& template_id,
                           const TemplateRequest& request, const IniConfig* config) {
  return record_combined_telemetry("update_asset_template", [&] {
    return create_or_update_asset_template(template_id, request, config);
  });
}

Json delete_asset_template(const std::optional<std::string>& template_id, const IniConfig* config) {
  return record_combined_telemetry("delete_asset_template", [&] {
    // Sends no body; the template id selects what is deleted.
    return invoke_asset_operation(std::nullopt, config, ResourceOp::DELETE,
                                  {.template_id = template_id}, Resource::ASSET_TEMPLATES);
  });
}

Json get_asset_template_association(const std::string& project_id, const std::string& template_id,
                                    const IniConfig* config) {
  return record_combined_telemetry("get_asset_template_association", [&] {
    // Both ids are passed together to select the association.
    return invoke_asset_operation(std::nullopt, config, ResourceOp::GET,
                                  {.template_id = template_id, .project_id = project_id},
                                  Resource::ASSET_TEMPLATE_ASSOCIATIONS);
  });
}

}  // namespace veldra::client::api
