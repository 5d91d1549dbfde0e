// Projects: each gets its storage (bucket, root and manifest prefixes) when it is created, and
// its creator becomes its OWNER. A project keeps the configuration it was given ("projectConfig",
// every member as sent) and shows each configuration member at its top level too, where clients
// read them ("allowNonTemplatedAssets", "permittedTemplateIds", "thumbnailHash", "latitude", ...);
// the service's own members are never shadowed.
#include <chrono>
#include <set>

#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/permissions.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

json existing_project(RequestContext& context) {
  auto project =
      context.platform.veldra_store().project(context.id("libraryId"), context.id("projectId"));
  if (!project) throw ServiceError{404, "", "Project not found"};
  return *project;
}

const std::set<std::string> SERVICE_MEMBERS = {"projectId",      "projectName", "description",
                                               "caskBucketName", "rootPrefix",  "manifestPrefix",
                                               "createdBy",      "createdAt",   "projectConfig"};

// The record as answered: the stored one with its configuration's members lifted.
json project_view(json project) {
  if (project.contains("projectConfig") && project["projectConfig"].is_object())
    for (const auto& [member, value] : project["projectConfig"].items())
      if (!SERVICE_MEMBERS.count(member)) project[member] = value;
  return project;
}

// The body's "projectConfig": absent, or an object (anything else is refused).
std::optional<json> body_configuration(const RequestContext& context) {
  if (!context.payload.is_object() || !context.payload.contains("projectConfig"))
    return std::nullopt;
  const json& configuration = context.payload["projectConfig"];
  if (!configuration.is_object())
    throw ServiceError{400, "", "projectConfig must be a JSON object"};
  return configuration;
}

}  // namespace

// Only the projects whose records the caller may read (VIEWER) are listed.
void list_projects(RequestContext& context) {
  json projects = json::array();
  for (auto& project : context.platform.veldra_store().projects(context.id("libraryId")))
    if (effective_level(context.platform, context.caller, project.value("projectId", "")) >=
        Level::VIEWER)
      projects.push_back(project_view(std::move(project)));
  context.reply({{"projects", projects}});
}

void create_project(RequestContext& context) {
  const std::string name = context.body_text("projectName").value_or("");
  if (name.empty()) throw ServiceError{400, "", "projectName is required"};
  const std::string description = context.body_text("description").value_or("");
  const json configuration = body_configuration(context).value_or(json::object());
  const std::string id = "project-" + random_hex(16);
  const long long created =
      std::chrono::duration_cast<std::chrono::seconds>(context.platform.now().time_since_epoch())
          .count();
  json project = {{"projectId", id},
                  {"projectName", name},
                  {"description", description},
                  {"caskBucketName", context.platform.admin().bucket},
                  {"rootPrefix", "projects/" + id},
                  {"manifestPrefix", "projects/" + id + "/Manifests"},
                  {"createdBy", context.caller.user_id},
                  {"createdAt", created},
                  {"projectConfig", configuration}};
  context.platform.veldra_store().create_project(context.id("libraryId"), project,
                                                 context.caller.user_id);
  context.reply(project_view(project));
}

void get_project(RequestContext& context) {
  context.reply(project_view(existing_project(context)));
}

void update_project(RequestContext& context) {
  json project = existing_project(context);
  for (const char* key : {"projectName", "description"})
    if (auto value = context.body_text(key)) project[key] = *value;
  // Members given replace the stored ones; members not given stay.
  if (auto configuration = body_configuration(context)) {
    if (!project.contains("projectConfig") || !project["projectConfig"].is_object())
      project["projectConfig"] = json::object();
    for (const auto& [member, value] : configuration->items())
      project["projectConfig"][member] = value;
  }
  context.platform.veldra_store().update_project(project);
  context.reply(project_view(project));
}

void delete_project(RequestContext& context) {
  existing_project(context);
  // Deleting a project that still holds assets would orphan them (and their content).
  const std::string& id = context.id("projectId");
  if (long long held = context.platform.veldra_store().delete_project_without_assets(id))
    throw ServiceError{409, "",
                       "Project " + id + " still holds " + std::to_string(held) +
                           " asset(s) that are not deleted; delete them first"};
  context.reply(json::object());
}

}  // namespace nimbra_local::veldra
