#pragma once

#include "nimbra_local/router.hpp"

// The handlers of the route table, one file per family: cask_service.cpp, warden_service.cpp,
// kiln_service.cpp, portway_service.cpp, control_service.cpp and veldra/*.cpp.
namespace nimbra_local {

void cask_request(RequestContext& context);

void warden_get_caller_identity(RequestContext& context);
void kiln_assume_queue_role_for_user(RequestContext& context);
void portway_get_rest_apis(RequestContext& context);

void control_add_fault(RequestContext& context);
void control_clear_faults(RequestContext& context);
void control_issue_credentials(RequestContext& context);
void control_list_telemetry(RequestContext& context);
void control_list_audit(RequestContext& context);
void control_create_portal_user(RequestContext& context);
void control_create_portal_token(RequestContext& context);
void control_revoke_portal_tokens(RequestContext& context);
void control_create_library(RequestContext& context);
void control_change_settings(RequestContext& context);
void control_add_group_member(RequestContext& context);
void control_remove_group_member(RequestContext& context);

namespace veldra {

void list_libraries(RequestContext& context);
void get_library(RequestContext& context);

void list_projects(RequestContext& context);
void create_project(RequestContext& context);
void get_project(RequestContext& context);
void update_project(RequestContext& context);
void delete_project(RequestContext& context);

void get_credentials(RequestContext& context);

void add_member(RequestContext& context);
void update_member(RequestContext& context);
void get_member(RequestContext& context);
void delete_member(RequestContext& context);
void list_members(RequestContext& context);

void post_telemetry(RequestContext& context);

}  // namespace veldra
}  // namespace nimbra_local
