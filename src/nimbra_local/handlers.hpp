/*
 * Declares the handlers that the route table calls, grouped by service family. Every one takes the
 * request's RequestContext and returns nothing, so its whole result goes out through the context.
 * The control handlers read the caller, the parsed payload and ids from the path from it. They
 * answer with context.reply, or throw ServiceError to answer with an error status instead.
 */
#pragma once

#include "nimbra_local/router.hpp"

// The handlers of the route table, one file per family: cask_service.cpp, warden_service.cpp,
// kiln_service.cpp, portway_service.cpp, control_service.cpp and veldra/*.cpp.
namespace nimbra_local {

// Cask: each authenticates its caller before it reads a body.
void cask_list_objects(RequestContext& context);
void cask_get_object(RequestContext& context);  // GET and HEAD
void cask_put_object(RequestContext& context);
void cask_upload_part(RequestContext& context);
void cask_copy_object(RequestContext& context);
void cask_upload_part_copy(RequestContext& context);
void cask_create_multipart_upload(RequestContext& context);
void cask_complete_multipart_upload(RequestContext& context);
void cask_abort_multipart_upload(RequestContext& context);

void warden_get_caller_identity(RequestContext& context);
void kiln_assume_queue_role_for_user(RequestContext& context);
void portway_get_rest_apis(RequestContext& context);

// Plants a fault from the body's service, method, operation, status, code, count and latency_ms,
// which default to 503, ServiceUnavailable, 1 and 0. The reply gives the queue length after the
// add.
void control_add_fault(RequestContext& context);
void control_clear_faults(RequestContext& context);
// How many planted faults no request has met yet: a test waits on it to know that a request it
// holds with a delay has arrived.
void control_count_faults(RequestContext& context);
// Issues CONTROL-kind credentials to the caller, under the body's principal name if one is given,
// with an optional scope and lifetime_seconds.
void control_issue_credentials(RequestContext& context);
void control_list_telemetry(RequestContext& context);
void control_list_audit(RequestContext& context);
// Makes a fresh user id and grants it a portal token and credentials; control_create_portal_token
// grants the same to a userId the body names.
void control_create_portal_user(RequestContext& context);
void control_create_portal_token(RequestContext& context);
// Revokes by accessToken, by userId (its tokens and PORTAL keys), by both or by neither, and
// answers an empty object in every case.
void control_revoke_portal_tokens(RequestContext& context);
void control_create_library(RequestContext& context);
// A setting absent from the body keeps its value, and the reply reports all four settings.
void control_change_settings(RequestContext& context);
void control_list_counts(RequestContext& context);
// Takes the group from the path and the user from the body; removal takes both from the path.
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

void list_templates(RequestContext& context);
void create_template(RequestContext& context);
void delete_all_templates(RequestContext& context);
void get_template(RequestContext& context);
void update_template(RequestContext& context);
void delete_template(RequestContext& context);
void get_template_association(RequestContext& context);

void list_connectors(RequestContext& context);
void create_connector(RequestContext& context);
void get_connector(RequestContext& context);
void update_connector(RequestContext& context);
void delete_connector(RequestContext& context);
void get_connector_resources(RequestContext& context);
void update_connector_resources(RequestContext& context);
void control_add_connector_resources(RequestContext& context);

void query_audit_events(RequestContext& context);

void create_asset(RequestContext& context);
void list_assets(RequestContext& context);
void list_library_assets(RequestContext& context);
void get_asset(RequestContext& context);
void update_asset(RequestContext& context);
void delete_asset(RequestContext& context);
void control_set_asset_upload_state(RequestContext& context);
void list_files(RequestContext& context);
void get_file(RequestContext& context);
void get_file_version(RequestContext& context);
void get_multipart_upload_data(RequestContext& context);
void put_multipart_upload_data(RequestContext& context);
void search_assets(RequestContext& context);
void search_files(RequestContext& context);
void control_add_audit_events(RequestContext& context);

}  // namespace veldra
}  // namespace nimbra_local
