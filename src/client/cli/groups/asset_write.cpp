// The asset commands that write asset versions: create, update and diff.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/asset_create.hpp"
#include "client/api/asset_update.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;

// The cancellation message handed to run_transfer_command by create, update and diff alike.
constexpr const char* CANCEL_TEXT = "Asset creation cancelled.";

// Filled by the options of create and kept in a shared_ptr, so the stored callback reads what was
// parsed.
struct CreateValues {
  std::string asset_name;
  std::optional<std::string> asset_metadata_file;
  std::optional<std::string> asset_metadata_json;
  std::optional<std::string> template_id;
  bool require_paths_exist = false;
  std::vector<std::string> files;
  bool dry_run = false;
  std::vector<std::string> directories;
  std::optional<std::string> thumbnail_file;
};

// One value per occurrence, the option repeatable.
CLI::Option* add_repeatable(CLI::App& command, const std::string& name,
                            std::vector<std::string>& values, const std::string& help) {
  // Each occurrence takes exactly one value, so --file a --file b gives {"a", "b"}.
  return command.add_option(name, values, help)->allow_extra_args(false);
}

// The callbacks a transfer command hands the library: JSON progress lines or the two bars,
// the summary printer, the title printer and the confirmation.
struct TransferCallbacks {
  // Both bars are built in either mode; make() hands them on only in text mode.
  explicit TransferCallbacks(bool json)
      : json(json),
        hashing(std::make_shared<_ProgressBarCallbackManager>(100, "Hashing Attachments")),
        upload(std::make_shared<_ProgressBarCallbackManager>(100, "Uploading Attachments")) {}

  api::SubmissionCallbacks make() const {
    api::SubmissionCallbacks callbacks;
    // Copied into a local so that the lambdas capture a bool by value and never this.
    const bool json_mode = json;
    if (json_mode) {
      callbacks.hashing_progress_callback = _update_progress_json;
      callbacks.upload_progress_callback = _update_progress_json;
      // In JSON mode the library's text output becomes title lines; in text mode it is discarded.
      callbacks.output_callback = [](const std::string& text) {
        print_line(_get_json_line("title", text));
      };
    } else {
      // The lambdas hold copies of the shared_ptrs, so each bar lives as long as the callback that
      // uses it.
      auto hashing_bar = hashing;
      auto upload_bar = upload;
      callbacks.hashing_progress_callback = [hashing_bar](const ja::ProgressReportMetadata& r) {
        return hashing_bar->callback(r);
      };
      callbacks.upload_progress_callback = [upload_bar](const ja::ProgressReportMetadata& r) {
        return upload_bar->callback(r);
      };
      callbacks.output_callback = [](const std::string&) {};
    }
    callbacks.summary_callback = [json_mode](const std::string& title,
                                             const ja::SummaryStatistics& summary) {
      print_transfer_summary(title, summary, json_mode);
    };
    // The cancel decision is passed to _decide_cancel_submission together with the yes flag and
    // the configuration.
    callbacks.decide_cancel_submission_callback = [](const ja::AssetUploadGroup& group, bool yes,
                                                     const IniConfig* config) {
      return _decide_cancel_submission(group, yes, config);
    };
    return callbacks;
  }

  bool json;
  std::shared_ptr<_ProgressBarCallbackManager> hashing;
  std::shared_ptr<_ProgressBarCallbackManager> upload;
};

void register_create(CLI::App& asset, CommandTable& table) {
  auto values = std::make_shared<CreateValues>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* create = asset.add_subcommand("create", "Submits a new asset.");
  create->footer(
      "Example: veldra-mgmt asset create --asset-name \"North survey\" --directory survey");
  create->add_option("--asset-name", values->asset_name, "The name of the Asset to the created.")
      ->required();
  create->add_option("--asset-metadata-file", values->asset_metadata_file,
                     "File path of asset level metadata.");
  create->add_option("--asset-metadata-json", values->asset_metadata_json,
                     "Asset level metadata in json format.");
  create->add_option("--template-id", values->template_id,
                     "The ID of the template the asset should conform to.");
  create->add_flag("--require-paths-exist", values->require_paths_exist,
                   "Require all input paths to exist");
  add_repeatable(*create, "--file", values->files, "File to include within the asset.");
  create->add_flag("--dry-run", values->dry_run,
                   "Test whether asset could be created but don't create it yet.");
  add_repeatable(*create, "--directory", values->directories,
                 "Directory to include within the asset.");
  create->add_option("--thumbnail-file", values->thumbnail_file,
                     "Path to an image you would like to use as a thumbnail for the asset");
  add_option_set(*create, OptionSet::ASSET, *options);

  table.add(create, [create, values, options](CommandContext& context) {
    return run_transfer_command(
        context, *create, *options, CANCEL_TEXT,
        [values](const std::shared_ptr<IniConfig>& configuration,
                 CommandOptions& common) -> std::optional<OrderedJson> {
          const bool json = common.json();
          TransferCallbacks callbacks(json);
          // In JSON mode the title is printed only for a real create. A dry run prints none.
          if (json && !values->dry_run) print_line(_get_json_line("title", values->asset_name));

          // Files go first, then directories, in the order they were given.
          std::vector<std::string> paths = values->files;
          paths.insert(paths.end(), values->directories.begin(), values->directories.end());
          api::CreateAssetOptions create_options;
          create_options.asset_name = values->asset_name;
          create_options.asset_metadata_file_path = values->asset_metadata_file;
          create_options.asset_metadata_json = values->asset_metadata_json;
          create_options.thumbnail_path = values->thumbnail_file;
          create_options.yes = common.yes;
          create_options.config = configuration.get();
          create_options.callbacks = callbacks.make();
          create_options.is_json_format = json;
          create_options.require_paths_exist = values->require_paths_exist;
          create_options.template_id = values->template_id;
          create_options.dry_run = values->dry_run;

          // When create_asset gives no id, the command returns an empty object and prints no
          // success line.
          std::optional<std::string> asset_id =
              api::create_asset(paths, *common.project_id, create_options);
          if (!asset_id) return OrderedJson::object();
          if (!json) print_line("Asset " + *asset_id + " created Successfully!");
          return OrderedJson{{"AssetId", *asset_id}};
        });
  });
}

// Filled by the options that add_update_options declares.
struct UpdateValues {
  std::string asset_id;
  std::optional<std::string> asset_metadata_file;
  std::optional<std::string> asset_metadata_json;
  bool require_paths_exist = false;
  bool remove = false;
  std::optional<std::string> state;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> remove_files;
  std::vector<std::string> remove_directories;
  bool sync = false;
  std::optional<std::string> comment;
  std::optional<std::string> thumbnail_file;
  std::optional<std::string> destination_path;
  std::optional<std::string> asset_name;
};

// The paths an update adds and removes, after the option combinations it refuses.
struct UpdatePaths {
  std::vector<std::string> content;
  std::vector<std::string> remove_content;
};
// Splits the options into content to send and content to remove. For example, --file a
// --remove-file b gives content [a] and remove [b]. With the legacy --remove, --file a gives
// content [a] and no removals, and the remove flag travels on. --sync with --remove-file throws
// UsageError.
UpdatePaths update_paths(const UpdateValues& values) {
  const bool removing = !values.remove_files.empty() || !values.remove_directories.empty();
  UpdatePaths out;
  out.content = values.files;
  out.content.insert(out.content.end(), values.directories.begin(), values.directories.end());
  // --remove cannot be combined with the new removal options or with sync, since in that mode the
  // content list is itself the list of removals.
  if (values.remove) {
    if (removing)
      throw UsageError(
          "--remove cannot be combined with --remove-file/--remove-directory. Use --remove-file "
          "and --remove-directory instead.");
    if (values.sync) throw UsageError("--remove cannot be combined with --sync.");
    return out;  // the content paths are the paths to remove
  }
  // Sync already removes what the update leaves out, so explicit removals are refused.
  if (values.sync && removing)
    throw UsageError(
        "--sync cannot be combined with --remove-file/--remove-directory. In sync mode, files not "
        "included in the update are automatically removed.");
  out.remove_content = values.remove_files;
  out.remove_content.insert(out.remove_content.end(), values.remove_directories.begin(),
                            values.remove_directories.end());
  return out;
}

void add_update_options(CLI::App& update, UpdateValues& values) {
  update.add_option("--asset-id", values.asset_id, "The Veldra Management Asset to update.")
      ->required();
  update.add_option("--asset-metadata-file", values.asset_metadata_file,
                    "File path of asset level metadata");
  update.add_option("--asset-metadata-json", values.asset_metadata_json,
                    "Asset level metadata in json format");
  update.add_flag("--require-paths-exist", values.require_paths_exist,
                  "Require all input paths to exist");
  update.add_flag("--remove", values.remove,
                  "[Deprecated: use --remove-file/--remove-directory] Remove the file(s) or "
                  "directories rather than appending / replacing");
  update.add_option("--state", values.state, "Set the asset to this state.");
  add_repeatable(update, "--file", values.files, "File to update within the asset.");
  add_repeatable(update, "--directory", values.directories,
                 "Directory to update within the asset.");
  add_repeatable(update, "--remove-file", values.remove_files, "File to remove from the asset.");
  add_repeatable(update, "--remove-directory", values.remove_directories,
                 "Directory to remove from the asset.");
  update.add_flag("--sync", values.sync,
                  "Sync mode: upload provided files and remove any existing files not included in "
                  "this update.");
  update.add_option("--comment", values.comment, "Comment to be attached to this asset version.");
  update.add_option("--thumbnail-file", values.thumbnail_file,
                    "Path to an image you would like to use as a thumbnail for the asset");
  update.add_option("--destination-path", values.destination_path,
                    "Path within the asset that you would like the update to occur at.");
  update.add_option("--asset-name", values.asset_name, "New name for the asset.");
}

void register_update(CLI::App& asset, CommandTable& table) {
  auto values = std::make_shared<UpdateValues>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* update = asset.add_subcommand("update", "Updates an asset.");
  update->footer("Example: veldra-mgmt asset update --asset-id ASSET_ID --directory survey --sync");
  add_update_options(*update, *values);
  add_option_set(*update, OptionSet::ASSET, *options);

  table.add(update, [update, values, options](CommandContext& context) {
    return run_transfer_command(
        context, *update, *options, CANCEL_TEXT,
        [values](const std::shared_ptr<IniConfig>& configuration,
                 CommandOptions& common) -> std::optional<OrderedJson> {
          const bool json = common.json();
          // Runs before the title and the callbacks, so a refused combination raises before
          // anything is printed.
          UpdatePaths paths = update_paths(*values);
          TransferCallbacks callbacks(json);
          if (json) print_line(_get_json_line("title", values->asset_id));

          api::UpdateAssetOptions update_options;
          update_options.callbacks = callbacks.make();
          update_options.asset_metadata_file_path = values->asset_metadata_file;
          update_options.asset_metadata_json = values->asset_metadata_json;
          update_options.comment = values->comment;
          update_options.thumbnail_path = values->thumbnail_file;
          update_options.asset_state = values->state;
          update_options.asset_name = values->asset_name;
          update_options.yes = common.yes;
          // Passed through so the library knows that content holds paths to remove.
          update_options.remove = values->remove;
          update_options.remove_content = paths.remove_content;
          update_options.sync = values->sync;
          update_options.destination_path = values->destination_path;
          update_options.config = configuration.get();
          update_options.is_json_format = json;
          update_options.require_paths_exist = values->require_paths_exist;

          std::optional<std::string> asset_id = api::update_asset(
              paths.content, values->asset_id, *common.project_id, update_options);
          // Always returns an empty object. The success line appears only in text mode and only
          // when an id comes back.
          if (asset_id && !json) print_line("Asset " + *asset_id + " updated Successfully!");
          return OrderedJson::object();
        });
  });
}

// Filled by the options of diff; the removal lists are handed on as one remove_content list.
struct DiffValues {
  std::string asset_id;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> remove_files;
  std::vector<std::string> remove_directories;
};

void register_diff(CLI::App& asset, CommandTable& table) {
  auto values = std::make_shared<DiffValues>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* diff = asset.add_subcommand("diff", "Compares local content with an asset.");
  diff->footer("Example: veldra-mgmt asset diff --asset-id ASSET_ID --directory survey");
  diff->add_option("--asset-id", values->asset_id, "The Veldra Management Asset to diff.")
      ->required();
  add_repeatable(*diff, "--file", values->files, "File to diff within the asset.");
  add_repeatable(*diff, "--directory", values->directories, "Directory to diff within the asset.");
  add_repeatable(*diff, "--remove-file", values->remove_files, "File to remove from the asset.");
  add_repeatable(*diff, "--remove-directory", values->remove_directories,
                 "Directory to remove from the asset.");
  add_option_set(*diff, OptionSet::ASSET, *options);

  table.add(diff, [diff, values, options](CommandContext& context) {
    return run_transfer_command(
        context, *diff, *options, CANCEL_TEXT,
        [values](const std::shared_ptr<IniConfig>& configuration,
                 CommandOptions& common) -> std::optional<OrderedJson> {
          const bool json = common.json();
          std::vector<std::string> paths = values->files;
          paths.insert(paths.end(), values->directories.begin(), values->directories.end());
          api::DiffAssetOptions diff_options;
          // Removed files come first, then removed directories.
          diff_options.remove_content = values->remove_files;
          diff_options.remove_content.insert(diff_options.remove_content.end(),
                                             values->remove_directories.begin(),
                                             values->remove_directories.end());
          diff_options.config = configuration.get();
          diff_options.is_json_format = json;
          OrderedJson entries =
              api::diff_asset(paths, values->asset_id, *common.project_id, diff_options);
          // JSON mode returns every entry, unmodified ones included, under "files".
          if (json) return OrderedJson{{"files", std::move(entries)}};
          OrderedJson changed = OrderedJson::array();
          // Text mode keeps the path of each entry whose status string does not contain
          // "unmodified". An entry with no path gives "". For example, [{"path": "a", "status":
          // "unmodified"}, {"path": "b", "status": "added"}] gives ["b"]. An entry with no status
          // is kept.
          for (const auto& entry : entries) {
            const auto status = entry.find("status");
            if (status != entry.end() && status->is_string() &&
                status->get<std::string>().find("unmodified") != std::string::npos)
              continue;
            changed.push_back(entry.value("path", std::string()));
          }
          return changed;
        });
  });
}

}  // namespace

// Registers create, update and diff, in that order.
void register_asset_write_commands(CLI::App& asset, CommandTable& table) {
  register_create(asset, table);
  register_update(asset, table);
  register_diff(asset, table);
}

}  // namespace veldra::cli::groups
