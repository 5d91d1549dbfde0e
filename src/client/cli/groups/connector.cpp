/*
 * Registers the "connector" group: list, get, create, update, delete, get-resources and
 * update-resources. Every command uses the same ConnectorState layout, and each one binds only the
 * fields it needs. Each run step is wrapped in reporting with a failure prefix that names the
 * connector where one is known. update, delete and both resource commands call require_connector
 * before acting, so a missing ID raises NotFoundError with the library's place. get instead lists
 * connectors filtered by the ID and treats an empty list as not found.
 */
#include "client/api/connectors.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/groups/reporting.hpp"
#include "common/json_text.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
using Json = nlohmann::ordered_json;

// Most connector calls answer the same for a connector that is not there: look first.
void require_connector(const std::string& connector_id, const IniConfig* config) {
  // A falsy result from get_connector counts as missing; the connector's contents are not used.
  if (!api::get_connector(connector_id, config))
    throw NotFoundError("Connector " + connector_id, library_place(config));
}

// One struct serves all commands; a field that a command does not bind keeps its default.
struct ConnectorState {
  std::string connector_id;
  // The connector_name and config file or JSON members are filled only by create and update.
  api::ConnectorRequest request;
  std::string resource_type;
  std::string action;
  // This stays empty unless --parameters is given; get-resources passes it on as raw text.
  std::optional<std::string> parameters;
};

// get-resources and update-resources: what a connector holds (its notifications, say).
void register_resource_commands(CLI::App& group, CommandTable& table) {
  add_command<ConnectorState>(
      group, table, "get-resources",
      "Read a connector's resources of one type (for example its notifications).", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command.add_option("--connector-id", state.connector_id, "The ID of the connector.")
            ->required();
        command
            .add_option("--resource-type", state.resource_type,
                        "The type of resource to retrieve (e.g. notification).")
            ->required();
        // The text is not parsed here; the api call receives the string as given.
        command.add_option("--parameters", state.parameters,
                           "Optional JSON-encoded parameters passed to the connector.");
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting(
            fmt::format("Failed to get resources for connector {}:", state.connector_id), [&] {
              require_connector(state.connector_id, configuration.get());
              return api::get_connector_resources(state.connector_id, state.resource_type,
                                                  state.parameters, configuration.get());
            });
      });

  add_command<ConnectorState>(
      group, table, "update-resources",
      "Act on a connector's resources (for example mark notifications read).", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command.add_option("--connector-id", state.connector_id, "The ID of the connector.")
            ->required();
        command.add_option("--action", state.action, "The action to perform (e.g. markRead).")
            ->required();
        command.add_option("--parameters", state.parameters,
                           "Optional JSON-encoded parameters for the action.");
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        std::optional<Json> parameters;
        // The JSON is parsed before reporting starts, so malformed text stops the command before
        // the connector is looked up or changed.
        if (state.parameters) parameters = parse_json_text<Json>(*state.parameters);
        return reporting(
            fmt::format("Failed to update resources for connector {}:", state.connector_id), [&] {
              // The existence check runs first, so a missing connector raises NotFoundError
              // instead of whatever update_connector_resources would do.
              require_connector(state.connector_id, configuration.get());
              return api::update_connector_resources(state.connector_id, state.action, parameters,
                                                     configuration.get());
            });
      });
}

}  // namespace

CLI::App* register_connector_group(CLI::App& root, CommandTable& table) {
  CLI::App* group = root.add_subcommand("connector", "Commands to manage connectors.");

  add_command<ConnectorState>(
      *group, table, "list", "List the library's connectors, sorted by name.", OptionSet::BASE,
      [](CLI::App&, ConnectorState&) {},
      [](ConnectorState&, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting("Failed to list connectors:",
                         [&] { return api::list_connectors(configuration.get()); });
      });

  add_command<ConnectorState>(
      *group, table, "get", "Get one connector.", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command
            .add_option("--connector-id", state.connector_id,
                        "The ID of the Connector to the list.")
            ->required();
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting(fmt::format("Failed to get a connector {}:", state.connector_id), [&] {
          // The ID is passed as a filter to list_connectors; a non-empty result is returned as a
          // list, not a single object.
          auto listed = api::list_connectors(configuration.get(), state.connector_id);
          if (listed.empty())
            throw NotFoundError("Connector " + state.connector_id,
                                library_place(configuration.get()));
          return listed;
        });
      });

  add_command<ConnectorState>(
      *group, table, "create", "Create a connector from a JSON configuration.", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command
            .add_option("--connector-name", state.request.connector_name,
                        "The name of the Connector to the created.")
            ->required();
        command.add_option("--connector-config-file", state.request.connector_config_file,
                           "The path of the connect config you wish to add in json format.");
        command.add_option("--connector-config-json", state.request.connector_config_json,
                           "The connect config you wish to add in json format.");
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting("Failed to create connector:", [&] {
          // The api result is converted to Json so that reporting receives the same type as the
          // other commands.
          return Json(api::create_connector(state.request, configuration.get()));
        });
      });

  add_command<ConnectorState>(
      *group, table, "update", "Update a connector's name or configuration.", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command
            .add_option("--connector-id", state.connector_id,
                        "The ID of the Connector to be updated.")
            ->required();
        // Not required: update may change only the configuration, only the name, or both.
        command.add_option("--connector-name", state.request.connector_name,
                           "The name of the Connector to be updated.");
        command.add_option("--connector-config-file", state.request.connector_config_file,
                           "The path of the connector config you wish to add in json format.");
        command.add_option("--connector-config-json", state.request.connector_config_json,
                           "The connector config you wish to add in json format.");
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting(fmt::format("Failed to update connector {}:", state.connector_id), [&] {
          // The existence check runs first; for example, a wrong ID produces "Connector <id>" not
          // found, and update_connector is never called.
          require_connector(state.connector_id, configuration.get());
          return Json(
              api::update_connector(state.connector_id, state.request, configuration.get()));
        });
      });

  add_command<ConnectorState>(
      *group, table, "delete", "Delete a connector.", OptionSet::BASE,
      [](CLI::App& command, ConnectorState& state) {
        command
            .add_option("--connector-id", state.connector_id,
                        "The ID of the Connector to be deleted.")
            ->required();
      },
      [](ConnectorState& state, const std::shared_ptr<IniConfig>& configuration, CommandOptions&) {
        return reporting(fmt::format("Failed to delete connector {}:", state.connector_id),
                         [&]() -> std::optional<Json> {
                           require_connector(state.connector_id, configuration.get());
                           api::delete_connector(state.connector_id, configuration.get());
                           return std::nullopt;
                         });
      });

  // The resource commands are registered last, so they appear after the basic commands in this
  // group.
  register_resource_commands(*group, table);
  return group;
}

}  // namespace veldra::cli::groups
