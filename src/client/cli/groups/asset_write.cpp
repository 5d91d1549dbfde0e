// The asset commands that write asset versions: create, update and diff.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/asset_create.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* CANCEL_TEXT = "Asset creation cancelled.";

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
  return command.add_option(name, values, help)->allow_extra_args(false);
}

// The callbacks a transfer command hands the library: JSON progress lines or the two bars,
// the summary printer, the title printer and the confirmation.
struct TransferCallbacks {
  explicit TransferCallbacks(bool json)
      : json(json),
        hashing(std::make_shared<_ProgressBarCallbackManager>(100, "Hashing Attachments")),
        upload(std::make_shared<_ProgressBarCallbackManager>(100, "Uploading Attachments")) {}

  api::SubmissionCallbacks make() const {
    api::SubmissionCallbacks callbacks;
    const bool json_mode = json;
    if (json_mode) {
      callbacks.hashing_progress_callback = _update_progress_json;
      callbacks.upload_progress_callback = _update_progress_json;
      callbacks.output_callback = [](const std::string& text) {
        print_line(_get_json_line("title", text));
      };
    } else {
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
          if (json && !values->dry_run) print_line(_get_json_line("title", values->asset_name));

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

          std::optional<std::string> asset_id =
              api::create_asset(paths, *common.project_id, create_options);
          if (!asset_id) return OrderedJson::object();
          if (!json) print_line("Asset " + *asset_id + " created Successfully!");
          return OrderedJson{{"AssetId", *asset_id}};
        });
  });
}

}  // namespace

void register_asset_write_commands(CLI::App& asset, CommandTable& table) {
  register_create(asset, table);
}

}  // namespace veldra::cli::groups
