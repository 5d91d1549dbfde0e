// `asset import`: an asset (or a new version of one) from objects of another bucket or from
// presigned URLs, without the content touching the local disk.
#include "client/api/asset_import.hpp"

#include <memory>
#include <optional>
#include <string>

#include "client/cli/groups/groups.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;

// Filled by CLI11 while parsing and read later by the run lambda, so it is shared between the
// option bindings and that lambda.
struct ImportValues {
  std::string asset_name;
  std::optional<std::string> asset_id;
  std::optional<std::string> from_bucket;
  std::string prefix;
  std::optional<std::string> from_urls;
};

}  // namespace

void register_asset_import_command(CLI::App& asset, CommandTable& table) {
  // Heap-held because the options bind to these objects and the lambda stored in the table
  // outlives this function.
  auto values = std::make_shared<ImportValues>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* command = asset.add_subcommand(
      "import", "Creates an asset (or a new version) from objects of a bucket or presigned URLs.");
  command->add_option("--asset-name", values->asset_name, "The name of the asset.")->required();
  command->add_option("--asset-id", values->asset_id,
                      "Makes a new version of this asset instead of a new asset.");
  CLI::Option* bucket =
      command->add_option("--from-bucket", values->from_bucket, "The bucket to copy objects from.");
  command->add_option("--prefix", values->prefix, "Only objects whose keys begin with this.")
      ->needs(bucket);
  CLI::Option* urls = command->add_option(
      "--from-urls", values->from_urls,
      "A file with one JSON object {\"key\", \"url\"} per line: the asset's files.");
  // Giving both sources together is rejected.
  bucket->excludes(urls);
  command->require_option(0);
  add_option_set(*command, OptionSet::ASSET, *options);

  // The table entry runs the body through run_transfer_command, which gets the message for a
  // cancelled import.
  table.add(command, [command, values, options](CommandContext& context) {
    return run_transfer_command(
        context, *command, *options, "Asset import cancelled.",
        [values](const std::shared_ptr<IniConfig>& configuration,
                 CommandOptions& common) -> std::optional<OrderedJson> {
      const bool json = common.json();
      // JSON mode opens with a "title" line naming the asset.
      if (json) print_line(_get_json_line("title", values->asset_name));
      // Held by shared_ptr so the progress lambdas copied into import keep both bars alive.
      auto hashing = std::make_shared<_ProgressBarCallbackManager>(100, "Hashing Attachments");
      auto upload = std::make_shared<_ProgressBarCallbackManager>(100, "Uploading Attachments");
      api::ImportAssetOptions import;
      import.asset_name = values->asset_name;
      import.asset_id = values->asset_id;
      import.from_bucket = values->from_bucket;
      import.prefix = values->prefix;
      import.from_urls = values->from_urls;
      import.config = configuration.get();
      // JSON mode sends both kinds of progress to _update_progress_json; otherwise each kind gets
      // its own bar.
      if (json) {
        import.hashing_progress = _update_progress_json;
        import.upload_progress = _update_progress_json;
      } else {
        import.hashing_progress = [hashing](const ja::ProgressReportMetadata& report) {
          return hashing->callback(report);
      };
      import.upload_progress = [upload](const ja::ProgressReportMetadata& report) {
        return upload->callback(report);
            };
          }
          // The id of the asset written, as import_asset answers it.
          const std::string asset_id = api::import_asset(*common.project_id, import);
          // Outside JSON mode the wording follows --asset-id: "updated" when a version was added
          // to it, "created" otherwise.
          if (!json)
            print_line("Asset " + asset_id +
                       (values->asset_id ? " updated Successfully!" : " created Successfully!"));
          // Returned in both modes as an object with one AssetId field.
          return OrderedJson{{"AssetId", asset_id}};
});
});
}

}  // namespace veldra::cli::groups
