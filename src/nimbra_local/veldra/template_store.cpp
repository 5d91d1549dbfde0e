#include "nimbra_local/veldra/template_store.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "nimbra_local/veldra/administration_schema.hpp"

namespace nimbra_local::veldra {
namespace {

using json = nlohmann::json;

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stored request members plus the schemas the project commands read as text.
json with_schemas(json record) {
  const json& configuration = record["assetTemplateConfig"];
  for (const auto& [from, to] : {std::pair{"assetMetadataConfig", "assetMetadataSchema"},
                                 std::pair{"fileMetadataConfig", "fileMetadataSchema"}}) {
    if (configuration.is_object() && configuration.contains(from))
      record[to] = configuration[from].dump();
    else
      record.erase(to);
  }
  return record;
}

void check_request(const json& request) {
  if (!request.is_object()) throw std::invalid_argument("The request body must be a JSON object");
  if (request.contains("assetTemplateName") && !request["assetTemplateName"].is_string())
    throw std::invalid_argument("assetTemplateName must be text");
  if (request.contains("assetTemplateConfig") && !request["assetTemplateConfig"].is_object())
    throw std::invalid_argument("assetTemplateConfig must be a JSON object");
}

std::optional<json> read(Database& db, const std::string& library_id, const std::string& id) {
  auto rows = db.query("SELECT body FROM asset_templates WHERE library_id=? AND template_id=?",
                       {library_id, id});
  if (rows.empty()) return std::nullopt;
  return json::parse(Database::text(rows[0][0]));
}

}  // namespace

TemplateStore::TemplateStore(Database& db) : db_(db) { migrate_administration(db_); }

json TemplateStore::list(const std::string& library_id) {
  json templates = json::array();
  for (const auto& row :
       db_.query("SELECT body FROM asset_templates WHERE library_id=? ORDER BY seq", {library_id}))
    templates.push_back(json::parse(Database::text(row[0])));
  return templates;
}

std::optional<json> TemplateStore::get(const std::string& library_id,
                                       const std::string& template_id) {
  return read(db_, library_id, template_id);
}

json TemplateStore::create(const std::string& library_id, const json& request,
                           const std::string& caller) {
  check_request(request);
  std::string id = "template-" + random_identifier();
  long long now = now_seconds();
  json record =
      with_schemas({{"templateId", id},
                    {"templateName", request.value("assetTemplateName", id)},
                    {"assetTemplateConfig", request.value("assetTemplateConfig", json::object())},
                    {"createdBy", caller},
                    {"createdAt", now},
                    {"updatedAt", now}});
  db_.query(
      "INSERT INTO asset_templates VALUES(?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM "
      "asset_templates), ?)",
      {id, library_id, record.dump()});
  return record;
}

std::optional<json> TemplateStore::update(const std::string& library_id,
                                          const std::string& template_id, const json& request) {
  check_request(request);
  std::optional<json> record;
  db_.transaction([&] {
    record = read(db_, library_id, template_id);
    if (!record) return;
    if (request.contains("assetTemplateName"))
      (*record)["templateName"] = request["assetTemplateName"];
    if (request.contains("assetTemplateConfig"))
      (*record)["assetTemplateConfig"] = request["assetTemplateConfig"];
    (*record)["updatedAt"] = now_seconds();
    record = with_schemas(std::move(*record));
    db_.query("UPDATE asset_templates SET body=? WHERE template_id=?",
              {record->dump(), template_id});
  });
  return record;
}

std::optional<json> TemplateStore::remove(const std::string& library_id,
                                          const std::string& template_id) {
  std::optional<json> record;
  db_.transaction([&] {
    record = read(db_, library_id, template_id);
    if (record) db_.query("DELETE FROM asset_templates WHERE template_id=?", {template_id});
  });
  return record;
}

std::optional<json> TemplateStore::association(const std::string& library_id, const json& project,
                                               const std::string& template_id) {
  auto permits = [&](const json& holder) {
    if (!holder.is_object() || !holder.contains("permittedTemplateIds")) return false;
    const json& ids = holder["permittedTemplateIds"];
    return ids.is_array() && std::find(ids.begin(), ids.end(), json(template_id)) != ids.end();
  };
  if (!permits(project) &&
      !(project.contains("projectConfig") && permits(project["projectConfig"])))
    return std::nullopt;
  auto record = read(db_, library_id, template_id);
  if (!record) return std::nullopt;
  return json{{"projectId", project.value("projectId", "")},
              {"templateId", template_id},
              {"templateName", (*record)["templateName"]},
              {"assetTemplateConfig", (*record)["assetTemplateConfig"]}};
}

}  // namespace nimbra_local::veldra
