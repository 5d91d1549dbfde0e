/*
 * Registers the asset-template command group with its list, get, create, update and delete
 * commands. Each command owns a TemplateState that its options fill, and its callback runs one
 * template API call inside reporting with a command-specific failure text. For get, update and
 * delete, named_template turns an empty answer to a call that named a template into a
 * NotFoundError. In JSON mode, create and update print a title line before they make the call.
 */
#include <iostream>

#include "client/api/templates.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/groups/reporting.hpp"
#include "client/cli/output.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
using Json = nlohmann::ordered_json;

// Only the parts filled by the options of the running command are set: template_id for get, update
// and delete, and request for create and update.
struct TemplateState {
  std::optional<std::string> template_id;
  api::TemplateRequest request;
};

// A template call that names a template and answers nothing found no such template.
Json named_template(const std::optional<std::string>& template_id, Json answer) {
  // Applies only when an id was given. Without one (the template collection, or an update that
  // creates a template) an empty answer is returned as it is. For example, id "t1" with an answer
  // of {} or null throws NotFoundError("Asset template t1", ...).
  if (template_id && answer.empty())
    throw NotFoundError("Asset template " + *template_id, library_place(nullptr));
  return answer;
}

Json title_value(const std::optional<std::string>& text) {
  // A missing text becomes JSON null, so the title line is still printed.
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Only `list` applies the command-line options to the configuration it passes on; the other
// template commands read the settings file as it is.
CLI::App* register_asset_template_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("asset-template",
                                        "Commands to manage asset templates and their projects.");

  add_command<TemplateState>(
      *group, table, "list", "List the asset templates of the library.", OptionSet::STANDARD,
      [](CLI::App&, TemplateState&) {},
      [](TemplateState&, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        // This is the one call here that receives the configuration.
        return reporting("Failed to get asset templates:",
                         [&] { return api::list_asset_templates(configuration.get()); });
      });

  add_command<TemplateState>(
      *group, table, "get",
      "Get one asset template; without --template-id, the library's template collection.",
      OptionSet::STANDARD,
      [](CLI::App& command, TemplateState& state) {
        command.add_option("--template-id", state.template_id,
                           "Id of the template you want to retrieve.");
      },
      [](TemplateState& state, const std::shared_ptr<IniConfig>&, CommandOptions&) {
        return reporting("Failed to get asset template:", [&] {
          return named_template(state.template_id, api::get_asset_template(state.template_id));
        });
      });

  add_command<TemplateState>(
      *group, table, "create", "Create an asset template from a JSON configuration.",
      OptionSet::STANDARD,
      [](CLI::App& command, TemplateState& state) {
        command.add_option("--template-config-file", state.request.template_config_file,
                           "The path of the template config you wish to add in json format.");
        command.add_option("--template-config-json", state.request.template_config_json,
                           "The template config you wish to add in json format.");
        command.add_option("--template-name", state.request.template_name,
                           "The name of the template you wish to create.");
      },
      [](TemplateState& state, const std::shared_ptr<IniConfig>&, CommandOptions& options) {
        // The title goes out before the call, so it comes ahead of anything the call prints.
        if (options.json())
          std::cout << _get_json_line("title", title_value(state.request.template_name))
                    << std::endl;
        return reporting("Failed to create asset template:",
                         [&] { return api::create_asset_template(state.request); });
      });

  add_command<TemplateState>(
      *group, table, "update",
      "Update an asset template's configuration; without --template-id, create a new template.",
      OptionSet::STANDARD,
      [](CLI::App& command, TemplateState& state) {
        command.add_option("--template-config-file", state.request.template_config_file,
                           "The path of the template config you wish to update in json format.");
        command.add_option("--template-config-json", state.request.template_config_json,
                           "The template config you wish to update in json format.");
        command.add_option("--template-id", state.template_id,
                           "The id of the template you wish to update.");
      },
      [](TemplateState& state, const std::shared_ptr<IniConfig>&, CommandOptions& options) {
        // The title is the template id, which is null when no id is given and a new template is
        // created.
        if (options.json())
          std::cout << _get_json_line("title", title_value(state.template_id)) << std::endl;
        return reporting("Failed to update asset template:", [&] {
          return named_template(state.template_id,
                                api::update_asset_template(state.template_id, state.request));
        });
      });

  add_command<TemplateState>(
      *group, table, "delete", "Delete an asset template.", OptionSet::STANDARD,
      [](CLI::App& command, TemplateState& state) {
        command.add_option("--template-id", state.template_id,
                           "The id of the template you want to delete.");
      },
      [](TemplateState& state, const std::shared_ptr<IniConfig>&, CommandOptions&) {
        return reporting("Failed to delete asset template:", [&] {
          // An empty answer to a named delete becomes NotFoundError, the same as for get and
          // update.
          return named_template(state.template_id, api::delete_asset_template(state.template_id));
        });
      });
  // The group is returned to the caller.
  return group;
}

}  // namespace veldra::cli::groups
