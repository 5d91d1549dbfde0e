#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

// The asset templates of each library. A template record holds "templateId", "templateName",
// "assetTemplateConfig", the configuration's "assetMetadataConfig" and "fileMetadataConfig" again
// as JSON text ("assetMetadataSchema", "fileMetadataSchema"), "createdBy", "createdAt" and
// "updatedAt" (seconds). Requests that make no sense raise std::invalid_argument; absent
// templates are nullopt.
class TemplateStore {
 public:
  explicit TemplateStore(Database& db);

  // In creation order.
  nlohmann::json list(const std::string& library_id);
  std::optional<nlohmann::json> get(const std::string& library_id, const std::string& template_id);
  // {"assetTemplateName"?, "assetTemplateConfig"?}; an unnamed template is named after its id.
  nlohmann::json create(const std::string& library_id, const nlohmann::json& request,
                        const std::string& caller);
  // Replaces the members the request holds.
  std::optional<nlohmann::json> update(const std::string& library_id,
                                       const std::string& template_id,
                                       const nlohmann::json& request);
  // The deleted record.
  std::optional<nlohmann::json> remove(const std::string& library_id,
                                       const std::string& template_id);

  // A template is associated with a project when the project's configuration lists it in
  // "permittedTemplateIds" (at the top of the record or inside "projectConfig"). The association
  // record: "projectId", "templateId", "templateName" and "assetTemplateConfig".
  std::optional<nlohmann::json> association(const std::string& library_id,
                                            const nlohmann::json& project,
                                            const std::string& template_id);

 private:
  Database& db_;
};

}  // namespace nimbra_local::veldra
