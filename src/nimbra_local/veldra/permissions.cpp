/*
 * Decides who may use the Veldra Management API and how strongly. effective_level finds a caller's
 * strongest level in one project by taking the maximum over the caller's memberships there, and
 * std::max relies on Level being ordered so that a stronger level compares greater. Administrators
 * skip the lookup and get OWNER. check_caller is a separate gate on the kind of credential and
 * does not look at memberships.
 */
#include "nimbra_local/veldra/permissions.hpp"

#include <algorithm>

namespace nimbra_local::veldra {

Level effective_level(Platform& platform, const Principal& caller, const std::string& project_id) {
  if (caller.admin) return Level::OWNER;
  // Only portal and bearer callers carry a user identity that memberships can match, so every
  // other non-admin kind gets NONE without a lookup.
  if (caller.kind != KeyKind::PORTAL && caller.kind != KeyKind::BEARER) return Level::NONE;
  if (caller.user_id.empty() || project_id.empty()) return Level::NONE;
  Level best = Level::NONE;
  for (const auto& member : platform.veldra_store().memberships_of(project_id, caller.user_id))
    best = std::max(best, level_from_text(member.membership_level).value_or(Level::NONE));
  return best;
}

void check_caller(const RequestContext& context) {
  switch (context.caller.kind) {
    case KeyKind::ADMIN:
    case KeyKind::PORTAL:
    case KeyKind::BEARER:
      return;
    case KeyKind::SCOPED:
    case KeyKind::ROLE:
    case KeyKind::CONTROL:
      break;
  }
  // Reached for SCOPED, ROLE and CONTROL, and for any kind not listed in the switch.
  throw ServiceError{403, "AccessDeniedException",
                     "Temporary object-store credentials cannot call the Veldra Management API"};
}

}  // namespace nimbra_local::veldra
