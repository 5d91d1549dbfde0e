// `asset delete`: an asset into the soft-deleted state, or away for good with --force.
#include <memory>
#include <optional>
#include <string>

#include "client/api/asset_lifecycle.hpp"
#include "client/cli/groups/groups.hpp"
#include "client/cli/groups/not_found.hpp"
#include "client/cli/groups/reporting.hpp"
#include "client/cli/options.hpp"

namespace veldra::cli::groups {

// add_command takes two lambdas: the first binds the options to DeleteValues, the second runs
// after parsing with the filled values, the configuration and the common options.
void register_asset_delete_command(CLI::App& asset, CommandTable& table) {
  struct DeleteValues {
    std::string asset_id;
    bool force = false;
  };
  add_command<DeleteValues>(
      asset, table, "delete", "Delete an asset (softly, or for good with --force).",
      OptionSet::ASSET,
      [](CLI::App& command, DeleteValues& values) {
        command.add_option("--asset-id", values.asset_id, "The Veldra Management Asset to delete.")
            ->required();
        command.add_flag("--force", values.force, "Force delete the asset.");
        command.footer("Example: veldra-mgmt asset delete --asset-id ASSET_ID");
      },
      [](DeleteValues& values, const std::shared_ptr<IniConfig>& configuration,
         CommandOptions& options) {
        // The body's answer becomes the command's result through reporting, with the failure
        // prefix given here.
        return std::optional<nlohmann::ordered_json>(reporting("Failed to delete asset:", [&] {
          // A forced delete answers {} whether the asset was there or not: look first.
          if (values.force)
            require_asset(values.asset_id, *options.project_id, std::nullopt, std::nullopt,
                          configuration.get());
          // Project id is dereferenced without a check; the ASSET option set supplies it.
          auto answer = client::api::delete_asset(values.asset_id, *options.project_id,
                                                  values.force, configuration.get());
          // An empty answer to a soft delete is checked against the asset's existence with
          // require_asset, the same check a forced delete makes before it runs; a non-empty answer
          // skips the lookup.
          if (!values.force && answer.empty())
            require_asset(values.asset_id, *options.project_id, std::nullopt, std::nullopt,
                          configuration.get());
          // Returned as the library gave it once the checks above have passed.
          return answer;
        }));
      });
}

}  // namespace veldra::cli::groups
