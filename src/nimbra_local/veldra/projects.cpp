// Projects: each gets its storage (bucket, root and manifest prefixes) when it is created, and
// its creator becomes its OWNER.
#include <chrono>

#include "nimbra_local/handlers.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Looks the project up within the path's library. get, update and delete all go through here, so a
// project id from another library is a 404.
json existing_project(RequestContext& context) {
  auto project =
      context.platform.veldra_store().project(context.id("libraryId"), context.id("projectId"));
  if (!project) throw ServiceError{404, "", "Project not found"};
  return *project;
}

}  // namespace

void list_projects(RequestContext& context) {
  json projects = json::array();
  // Each record is moved out of the returned list rather than copied.
  for (auto& project : context.platform.veldra_store().projects(context.id("libraryId")))
    projects.push_back(std::move(project));
  context.reply({{"projects", projects}});
}

void create_project(RequestContext& context) {
  const std::string name = context.body_text("projectName").value_or("");
  // A missing projectName and an empty one both get a 400.
  if (name.empty()) throw ServiceError{400, "", "projectName is required"};
  const std::string description = context.body_text("description").value_or("");
  // The storage prefixes derive from this id: root "projects/<id>", and manifests under
  // "projects/<id>/Manifests".
  const std::string id = "project-" + random_hex(16);
  // createdAt is whole seconds since the epoch on the platform clock.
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
                  {"createdAt", created}};
  context.platform.veldra_store().create_project(context.id("libraryId"), project,
                                                 context.caller.user_id);
  context.reply(project);
}

void get_project(RequestContext& context) { context.reply(existing_project(context)); }

void update_project(RequestContext& context) {
  json project = existing_project(context);
  // Only the name and the description can change. Storage, creator and creation time are kept from
  // the stored record, and keys absent from the body stay as they were.
  for (const char* key : {"projectName", "description"})
    if (auto value = context.body_text(key)) project[key] = *value;
  context.platform.veldra_store().update_project(project);
  context.reply(project);
}

void delete_project(RequestContext& context) {
  // Called only for its 404. The delete then uses projectId alone.
  existing_project(context);
  context.platform.veldra_store().delete_project(context.id("projectId"));
  context.reply(json::object());
}

}  // namespace nimbra_local::veldra
