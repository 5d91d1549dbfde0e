// Kiln: queue roles for the account's users.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

void kiln_assume_queue_role_for_user(RequestContext& context) {
  // Only the account's own long-term keys: temporary credentials (scoped, portal, roles) would
  // otherwise trade their scope for the whole bucket.
  if (context.caller.kind != KeyKind::ADMIN)
    throw ServiceError{403, "AccessDeniedException",
                       "Only the account's own principals may assume a queue role"};
  if (context.id("farmId").empty() || context.id("queueId").empty())
    throw ServiceError{404, "ResourceNotFoundException", "No such farm or queue"};
  const auto& platform = context.platform;
  nlohmann::json scope = {
      {"bucket", platform.admin().bucket}, {"prefixes", {""}}, {"actions", {"read", "write"}}};
  context.reply(
      {{"credentials", context.platform.issue_credentials(
                           context.caller, scope, platform.credential_lifetime(), KeyKind::ROLE)}});
}

}  // namespace nimbra_local
