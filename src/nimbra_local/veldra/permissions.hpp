#pragma once

#include <string>

#include "nimbra_local/router.hpp"

namespace nimbra_local::veldra {

// The strongest level that reaches `caller` in `project_id`: OWNER for the account's
// administrator, otherwise the highest of the caller's own membership and those of its groups
// (Level::NONE without any).
Level effective_level(Platform& platform, const Principal& caller, const std::string& project_id);

// Refuses callers the Veldra API never serves: temporary credentials made for the object store
// (the credentials resource, Kiln roles, the control path) act on Cask only.
void check_caller(const RequestContext& context);

}  // namespace nimbra_local::veldra
