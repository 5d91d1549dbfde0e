#include "client/cli/groups/groups.hpp"

namespace veldra::cli::groups {

CLI::App* register_audit_group(CLI::App& root, CommandTable& /*table*/) {
  return root.add_subcommand("audit", "Commands to query the audit log.");
}

}  // namespace veldra::cli::groups
