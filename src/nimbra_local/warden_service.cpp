// Warden: who the caller is. Every valid key gets its answer, temporary ones included.
#include <fmt/format.h>

#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

void warden_get_caller_identity(RequestContext& context) {
  const auto& account = context.platform.admin().account;
  context.reply(
      {{"Account", account},
       {"Nrn", fmt::format("nrn:nimbra:gatekeep::{}:user/{}", account, context.caller.name)},
       {"UserId", context.caller.user_id}});
}

}  // namespace nimbra_local
