#pragma once

#include <optional>
#include <string>

#include "client/api/api_client.hpp"
#include "common/ini.hpp"

namespace veldra::client::api {

// A configuration given as a file (the whole file is one JSON document) or as JSON text; the file
// wins when both are given and nothing given is null. An unreadable file raises std::system_error
// naming the path, text that is not JSON raises nlohmann::json::parse_error: both before any
// request is sent.
Json read_json_configuration(const std::optional<std::string>& file,
                             const std::optional<std::string>& json_text);

// The library's asset templates, in the service's order.
Json list_asset_templates(const IniConfig* config = nullptr);
// One template; without an identifier the collection's answer. Empty when the service answers 404.
Json get_asset_template(const std::optional<std::string>& template_id,
                        const IniConfig* config = nullptr);

struct TemplateRequest {
  std::optional<std::string> template_config_file;
  std::optional<std::string> template_config_json;
  std::optional<std::string> template_name;
};

Json create_asset_template(const TemplateRequest& request, const IniConfig* config = nullptr);
// Without an identifier this creates a new template.
Json update_asset_template(const std::optional<std::string>& template_id,
                           const TemplateRequest& request, const IniConfig* config = nullptr);
// The shared worker of create and update: PUT on the template when an identifier is given, POST
// on the collection otherwise. The body holds "assetTemplateName" when a name is given and
// "assetTemplateConfig" when the configuration is non-empty.
Json create_or_update_asset_template(const std::optional<std::string>& template_id,
                                     const TemplateRequest& request,
                                     const IniConfig* config = nullptr);
// Without an identifier the DELETE goes to the collection path; the service decides what that
// does (nimbra-local refuses it).
Json delete_asset_template(const std::optional<std::string>& template_id,
                           const IniConfig* config = nullptr);

// The association of a template with a project; its "assetTemplateConfig" is the configuration
// that validation checks against. Empty when the template is not associated (404).
Json get_asset_template_association(const std::string& project_id, const std::string& template_id,
                                    const IniConfig* config = nullptr);

}  // namespace veldra::client::api
