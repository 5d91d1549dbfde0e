// `asset pause-upload`, `asset cancel-upload` and `asset resume-upload`: an asset's upload
// stopped from another shell, and finished later by any process.
#include "client/api/asset_upload_control.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "client/cli/error_handler.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/groups/reporting.hpp"
#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "client/cli/progress.hpp"
#include "client/exceptions.hpp"

namespace veldra::cli::groups {
namespace {

namespace api = client::api;
namespace ja = job_attachments;
using OrderedJson = nlohmann::ordered_json;

// The only state pause, cancel and resume need.
struct AssetIdValue {
  std::string asset_id;
};

// Shared by all three commands. Because the option is required, CLI11 rejects a run that omits it
// before any callback is called.
void declare_asset_id(CLI::App& command, AssetIdValue& values) {
  command.add_option("--asset-id", values.asset_id, "Asset ID")->required();
}

// The service answers an unknown asset with nothing; a script must not read that as success.
OrderedJson found(const api::Json& answer, const std::string& asset_id,
                  const std::string& project_id, const IniConfig* config) {
  // A non-object or empty answer counts as unknown. The project is checked first, so a missing
  // project is reported on its own terms; otherwise the asset is reported as not found in that
  // project.
  if (!answer.is_object() || answer.empty()) {
    require_project(project_id, config);
    throw NotFoundError("Asset " + asset_id, "project " + project_id);
  }
  return answer;
}

// The change function takes the project id first and the asset id second, and the callback below
// keeps that order.
void register_state_change(CLI::App& asset, CommandTable& table, const std::string& name,
                           const std::string& help,
                           api::Json (*change)(const std::string&, const std::string&,
                                               const IniConfig*)) {
  add_command<AssetIdValue>(
      asset, table, name, help, OptionSet::ASSET, declare_asset_id,
      [change](AssetIdValue& values, const std::shared_ptr<IniConfig>& configuration,
               CommandOptions& options) -> std::optional<OrderedJson> {
        // The answer always passes through found, so an empty answer makes the command report a
        // missing asset.
        return found(change(*options.project_id, values.asset_id, configuration.get()),
                     values.asset_id, *options.project_id, configuration.get());
      });
}

// Built by hand instead of with add_command, because resuming is a transfer run through
// run_transfer_command with its own cancel text.
void register_resume(CLI::App& asset, CommandTable& table) {
  auto values = std::make_shared<AssetIdValue>();
  auto options = std::make_shared<CommandOptions>();
  CLI::App* resume =
      asset.add_subcommand("resume-upload",
                           "Resume the paused or interrupted upload of an asset, from any machine "
                           "that holds its files.");
  declare_asset_id(*resume, *values);
  add_option_set(*resume, OptionSet::ASSET, *options);

  table.add(resume, [resume, values, options](CommandContext& context) {
    return run_transfer_command(
        context, *resume, *options, "Asset resume upload cancelled.",
        [values](const std::shared_ptr<IniConfig>& configuration,
                 CommandOptions& common) -> std::optional<OrderedJson> {
          const bool json = common.json();
          // Runs before the title and the progress setup, so a missing asset fails before anything
          // is printed.
          require_asset(values->asset_id, *common.project_id, std::nullopt, std::nullopt,
                        configuration.get());
          // Held by shared_ptr so that the bar lives as long as the progress lambda that copies
          // it.
          auto bar = std::make_shared<_ProgressBarCallbackManager>(100, "Uploading Attachments");
          if (json) print_line(_get_json_line("title", values->asset_id));
          // The JSON progress printer is the default; text mode replaces it with the bar.
          ja::ProgressCallback progress = _update_progress_json;
          if (!json)
            progress = [bar](const ja::ProgressReportMetadata& report) {
              return bar->callback(report);
            };
          // The summary callback prints in the same mode as the rest of the command. The returned
          // id is used both for the success line and for the result.
          const std::string asset_id = api::resume_asset_upload(
              *common.project_id, values->asset_id, configuration.get(), progress,
              [json](const std::string& title, const ja::SummaryStatistics& summary) {
                print_transfer_summary(title, summary, json);
              });
          if (!json) print_line("Resume upload for asset " + asset_id + " was successful!");
          return OrderedJson{{"AssetId", asset_id}};
        });
  });
}

}  // namespace

void register_asset_upload_control_commands(CLI::App& asset, CommandTable& table) {
  // Pause and cancel share one registration and differ only in the API function they pass.
  register_state_change(asset, table, "pause-upload",
                        "Pause the upload of an asset; 'asset resume-upload' finishes it.",
                        api::pause_asset_upload);
  register_state_change(asset, table, "cancel-upload",
                        "Cancel the upload of an asset. A new asset whose upload never completed "
                        "is deleted; an update leaves the earlier versions as they were.",
                        api::cancel_asset_upload);
  register_resume(asset, table);
}

}  // namespace veldra::cli::groups
