// Kiln: queue roles for the account's users.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

// Answers with role credentials for the caller; the farm and queue ids only need to be non-empty,
// and the credentials issued do not depend on them.
void kiln_assume_queue_role_for_user(RequestContext& context) {
  if (context.id("farmId").empty() || context.id("queueId").empty())
    throw ServiceError{404, "ResourceNotFoundException", "No such farm or queue"};
  const auto& platform = context.platform;
  // The single empty prefix covers every key of the administrator's bucket, for reading and
  // writing alike.
  nlohmann::json scope = {
      {"bucket", platform.admin().bucket}, {"prefixes", {""}}, {"actions", {"read", "write"}}};
  context.reply(
      {{"credentials", context.platform.issue_credentials(
                           context.caller, scope, platform.credential_lifetime(), KeyKind::ROLE)}});
}

}  // namespace nimbra_local
