// The whole HTTP surface of nimbra-local, one row per operation: family, method, path pattern
// (relative to the family's base path), operation name, the membership level the caller needs
// in the project of {projectId}, how the body is taken, and the handler.
//
// Family base paths: Cask /cask, Warden /warden, Kiln /kiln, Portway /portway, the control path
// /_control, and the Veldra Management API /invoke/<api id>/2025-04-18[/gatekeep].
// Operation names are stable: audit rows record them and faults can be aimed at them.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

const std::vector<Route>& route_table() {
  using enum Family;
  using enum Level;
  using enum Body;
  namespace v = veldra;
  static const std::vector<Route> table = {
      // Cask: the object store. Its handler authenticates and reads the body itself.
      {CASK, "GET", "/{bucket}", "ListObjectsV2", NONE, STREAM, cask_request},
      {CASK, "HEAD", "/{bucket}/{key+}", "HeadObject", NONE, STREAM, cask_request},
      {CASK, "GET", "/{bucket}/{key+}", "GetObject", NONE, STREAM, cask_request},
      {CASK, "PUT", "/{bucket}/{key+}", "PutObject", NONE, STREAM, cask_request},
      {CASK, "POST", "/{bucket}/{key+}", "PostObject", NONE, STREAM, cask_request},
      {CASK, "DELETE", "/{bucket}/{key+}", "AbortMultipartUpload", NONE, STREAM, cask_request},

      {WARDEN, "GET", "/caller-identity", "GetCallerIdentity", NONE, JSON,
       warden_get_caller_identity},
      {KILN, "POST", "/farms/{farmId}/queues/{queueId}/assume-role-for-user",
       "AssumeQueueRoleForUser", NONE, JSON, kiln_assume_queue_role_for_user},
      {PORTWAY, "GET", "/restapis", "GetRestApis", NONE, JSON, portway_get_rest_apis},

      // The control path: administrator only, loopback only.
      {CONTROL, "POST", "/faults", "InjectFault", NONE, JSON, control_add_fault},
      {CONTROL, "DELETE", "/faults", "ClearFaults", NONE, JSON, control_clear_faults},
      {CONTROL, "POST", "/credentials", "IssueCredentials", NONE, JSON, control_issue_credentials},
      {CONTROL, "GET", "/telemetry", "ListTelemetry", NONE, JSON, control_list_telemetry},
      {CONTROL, "GET", "/audit", "ListAudit", NONE, JSON, control_list_audit},
      {CONTROL, "POST", "/portal-users", "CreatePortalUser", NONE, JSON,
       control_create_portal_user},
      {CONTROL, "POST", "/portal-tokens", "CreatePortalToken", NONE, JSON,
       control_create_portal_token},
      {CONTROL, "POST", "/portal-tokens/revoke", "RevokePortalTokens", NONE, JSON,
       control_revoke_portal_tokens},
      {CONTROL, "POST", "/libraries", "CreateLibrary", NONE, JSON, control_create_library},
      {CONTROL, "POST", "/settings", "ChangeSettings", NONE, JSON, control_change_settings},
      {CONTROL, "POST", "/groups/{groupId}/members", "AddGroupMember", NONE, JSON,
       control_add_group_member},
      {CONTROL, "DELETE", "/groups/{groupId}/members/{userId}", "RemoveGroupMember", NONE, JSON,
       control_remove_group_member},

      // The Veldra Management API.
      {VELDRA, "POST", "/telemetry", "PostTelemetry", NONE, JSON, v::post_telemetry},
      {VELDRA, "GET", "/libraries", "ListLibraries", NONE, JSON, v::list_libraries},
      {VELDRA, "GET", "/libraries/{libraryId}", "GetLibrary", NONE, JSON, v::get_library},
      {VELDRA, "GET", "/libraries/{libraryId}/projects", "ListProjects", NONE, JSON,
       v::list_projects},
      {VELDRA, "POST", "/libraries/{libraryId}/projects", "CreateProject", NONE, JSON,
       v::create_project},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}", "GetProject", VIEWER, JSON,
       v::get_project},
      {VELDRA, "PUT", "/libraries/{libraryId}/projects/{projectId}", "UpdateProject", OWNER, JSON,
       v::update_project},
      {VELDRA, "DELETE", "/libraries/{libraryId}/projects/{projectId}", "DeleteProject", OWNER,
       JSON, v::delete_project},
      // Reading content needs CONSUMER; the handler asks CONTRIBUTOR for write credentials.
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/credentials",
       "GetProjectCredentials", CONSUMER, JSON, v::get_credentials},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/credentials",
       "GetAssetCredentials", CONSUMER, JSON, v::get_credentials},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/members", "ListMembers", VIEWER,
       JSON, v::list_members},
      {VELDRA, "POST", "/libraries/{libraryId}/projects/{projectId}/members/{principalId}",
       "AddMember", MANAGER, JSON, v::add_member},
      {VELDRA, "PUT", "/libraries/{libraryId}/projects/{projectId}/members/{principalId}",
       "UpdateMember", MANAGER, JSON, v::update_member},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/members/{principalId}",
       "GetMember", VIEWER, JSON, v::get_member},
      {VELDRA, "DELETE", "/libraries/{libraryId}/projects/{projectId}/members/{principalId}",
       "DeleteMember", MANAGER, JSON, v::delete_member},
  };
  return table;
}

}  // namespace nimbra_local
