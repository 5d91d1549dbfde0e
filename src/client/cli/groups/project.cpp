/*
 * Registers the "project" group: list, get, delete, update, create and get-attributes, plus a
 * nested "member" group with add, delete, update, get and list. Each command keeps its parsed
 * option values in shared_ptr state that the handler stored in the CommandTable captures, so the
 * storage CLI11 writes into outlives registration. Most handlers go through run_command, which
 * applies the options to the configuration, runs the body and prints its result; create runs
 * through run_project_create so it can report its own failures. An empty answer is turned into
 * NotFoundError by require_project or require_member, and removals check before acting because
 * their answer cannot tell.
 */
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "client/api/projects.hpp"
#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/exceptions.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "vireo/errors.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
using OrderedJson = nlohmann::ordered_json;

// The only values --principal-type accepts, for member add and as the filter of member list.
const std::vector<std::string> PRINCIPAL_TYPE_CHOICES = {"USER", "GROUP"};
// The only values --membership-level accepts, for member add and member update.
const std::vector<std::string> MEMBERSHIP_LEVEL_CHOICES = {"VIEWER", "CONSUMER", "CONTRIBUTOR",
                                                           "MANAGER", "OWNER"};

// An SDK request error becomes the command's message, a line break and the error's text.
template <typename Call>
auto reporting(const char* message, Call&& call) -> decltype(call()) {
  // The return type follows the call, so a JSON answer, an optional or a plain int passes through
  // unchanged.
  try {
    return call();
  } catch (const vireo::RequestError& error) {
    // Only vireo::RequestError is translated; any other exception propagates to the caller's
    // handler as it is.
    throw client::VeldraMgmtOperationError(fmt::format("{}\n{}", message, error.what()));
  }
}

// The standard input/output options without --profile: the base set less its profile option.
void add_standard_only(CLI::App& command, CommandOptions& options) {
  add_option_set(command, OptionSet::BASE, options);
  // The removal relies on the BASE set having just added --profile, so the command ends with only
  // --yes and --output from the standard set.
  command.remove_option(command.get_option("--profile"));
}

OrderedJson text_or_null(const std::optional<std::string>& value) {
  // Gives the "title" JSON line a null instead of a string when --project-name was not given.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Option storage shared by update and create; only create binds dry_run, through its --dry-run
// flag, so for update it stays false.
struct ProjectInputOptions {
  std::optional<std::string> config_file, config_json, name, thumbnail;
  bool dry_run = false;
  // Packs the four optional inputs in the order the API takes them: file, JSON, name, thumbnail.
  api::ProjectInputs inputs() const { return {config_file, config_json, name, thumbnail}; }
};

// All four inputs are optional here; only the help text of --project-name differs between the
// commands that use them.
void add_project_input_options(CLI::App& command, ProjectInputOptions& values,
                               const char* name_help) {
  command.add_option("--project-config-file", values.config_file,
                     "The path of the project config you wish to add in json format.");
  command.add_option("--project-config-json", values.config_json,
                     "The project config you wish to add in json format.");
  command.add_option("--project-name", values.name, name_help);
  command.add_option("--thumbnail-file", values.thumbnail,
                     "Image file you would like to use as a thumbnail for the project.");
}

// `project create` reports its own failures: a refused thumbnail, an unreadable configuration or
// a service error prints its text ("Project creation cancelled." after it in verbose mode, one
// "error" line in JSON mode) and ends with status 1.
int run_project_create(CommandContext& context, const CLI::App& command, CommandOptions& options,
                       const ProjectInputOptions& values) {
  // Follows run_command's steps (log the parameters, silence logging in JSON mode, record the
  // output mode) but catches its own errors so that each one ends with status 1 in the chosen
  // format.
  return run_with_error_handler(context, [&]() -> int {
    logging::logger()->info("Command executed: {} with parameters: {}", command_path(&command),
                            to_message_json(command_parameters(command)));
    std::optional<logging::SilenceGuard> silence;
    // The guard lives until the lambda returns, so logging stays silent for the whole command in
    // JSON mode.
    if (options.json()) silence.emplace();
    // Tells the error handler which format any error that escapes this lambda must use.
    context.json_output = options.json();
    std::optional<OrderedJson> created;
    try {
      // No project is required here, so an empty required set is passed; a failure while reading
      // or applying the configuration falls to the generic std::exception branch below.
      _apply_cli_options_to_config(nullptr, {}, options);
      // The title line comes before the call so that a JSON consumer sees it even when creation
      // then fails; a dry run prints no title.
      if (options.json() && !values.dry_run)
        std::cout << _get_json_line("title", text_or_null(values.name)) << std::endl;
      created = api::create_project(values.inputs(), nullptr, values.dry_run);
    } catch (const vireo::RequestError& error) {
      client::VeldraMgmtOperationError failure(
          fmt::format("Failed to create project:\n{}", error.what()));
      // In verbose mode the operation error goes on to run_with_error_handler; in JSON mode it
      // becomes one error line and status 1.
      if (!options.json()) throw failure;
      std::cout << _get_json_line("error", failure.what()) << std::endl;
      return 1;
    } catch (const client::FatalApiClientError&) {
      throw;
    } catch (const std::exception& error) {
      if (options.json()) {
        std::string text = error.what();
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
          text.replace(at, 1, ". ");
        std::cout << _get_json_line("error", text) << std::endl;
      } else {
        // The verbose message goes to stdout, not stderr, followed by the cancellation line.
        std::cout << error.what() << "\nProject creation cancelled." << std::endl;
      }
      return 1;
    }
    // An empty optional, a null or an empty object prints nothing, so a successful create with an
    // empty answer still ends with status 0.
    if (created && !created->empty()) {
      if (options.json())
        std::cout << to_message_json(*created) << std::endl;
      else
        std::cout << _cli_object_repr(*created) << std::flush;
    }
    return 0;
  });
}

// list, get, delete, update, create and get-attributes.
void register_project_commands(CLI::App& group, CommandTable& table) {
  {
    // Each block owns a fresh CommandOptions captured by its handler, so the storage bound to this
    // command's options lives as long as the table entry.
    auto options = std::make_shared<CommandOptions>();
    auto* list = group.add_subcommand("list", "List the projects of the library.");
    list->footer("Example: veldra-mgmt project list --output json");
    add_option_set(*list, OptionSet::BASE, *options);
    // The handler runs only when this subcommand was chosen; it captures the raw command pointer,
    // which the root App keeps alive.
    table.add(list, [list, options](CommandContext& context) {
      return run_command(context, *list, *options, [](const auto& configuration, auto&) {
        // The answer is wrapped in an optional, so run_command prints it unless it is null or
        // empty.
        return std::optional<OrderedJson>(reporting(
            "Failed to get Projects:", [&] { return api::list_projects(configuration.get()); }));
      });
    });
  }
  {
    auto options = std::make_shared<CommandOptions>();
    auto* get = group.add_subcommand("get", "Get the details of a project.");
    // The ASSET set adds --project-id and sets requires_project, so run_command fills project_id
    // from the configured default or fails with a usage error before the body runs; dereferencing
    // it below is therefore always valid.
    add_option_set(*get, OptionSet::ASSET, *options);
    table.add(get, [get, options](CommandContext& context) {
      return run_command(context, *get, *options, [](const auto& configuration, auto& values) {
        return reporting("Failed to get project:", [&] {
          auto project = api::get_project(*values.project_id, configuration.get());
          // An empty answer is checked: an absent project throws NotFoundError; otherwise the
          // empty answer is returned and run_command prints nothing.
          if (!project) require_project(*values.project_id, configuration.get());
          return project;
        });
      });
    });
  }
  {
    auto options = std::make_shared<CommandOptions>();
    auto* remove = group.add_subcommand("delete", "Delete a project.");
    add_option_set(*remove, OptionSet::ASSET, *options);
    table.add(remove, [remove, options](CommandContext& context) {
      return run_command(context, *remove, *options, [](const auto& configuration, auto& values) {
        // In JSON mode the project ID is printed as the title before the delete is attempted.
        if (values.json()) std::cout << _get_json_line("title", *values.project_id) << std::endl;
        reporting("Failed to delete project:", [&] {
          // The delete answers {} whether the project was there or not: look first.
          require_project(*values.project_id, configuration.get());
          api::delete_project(*values.project_id, configuration.get());
          // The returned 0 only gives the lambda a value for reporting; it is discarded.
          return 0;
        });
        // An empty optional means run_command prints nothing after a successful delete.
        return std::optional<OrderedJson>();
      });
    });
  }
  {
    auto options = std::make_shared<CommandOptions>();
    // Shared between the declaration below, which binds the input options to it, and the handler,
    // which reads them at run time.
    auto values = std::make_shared<ProjectInputOptions>();
    auto* update =
        group.add_subcommand("update", "Update a project's name, configuration or thumbnail.");
    add_project_input_options(*update, *values, "The name of the project you wish to update.");
    // The ASSET set supplies --project-id, so update always has a project ID by the time the body
    // runs.
    add_option_set(*update, OptionSet::ASSET, *options);
    table.add(update, [update, options, values](CommandContext& context) {
      return run_command(
          context, *update, *options, [values](const auto& configuration, auto& command_options) {
            // The title line carries the new name, or null when the update does not rename the
            // project.
            if (command_options.json())
              std::cout << _get_json_line("title", text_or_null(values->name)) << std::endl;
            return std::optional<OrderedJson>(reporting("Failed to update project:", [&] {
              auto updated = api::update_project(*command_options.project_id, values->inputs(),
                                                 configuration.get());
              // An empty answer with an existing project is returned as is and prints nothing;
              // only an absent project raises NotFoundError.
              if (updated.empty())
                require_project(*command_options.project_id, configuration.get());
              return updated;
            }));
          });
    });
  }
  {
    auto options = std::make_shared<CommandOptions>();
    auto values = std::make_shared<ProjectInputOptions>();
    auto* create = group.add_subcommand("create", "Create a project in the library.");
    create->footer(
        "Example: veldra-mgmt project create --project-name \"Field surveys\" "
        "--project-config-json '{\"allowNonTemplatedAssets\": true}'");
    add_project_input_options(*create, *values, "The name of the project you wish to create.");
    // Bound only here, so only create can run as a dry run.
    create->add_flag("--dry-run", values->dry_run,
                     "Test whether project could be created but don't create it yet.");
    // create takes no --project-id and no --profile, so neither is applied to the configuration.
    add_standard_only(*create, *options);
    table.add(create, [create, options, values](CommandContext& context) {
      // Bypasses run_command so that run_project_create can report its failures itself.
      return run_project_create(context, *create, *options, *values);
    });
  }
  {
    auto options = std::make_shared<CommandOptions>();
    // Kept outside CommandOptions, so requires_project stays false and the configured default
    // project is not filled in; without --project-id the call receives an empty optional.
    auto project_id = std::make_shared<std::optional<std::string>>();
    auto* attributes = group.add_subcommand(
        "get-attributes", "List the attribute names the templates of a project define.");
    attributes->add_option("--project-id", *project_id, "The Project for this asset.");
    add_standard_only(*attributes, *options);
    table.add(attributes, [attributes, options, project_id](CommandContext& context) {
      return run_command(context, *attributes, *options, [project_id](const auto&, auto&) {
        // No reporting wrapper and a null configuration: a request error reaches run_command's
        // handler as it is.
        return std::optional<OrderedJson>(api::get_project_attributes(*project_id, nullptr));
      });
    });
  }
}

// principal_type starts as "USER", so member list filters by users when --principal-type is
// omitted; principal_id stays empty for list, which binds no --principal-id.
struct MemberValues {
  std::string project_id, principal_id, principal_type = "USER", membership_level;
};

// Raises NotFoundError for the project, or for the member when the command names one.
void require_member(const MemberValues& values, const IniConfig* config) {
  // The project is checked first, so a missing project is reported even when the member is missing
  // too.
  require_project(values.project_id, config);
  // An empty principal_id (member list) skips the member check.
  if (!values.principal_id.empty() &&
      api::get_project_member(values.project_id, values.principal_id, config).empty())
    throw NotFoundError("Member " + values.principal_id, "project " + values.project_id);
}

// The "member" group: add, delete, update, get and list.
void register_member_group(CLI::App& group, CommandTable& table) {
  CLI::App* member = group.add_subcommand("member", "Commands to manage the members of a project.");
  // Creates the subcommand with a required --project-id and, only when principal_help is non-null,
  // a required --principal-id; each call returns fresh shared state for that one command.
  auto add_member_command = [&](const char* name, const char* help, const char* project_help,
                                const char* principal_help) {
    auto options = std::make_shared<CommandOptions>();
    auto values = std::make_shared<MemberValues>();
    auto* command = member->add_subcommand(name, help);
    command->add_option("--project-id", values->project_id, project_help)->required();
    if (principal_help)
      command->add_option("--principal-id", values->principal_id, principal_help)->required();
    return std::tuple{command, options, values};
  };
  // Unless `answers_empty` (a removal), an empty answer means the project, or the member the
  // command names, is not there.
  auto finish = [&](CLI::App* command, const std::shared_ptr<CommandOptions>& options,
                    std::function<OrderedJson(const MemberValues&, const IniConfig*)> call,
                    const std::shared_ptr<MemberValues>& values, bool answers_empty = false) {
    // The BASE set adds no --project-id to CommandOptions, so requires_project stays false and the
    // project comes only from the member command's own option.
    add_option_set(*command, OptionSet::BASE, *options);
    // Everything is captured by value because the handler outlives this function; the [&] capture
    // of finish is used only while registering.
    table.add(command, [command, options, values, call, answers_empty](CommandContext& context) {
      return run_command(context, *command, *options,
                         [values, call, answers_empty](const auto& configuration, auto&) {
                           OrderedJson answer = call(*values, configuration.get());
                           // For example, get on an absent member answers empty, require_member
                           // then throws "Member X was not found in project P."; if both exist,
                           // the empty answer is returned and not printed.
                           if (answer.empty() && !answers_empty)
                             require_member(*values, configuration.get());
                           return std::optional<OrderedJson>(std::move(answer));
                         });
    });
  };

  {
    auto [add, options, values] = add_member_command(
        "add", "Add a member to a project.", "The Project ID to associate the member with.",
        "The member's principal ID to associate with the project.");
    add->add_option("--principal-type", values->principal_type,
                    "The principal type of the member to associate with the project.")
        ->required()
        ->check(CLI::IsMember(PRINCIPAL_TYPE_CHOICES));
    add->add_option("--membership-level", values->membership_level,
                    "The principal's membership level for the associated project.")
        ->required()
        ->check(CLI::IsMember(MEMBERSHIP_LEVEL_CHOICES));
    // An empty answer from add leads to require_member, so a missing project or member becomes
    // NotFoundError.
    finish(
        add, options,
        [](const MemberValues& v, const IniConfig* config) {
          return api::add_member_to_project(v.project_id, v.principal_id, v.principal_type,
                                            v.membership_level, config);
        },
        values);
  }
  {
    auto [remove, options, values] = add_member_command(
        "delete", "Remove a member from a project.", "The Project ID to remove the member from.",
        "The member's principal ID to remove from the project.");
    // answers_empty is true because the call has already checked with require_member before
    // removing.
    finish(
        remove, options,
        [](const MemberValues& v, const IniConfig* config) {
          // The removal answers {} whether the member was there or not: look first.
          require_member(v, config);
          // The removal runs only after require_member returned, that is when both the project and
          // the member exist.
          return api::delete_member_from_project(v.project_id, v.principal_id, config);
        },
        values, true);
  }
  {
    auto [update, options, values] = add_member_command(
        "update", "Change the membership level of a project member.",
        "The Project ID containing the member.", "The member's principal ID to update.");
    update
        ->add_option("--membership-level", values->membership_level,
                     "The new membership level to assign to the member.")
        ->required()
        ->check(CLI::IsMember(MEMBERSHIP_LEVEL_CHOICES));
    finish(
        update, options,
        [](const MemberValues& v, const IniConfig* config) {
          return api::update_project_member(v.project_id, v.principal_id, v.membership_level,
                                            config);
        },
        values);
  }
  {
    auto [get, options, values] =
        add_member_command("get", "Get a member of a project.", "The Project ID to query.",
                           "The member's principal ID to query.");
    finish(
        get, options,
        [](const MemberValues& v, const IniConfig* config) {
          return api::get_project_member(v.project_id, v.principal_id, config);
        },
        values);
  }
  {
    auto [list, options, values] = add_member_command(
        "list", "List the members of a project.", "The Project ID to list members for.", nullptr);
    // Optional here, unlike add; without it the "USER" default from MemberValues is used.
    list->add_option("--principal-type", values->principal_type,
                     "The principal type to filter by (default: USER).")
        ->check(CLI::IsMember(PRINCIPAL_TYPE_CHOICES));
    finish(
        list, options,
        [](const MemberValues& v, const IniConfig* config) {
          // The empty-answer check only covers the project here, since list names no member.
          return api::list_project_members(v.project_id, v.principal_type, config);
        },
        values);
  }
}

}  // namespace

CLI::App* register_project_group(CLI::App& root, CommandTable& table) {
  CLI::App* group =
      root.add_subcommand("project", "Commands to work with projects and their members.");
  // The project commands are registered before the member group on the same group App.
  register_project_commands(*group, table);
  register_member_group(*group, table);
  return group;
}

}  // namespace veldra::cli::groups
