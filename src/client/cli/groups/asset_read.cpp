// The asset commands that read and manage assets: list, get, search, file, restore and validate
// (download and delete have units of their own).
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/api/asset_lifecycle.hpp"
#include "client/api/asset_queries.hpp"
#include "client/api/telemetry.hpp"
#include "client/api/validation.hpp"
#include "client/cli/error_handler.hpp"
#include "client/cli/groups/asset_ids.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/groups/reporting.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/models.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;
using Result = std::optional<OrderedJson>;

// The upload state follows the asset's state: an unfinished upload (PAUSED, UPLOADING after a
// killed create) must show in a listing, or it looks like a normal asset.
constexpr const char* SUMMARY_FIELDS[] = {
    "assetId",   "projectId",   "projectName", "currentVersionId", "assetName",
    "state",     "uploadState", "fileCount",   "totalSize",        "description",
    "createdAt", "createdBy",   "updatedAt",   "updatedBy",        "thumbnailUrl"};

// The fields `asset list` shows, in their order; empty texts are left out.
OrderedJson asset_summary(const OrderedJson& record, bool with_ttl) {
  // Builds a fresh ordered object by walking SUMMARY_FIELDS, so the output keys follow that
  // array's order whatever order the record has. For example, {"assetName": "", "ttl": 5,
  // "assetId": "a1"} gives {"assetId": "a1"}, or {"assetId": "a1", "ttl": 5} when with_ttl is set.
  OrderedJson summary = OrderedJson::object();
  auto take = [&](const char* field) {
    auto it = record.find(field);
    // Only absent fields and empty strings are dropped. Null, 0, false and empty arrays or objects
    // are copied.
    if (it == record.end() || (it->is_string() && it->get<std::string>().empty())) return;
    summary[field] = *it;
  };
  for (const char* field : SUMMARY_FIELDS) take(field);
  // ttl always comes last when it is asked for. Of the callers here, only the soft-deleted listing
  // asks for it.
  if (with_ttl) take("ttl");
  return summary;
}

// One summary per asset record. The service's listings come as {"assets": [...]} (a bare
// sequence, or a single record, is taken as it is).
OrderedJson summaries(const OrderedJson& answer, bool with_ttl) {
  // Normalizes the answer into a sequence of records. An object with "assets" yields that member.
  // An empty object yields an empty array. Any other object becomes a one-element array. A
  // non-object answer, such as an array, is used as it is.
  OrderedJson records = answer;
  if (answer.is_object())
    records = answer.contains("assets") ? answer["assets"]
              : answer.empty()          ? OrderedJson::array()
                                        : OrderedJson::array({answer});
  OrderedJson listed = OrderedJson::array();
  // If records is not an array (a null answer, say, or an "assets" member holding a string), the
  // result is an empty array. Non-object entries are skipped, so {"assets": [{"assetId": "a"}, 3]}
  // gives [{"assetId": "a"}].
  if (records.is_array())
    for (const auto& record : records)
      if (record.is_object()) listed.push_back(asset_summary(record, with_ttl));
  return listed;
}

// Runs a call about one asset (and version and file). When it fails, or answers nothing, because
// one of them does not exist, that is what the command reports (NotFoundError).
template <typename Call>
Result about_asset(const AssetIdValues& values, const std::string& project_id,
                   const std::optional<std::string>& path, const IniConfig* config, Call&& call) {
  // Starts as null, so a call that returns nothing is handled by the emptiness check below.
  OrderedJson answer;
  try {
    answer = call();
  } catch (const client::FatalApiClientError&) {
    throw;
  } catch (const client::VeldraMgmtOperationError&) {
    // If require_asset returns, meaning it found the asset, version and file, the original
    // operation error is rethrown unchanged.
    require_asset(values.asset_id, project_id, values.version_id, path, config);
    throw;
  }
  // Nothing means null, or an empty object or array. An empty string or 0 is not structured and
  // passes through. If the lookup finds everything, the empty answer is returned as it is.
  if (answer.is_null() || (answer.is_structured() && answer.empty()))
    require_asset(values.asset_id, project_id, values.version_id, path, config);
  return answer;
}

// Validates files followed by directories. In JSON mode it returns the service result without
// printing it. In text mode it prints a pass or fail line and then each warning or error. Any
// non-fatal exception is turned into a failed result of the same {"valid", "errors"} shape.
Result run_validate(bool folder_structure, const IniConfig* config, CommandOptions& options) {
  // Only the wording of the messages changes with the flag. The same validate_folder_structure
  // call runs in both modes.
  const std::string kind = folder_structure ? "Folder structure" : "Asset";
  const bool json = options.json();
  try {
    std::vector<std::string> paths = options.files;
    paths.insert(paths.end(), options.directories.begin(), options.directories.end());
    OrderedJson result =
        api::validate_folder_structure(paths, options.project_id, options.template_id, config);
    // Nothing is printed here in JSON mode; the caller receives the result.
    if (json) return result;
    // A result with no "valid" field counts as a failure, because the default is false.
    if (result.value("valid", false)) {
      std::cout << fmt::format("\u2713 {} validation passed for '{}'", kind, options.asset_name)
                << std::endl;
      for (const auto& warning : result.value("warnings", OrderedJson::array()))
        std::cout << "\u26a0 Warning: " << warning.get<std::string>() << std::endl;
    } else {
      std::cout << fmt::format("\u2717 {} validation failed for '{}'", kind, options.asset_name)
                << std::endl;
      for (const auto& error : result.value("errors", OrderedJson::array()))
        std::cout << "  Error: " << error.get<std::string>() << std::endl;
    }
    return result;
  } catch (const client::FatalApiClientError&) {
    throw;
  } catch (const std::exception& error) {
    const std::string text = fmt::format("{} validation failed: {}", kind, error.what());
    if (json)
      std::cout << _get_json_line("error", text) << std::endl;
    else
      std::cout << "\u2717 " << text << std::endl;
    // For example, the error "no such dir" gives {"valid": false, "errors": ["Asset validation
    // failed: no such dir"]}.
    return OrderedJson{{"valid", false}, {"errors", OrderedJson::array({text})}};
  }
}

// list, search-files, search-assets and get.
void register_query_commands(CLI::App& asset, CommandTable& table) {
  // The int is a placeholder state, since list reads nothing beyond the ASSET option set.
  add_command<int>(
      asset, table, "list", "List the assets of a project.", OptionSet::ASSET,
      [](CLI::App& command, int&) {
        command.footer("Example: veldra-mgmt asset list --project-id PROJECT_ID --output json");
      },
      [](int&, const std::shared_ptr<IniConfig>& configuration, CommandOptions& options) {
        // Passes false, so the summaries carry no ttl. The project id is dereferenced without a
        // check, so it must be set by the time this runs; the other ASSET commands below rely on
        // the same thing.
        return Result(reporting("Failed to get assets from Veldra Management:", [&] {
          return summaries(api::list_assets(configuration.get(), *options.project_id), false);
        }));
      });

  // Registers one search command. The two search commands differ only in name, help text, failure
  // text and whether they search files. The callback captures failure and files by value because
  // it runs after register_query_commands has returned.
  auto add_search = [&](const char* name, const char* help, const char* failure, bool files) {
    add_command<int>(
        asset, table, name, help, OptionSet::SEARCH, [](CLI::App&, int&) {},
        [failure, files](int&, const std::shared_ptr<IniConfig>& configuration,
                         CommandOptions& options) {
          // An option counts as given only when it is set and not empty.
          auto given = [](const std::optional<std::string>& text) {
            return text && !text->empty();
          };
          // At least one of the pattern, the filters or the prompt must be given. An empty string
          // counts as missing, so --pattern "" alone is refused here before any service call.
          if (!given(options.pattern) && options.filters.empty() &&
              !given(options.natural_language_prompt))
            throw UsageError("No valid search parameter provided.");
          // Designated initializers must follow the declaration order of SearchOptions, or the
          // code does not compile.
          api::SearchOptions search{.pattern = options.pattern,
                                    .filters = options.filters,
                                    .natural_language_prompt = options.natural_language_prompt,
                                    .logical_operator = options.operator_,
                                    .item_offset = options.item_offset,
                                    .page_size = options.page_size,
                                    .sort = options.sort,
                                    .sort_descending = options.sort_descending};
          // Unlike list, the search answer is returned raw, without summaries.
          return Result(reporting(failure, [&] {
            return files ? api::search_files(configuration.get(), search)
                         : api::search_assets(configuration.get(), search);
          }));
        });
  };
  add_search("search-files", "Search the files of the library's assets.",
             "Failed to search files:", true);
  // The lookup finds the subcommand that add_search has just registered, so the footer must be set
  // after that call.
  asset.get_subcommand("search-files")
      ->footer("Example: veldra-mgmt asset search-files --pattern depths");
  add_search("search-assets", "Search the assets of the library.",
             "Failed to search assets:", false);
  asset.get_subcommand("search-assets")
      ->footer("Example: veldra-mgmt asset search-assets --filters assetName eq \"North survey\"");

  // AssetIdValues carries the asset id and the optional version id that add_asset_id fills.
  add_command<AssetIdValues>(
      asset, table, "get", "Get the details of an asset (or of one of its versions).",
      OptionSet::ASSET,
      [](CLI::App& command, AssetIdValues& values) {
        add_asset_id(command, values, "The Veldra Management Asset to obtain.");
        command.footer(
            "Example: veldra-mgmt asset get --asset-id ASSET_ID --version-id ASSET_ID-version-1");
      },
      [](AssetIdValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        // There is no Result(...) wrapper here because about_asset already returns a Result.
        return reporting("Failed to get asset:", [&] {
          // No file path is passed, so a failure checks only the asset and the version.
          return about_asset(values, *options.project_id, std::nullopt, configuration.get(), [&] {
            return api::get_asset(values.asset_id, *options.project_id, values.version_id,
                                  configuration.get());
          });
        });
      });
}

// The "file" group: list, get and get-credentials.
void register_file_group(CLI::App& asset, CommandTable& table) {
  CLI::App* file =
      asset.add_subcommand("file", "Commands to work with the files of Veldra Management assets.");
  // Extends AssetIdValues so that add_asset_id and require_asset can work on the same object.
  struct FileListValues : AssetIdValues {
    std::optional<std::string> root, next_token;
    int max_results = 100;
    bool include_hidden_files = false, include_urls = false, include_all_versions = false;
  };
  add_command<FileListValues>(
      *file, table, "list", "List the files of an asset.", OptionSet::ASSET,
      [](CLI::App& command, FileListValues& values) {
        add_asset_id(command, values, "The Veldra Management Asset to list files within");
        command.add_option("--root", values.root, "Root path at which to start listing");
        // Besides the reason given in the comment below, INT_MAX - 2 is the largest value for
        // which adding the two extra stays inside int. A value of 0 is accepted.
        command
            .add_option("--max-results", values.max_results,
                        "The maximum number of items to return")
            ->capture_default_str()
            // The library asks the service for two more (for the internal files it leaves out).
            ->check(CLI::Range(0, std::numeric_limits<int>::max() - 2));
        command.add_option("--next-token", values.next_token,
                           "The pagination token you wish to use");
        command.add_flag("--include-hidden-files", values.include_hidden_files,
                         "Show all files including Veldra Management hidden files.");
        command.add_flag("--include-urls", values.include_urls,
                         "Include direct access urls for files and their previews.");
        command.add_flag("--include-all-versions", values.include_all_versions,
                         "Include direct access urls for files and their previews.");
      },
      [](FileListValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        return Result(reporting("Failed to list files:", [&] {
          // An absent asset or version would otherwise fail on the way, less clearly.
          require_asset(values.asset_id, *options.project_id, values.version_id, std::nullopt,
                        configuration.get());
          // all_details is fixed at false; no option here turns it on.
          return api::list_files(values.asset_id, *options.project_id, values.max_results,
                                 {.next_token = values.next_token,
                                  .include_hidden_files = values.include_hidden_files,
                                  .all_details = false,
                                  .all_versions = values.include_all_versions,
                                  .include_urls = values.include_urls,
                                  .version_id = values.version_id,
                                  .root = values.root,
                                  .config = configuration.get()});
        }));
      });

  // The path is handed to about_asset, so a failed or empty answer also checks that the file
  // exists.
  struct FilePathValues : AssetIdValues {
    std::string path;
  };
  add_command<FilePathValues>(
      *file, table, "get", "Get the record of one file of an asset.", OptionSet::ASSET,
      [](CLI::App& command, FilePathValues& values) {
        // Declares --asset-id and --version-id itself, with the file wording, instead of calling
        // add_asset_id.
        command
            .add_option("--asset-id", values.asset_id,
                        "The Veldra Management Asset containing the file")
            ->required();
        command.add_option("--version-id", values.version_id);
        command.add_option("--path", values.path, "The path of the file to obtain")->required();
      },
      [](FilePathValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        return reporting("Failed to get file:", [&] {
          // Unlike get on an asset, this passes the file path, so the not-found check covers the
          // asset, the version and the file.
          return about_asset(values, *options.project_id, values.path, configuration.get(), [&] {
            return api::get_file(values.asset_id, *options.project_id, values.path,
                                 values.version_id, configuration.get());
          });
        });
      });
  // Uses the same values and the same existence check as file get; only the API call differs.
  add_command<FilePathValues>(
      *file, table, "get-credentials", "Get temporary credentials that read one file of an asset.",
      OptionSet::ASSET,
      [](CLI::App& command, FilePathValues& values) {
        command
            .add_option("--asset-id", values.asset_id,
                        "The Veldra Management Asset containing the file")
            ->required();
        command.add_option("--version-id", values.version_id);
        command.add_option("--path", values.path, "The path of the file to get credentials for")
            ->required();
      },
      [](FilePathValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        return reporting("Failed to get file credentials:", [&] {
          return about_asset(values, *options.project_id, values.path, configuration.get(), [&] {
            return api::get_file_credentials(values.asset_id, *options.project_id, values.path,
                                             values.version_id, configuration.get());
          });
        });
      });
}

// restore-deleted and list-soft-deleted.
void register_restore_commands(CLI::App& asset, CommandTable& table) {
  // Keeps the returned subcommand so that the project-id option from the ASSET set can be made
  // required below.
  CLI::App* restore = add_command<std::string>(
      asset, table, "restore-deleted", "Restore a soft-deleted asset.", OptionSet::ASSET,
      [](CLI::App& command, std::string& asset_id) {
        command
            .add_option("--asset-id", asset_id, "The deleted Veldra Management Asset to restore.")
            ->required();
      },
      [](std::string& asset_id, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        return reporting("Failed to restore deleted assets:", [&] {
          // The braced temporary sets only asset_id, so the existence check looks for the asset
          // with no version and no file. The temporary lives until the whole call has finished.
          return about_asset({.asset_id = asset_id}, *options.project_id, std::nullopt,
                             configuration.get(), [&] {
                               return api::restore_deleted_assets(*options.project_id, asset_id,
                                                                  configuration.get());
                             });
        });
      });
  // Only this command requires --project-id. get_option throws if the ASSET set did not add that
  // option.
  restore->get_option("--project-id")->required();

  // Uses the BASE set and its own optional --project-id, so leaving it out passes nullopt to the
  // API. Its summaries include ttl.
  add_command<std::optional<std::string>>(
      asset, table, "list-soft-deleted", "List the soft-deleted assets.", OptionSet::BASE,
      [](CLI::App& command, std::optional<std::string>& project_id) {
        command.add_option("--project-id", project_id,
                           "The Project for this asset. If not provided, lists soft deleted "
                           "assets across all projects.");
      },
      [](std::optional<std::string>& project_id, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions&) {
        return Result(reporting("Failed to list soft deleted assets:", [&] {
          // The summaries include ttl, which list leaves out.
          return summaries(api::list_soft_deleted_assets(project_id, configuration.get()), true);
        }));
      });
}

// validate: the validation options and the asset options together.
void register_validate_command(CLI::App& asset, CommandTable& table) {
  // Both values are in shared_ptrs because CLI11 writes into them during parsing and the callback
  // stored in the table must keep them alive after this function returns.
  auto options = std::make_shared<CommandOptions>();
  auto folder_structure = std::make_shared<bool>(false);
  CLI::App* validate = asset.add_subcommand(
      "validate",
      "Validate local content against the asset template of a project before creating an "
      "asset.");
  validate->add_flag("--validate-folder-structure", *folder_structure,
                     "Validate folder structure without full asset creation workflow.");
  // Both option sets write into the same CommandOptions, from which run_validate reads files,
  // directories, project id, template id and asset name.
  add_option_set(*validate, OptionSet::VALIDATION, *options);
  add_option_set(*validate, OptionSet::ASSET, *options);
  // The callback captures the pointers by value, so the flag is read only at run time, after
  // parsing.
  table.add(validate, [validate, options, folder_structure](CommandContext& context) {
    return run_command(context, *validate, *options,
                       [folder_structure](const std::shared_ptr<IniConfig>& configuration,
                                          CommandOptions& values) {
                         return run_validate(*folder_structure, configuration.get(), values);
                       });
  });
}

}  // namespace

// In the order help lists them.
void register_asset_read_commands(CLI::App& asset, CommandTable& table) {
  register_query_commands(asset, table);
  register_file_group(asset, table);
  // Download and delete are registered here, between the file group and the restore commands, so
  // that help lists them in that place.
  register_asset_download_command(asset, table);
  register_asset_delete_command(asset, table);
  register_restore_commands(asset, table);
  register_validate_command(asset, table);
}

}  // namespace veldra::cli::groups
