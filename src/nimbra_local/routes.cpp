// The whole HTTP surface of nimbra-local, one row per operation: family, method, path pattern
// (relative to the family's base path), operation name, the membership level the caller needs
// in the project of {projectId}, how the body is taken, and the handler.
//
// Family base paths: Cask /cask, Warden /warden, Kiln /kiln, Portway /portway, the control path
// /_control, and the Veldra Management API /invoke/<api id>/2025-04-18[/gatekeep].
// Operation names are stable: audit rows record them and faults can be aimed at them.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

// Builds the table once, on the first call, as a function-local static that the language
// initialises only once even when threads race. It is never changed afterwards and lives for the
// whole program, so a `const Route&` kept in a RequestContext stays valid. Every row whose pattern
// holds {projectId} names a level above NONE. Every row without one names NONE, because the level
// column only speaks about the project that {projectId} names.
const std::vector<Route>& route_table() {
  using enum Family;
  using enum Level;
  using enum Body;
  namespace v = veldra;
  // Order matters among rows of the same family, method and pattern, because the first row whose
  // `when` applies serves. Rows with more conditions therefore come first. A PUT
  // /cask/b/k?uploadId=7 carrying x-nimbra-copy-source is UploadPartCopy, without that header it
  // is UploadPart, with only the header it is CopyObject, and with neither it is PutObject. If
  // PutObject were moved up, it would take every PUT. {key+} takes the rest of the path, so keys
  // may hold '/'. Some rows share a handler, such as HEAD and GET of an object.
  static const std::vector<Route> table = {
      // Cask: the object store. Its handlers authenticate and read the body themselves. Rows
      // of one path and method are told apart by a query parameter ("?name") or a header that
      // must be present; the first that applies serves.
      {CASK, "GET", "/{bucket}", "ListObjectsV2", NONE, STREAM, cask_list_objects},
      {CASK, "HEAD", "/{bucket}/{key+}", "HeadObject", NONE, STREAM, cask_get_object},
      {CASK, "GET", "/{bucket}/{key+}", "GetObject", NONE, STREAM, cask_get_object},
      {CASK, "PUT", "/{bucket}/{key+}", "UploadPartCopy", NONE, STREAM, cask_upload_part_copy,
       "?uploadId x-nimbra-copy-source"},
      {CASK, "PUT", "/{bucket}/{key+}", "UploadPart", NONE, STREAM, cask_upload_part, "?uploadId"},
      {CASK, "PUT", "/{bucket}/{key+}", "CopyObject", NONE, STREAM, cask_copy_object,
       "x-nimbra-copy-source"},
      {CASK, "PUT", "/{bucket}/{key+}", "PutObject", NONE, STREAM, cask_put_object},
      {CASK, "POST", "/{bucket}/{key+}", "CreateMultipartUpload", NONE, STREAM,
       cask_create_multipart_upload, "?uploads"},
      {CASK, "POST", "/{bucket}/{key+}", "CompleteMultipartUpload", NONE, STREAM,
       cask_complete_multipart_upload, "?uploadId"},
      {CASK, "DELETE", "/{bucket}/{key+}", "AbortMultipartUpload", NONE, STREAM,
       cask_abort_multipart_upload, "?uploadId"},

      {WARDEN, "GET", "/caller-identity", "GetCallerIdentity", NONE, JSON,
       warden_get_caller_identity},
      {KILN, "POST", "/farms/{farmId}/queues/{queueId}/assume-role-for-user",
       "AssumeQueueRoleForUser", NONE, JSON, kiln_assume_queue_role_for_user},
      {PORTWAY, "GET", "/restapis", "GetRestApis", NONE, JSON, portway_get_rest_apis},

      // The control path: administrator only, loopback only.
      {CONTROL, "POST", "/faults", "InjectFault", NONE, JSON, control_add_fault},
      {CONTROL, "DELETE", "/faults", "ClearFaults", NONE, JSON, control_clear_faults},
      {CONTROL, "GET", "/faults", "CountFaults", NONE, JSON, control_count_faults},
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
      {CONTROL, "GET", "/counts", "ListCounts", NONE, JSON, control_list_counts},
      {CONTROL, "POST", "/groups/{groupId}/members", "AddGroupMember", NONE, JSON,
       control_add_group_member},
      {CONTROL, "DELETE", "/groups/{groupId}/members/{userId}", "RemoveGroupMember", NONE, JSON,
       control_remove_group_member},
      {CONTROL, "POST", "/connector-resources", "AddConnectorResources", NONE, JSON,
       v::control_add_connector_resources},
      {CONTROL, "POST", "/audit-events", "AddAuditEvents", NONE, JSON, v::control_add_audit_events},
      {CONTROL, "PUT", "/assets/{assetId}/upload-state", "SetAssetUploadState", NONE, JSON,
       v::control_set_asset_upload_state},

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

      // Templates, their project associations, connectors and audit queries.
      {VELDRA, "GET", "/libraries/{libraryId}/asset-templates", "ListAssetTemplates", NONE, JSON,
       v::list_templates},
      {VELDRA, "POST", "/libraries/{libraryId}/asset-templates", "CreateAssetTemplate", NONE, JSON,
       v::create_template},
      {VELDRA, "DELETE", "/libraries/{libraryId}/asset-templates", "DeleteAssetTemplates", NONE,
       JSON, v::delete_all_templates},
      {VELDRA, "GET", "/libraries/{libraryId}/asset-templates/{templateId}", "GetAssetTemplate",
       NONE, JSON, v::get_template},
      {VELDRA, "PUT", "/libraries/{libraryId}/asset-templates/{templateId}", "UpdateAssetTemplate",
       NONE, JSON, v::update_template},
      {VELDRA, "DELETE", "/libraries/{libraryId}/asset-templates/{templateId}",
       "DeleteAssetTemplate", NONE, JSON, v::delete_template},
      {VELDRA, "GET",
       "/libraries/{libraryId}/projects/{projectId}/asset-template-associations/{templateId}",
       "GetAssetTemplateAssociation", VIEWER, JSON, v::get_template_association},
      {VELDRA, "GET", "/libraries/{libraryId}/connectors", "ListConnectors", NONE, JSON,
       v::list_connectors},
      {VELDRA, "POST", "/libraries/{libraryId}/connectors", "CreateConnector", NONE, JSON,
       v::create_connector},
      {VELDRA, "GET", "/libraries/{libraryId}/connectors/{connectorId}", "GetConnector", NONE, JSON,
       v::get_connector},
      {VELDRA, "PUT", "/libraries/{libraryId}/connectors/{connectorId}", "UpdateConnector", NONE,
       JSON, v::update_connector},
      {VELDRA, "DELETE", "/libraries/{libraryId}/connectors/{connectorId}", "DeleteConnector", NONE,
       JSON, v::delete_connector},
      {VELDRA, "GET", "/libraries/{libraryId}/connectors/{connectorId}/resources",
       "GetConnectorResources", NONE, JSON, v::get_connector_resources},
      {VELDRA, "PUT", "/libraries/{libraryId}/connectors/{connectorId}/resources",
       "UpdateConnectorResources", NONE, JSON, v::update_connector_resources},
      {VELDRA, "POST", "/libraries/{libraryId}/audit-event-queries", "QueryAuditEvents", NONE, JSON,
       v::query_audit_events},

      // Assets, their files and upload data; library-wide listing and search filter by project.
      {VELDRA, "GET", "/libraries/{libraryId}/assets", "ListLibraryAssets", NONE, JSON,
       v::list_library_assets},
      {VELDRA, "POST", "/libraries/{libraryId}/search-assets", "SearchAssets", NONE, JSON,
       v::search_assets},
      {VELDRA, "POST", "/libraries/{libraryId}/search-files", "SearchFiles", NONE, JSON,
       v::search_files},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/assets", "ListAssets", VIEWER,
       JSON, v::list_assets},
      {VELDRA, "POST", "/libraries/{libraryId}/projects/{projectId}/assets", "CreateAsset",
       CONTRIBUTOR, JSON, v::create_asset},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}", "GetAsset",
       VIEWER, JSON, v::get_asset},
      {VELDRA, "PUT", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}", "UpdateAsset",
       CONTRIBUTOR, JSON, v::update_asset},
      // A forced delete asks MANAGER in the handler.
      {VELDRA, "DELETE", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}",
       "DeleteAsset", CONTRIBUTOR, JSON, v::delete_asset},
      {VELDRA, "GET",
       "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/multipart-upload-data",
       "GetMultipartUploadData", CONTRIBUTOR, JSON, v::get_multipart_upload_data},
      {VELDRA, "PUT",
       "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/multipart-upload-data",
       "PutMultipartUploadData", CONTRIBUTOR, JSON, v::put_multipart_upload_data},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/files",
       "ListFiles", VIEWER, JSON, v::list_files},
      {VELDRA, "GET", "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/files/{pathId}",
       "GetFile", VIEWER, JSON, v::get_file},
      {VELDRA, "GET",
       "/libraries/{libraryId}/projects/{projectId}/assets/{assetId}/files/{pathId}/versions/"
       "{versionId}",
       "GetFileVersion", VIEWER, JSON, v::get_file_version},
  };
  // Every call returns a reference to the same vector, so callers need not copy it.
  return table;
}

}  // namespace nimbra_local
