/*
 * Keeps asset templates as JSON bodies per library, through the TEMPLATES helper and the
 * asset_templates table. Building a store runs migrate_administration first, so the tables exist
 * before any call. create and update check the request with check_request and pass the record
 * through with_schemas before writing, so after each of them the schema text matches
 * "assetTemplateConfig". update and remove each read and then write inside one database
 * transaction. association reads a template only after the project record names it in
 * "permittedTemplateIds".
 */
#include "nimbra_local/veldra/template_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "nimbra_local/veldra/administration_schema.hpp"

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

// The stored request members plus the schemas the project commands read as text.
json with_schemas(json record) {
  // The reference stays valid while keys are added below, because nlohmann object members live in
  // an ordered map.
  const json& configuration = record["assetTemplateConfig"];
  for (const auto& [from, to] : {std::pair{"assetMetadataConfig", "assetMetadataSchema"},
                                 std::pair{"fileMetadataConfig", "fileMetadataSchema"}}) {
    // Example: a configuration {"assetMetadataConfig":{"a":1}} gives "assetMetadataSchema" the
    // text {"a":1} and erases "fileMetadataSchema". The erase matters on update, where a schema
    // from an earlier configuration would otherwise remain.
    if (configuration.is_object() && configuration.contains(from))
      record[to] = configuration[from].dump();
    else
      record.erase(to);
  }
  return record;
}

// Only types are checked and absent members are allowed, so {} is a valid request and a name is
// never required.
void check_request(const json& request) {
  if (!request.is_object()) throw std::invalid_argument("The request body must be a JSON object");
  if (request.contains("assetTemplateName") && !request["assetTemplateName"].is_string())
    throw std::invalid_argument("assetTemplateName must be text");
  if (request.contains("assetTemplateConfig") && !request["assetTemplateConfig"].is_object())
    throw std::invalid_argument("assetTemplateConfig must be a JSON object");
}

}  // namespace

// Migration runs every time a store is built.
TemplateStore::TemplateStore(Database& db) : db_(db) { migrate_administration(db_); }

json TemplateStore::list(const std::string& library_id) { return TEMPLATES.list(db_, library_id); }

std::optional<json> TemplateStore::get(const std::string& library_id,
                                       const std::string& template_id) {
  return TEMPLATES.read(db_, library_id, template_id);
}

json TemplateStore::create(const std::string& library_id, const json& request,
                           const std::string& caller) {
  check_request(request);
  std::string id = "template-" + random_identifier();
  long long now = unix_seconds();
  json record =
      with_schemas({{"templateId", id},
                    {"templateName", request.value("assetTemplateName", id)},
                    {"assetTemplateConfig", request.value("assetTemplateConfig", json::object())},
                    {"createdBy", caller},
                    {"createdAt", now},
                    {"updatedAt", now}});
  // The record returned is the same one that is inserted, schemas included.
  TEMPLATES.insert(db_, library_id, id, record);
  return record;
}

std::optional<json> TemplateStore::update(const std::string& library_id,
                                          const std::string& template_id, const json& request) {
  check_request(request);
  std::optional<json> record;
  db_.transaction([&] {
    record = TEMPLATES.read(db_, library_id, template_id);
    // Returning here leaves record as nullopt, so nothing is written and the caller sees an absent
    // template.
    if (!record) return;
    if (request.contains("assetTemplateName"))
      (*record)["templateName"] = request["assetTemplateName"];
    if (request.contains("assetTemplateConfig"))
      (*record)["assetTemplateConfig"] = request["assetTemplateConfig"];
    (*record)["updatedAt"] = unix_seconds();
    record = with_schemas(std::move(*record));
    // The UPDATE matches on template_id only. The read above, which takes the library, is what
    // restricts the write to this library's template.
    db_.query("UPDATE asset_templates SET body=? WHERE template_id=?",
              {record->dump(), template_id});
  });
  return record;
}

std::optional<json> TemplateStore::remove(const std::string& library_id,
                                          const std::string& template_id) {
  std::optional<json> record;
  db_.transaction([&] {
    record = TEMPLATES.read(db_, library_id, template_id);
    // The row is deleted only when the read found it in this library. The record returned is the
    // state before deletion.
    if (record) db_.query("DELETE FROM asset_templates WHERE template_id=?", {template_id});
  });
  return record;
}

std::optional<json> TemplateStore::association(const std::string& library_id, const json& project,
                                               const std::string& template_id) {
  // A holder permits the template only when it is an object whose "permittedTemplateIds" is an
  // array holding the id as a JSON string. A numeric id or a non-array value never matches.
  auto permits = [&](const json& holder) {
    if (!holder.is_object() || !holder.contains("permittedTemplateIds")) return false;
    const json& ids = holder["permittedTemplateIds"];
    return ids.is_array() && std::find(ids.begin(), ids.end(), json(template_id)) != ids.end();
  };
  // The top-level list is checked first, then "projectConfig"; a match in either one is enough.
  if (!permits(project) &&
      !(project.contains("projectConfig") && permits(project["projectConfig"])))
    return std::nullopt;
  // A template that is listed but no longer stored also yields nullopt, just like one that is not
  // permitted.
  auto record = TEMPLATES.read(db_, library_id, template_id);
  if (!record) return std::nullopt;
  // "projectId" becomes empty text if the project record lacks one.
  return json{{"projectId", project.value("projectId", "")},
              {"templateId", template_id},
              {"templateName", (*record)["templateName"]},
              {"assetTemplateConfig", (*record)["assetTemplateConfig"]}};
}

}  // namespace nimbra_local::veldra
