#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

// Creates or upgrades the tables of templates, connectors and connector resources (component
// "administration" of schema_versions). Safe to call more than once.
void migrate_administration(Database& db);

// 32 random lower-case hex digits for identifiers.
std::string random_identifier();

// Seconds since the epoch, the unit of the records' createdAt and updatedAt.
long long unix_seconds();

// A table of records kept per library as JSON bodies, in the order they were made: templates
// (asset_templates, template_id) and connectors (connectors, connector_id). The names are the
// server's own constants, never request input.
struct RecordTable {
  const char* table;
  const char* key;

  // Every record of the library, oldest first.
  nlohmann::json list(Database& db, const std::string& library_id) const;
  std::optional<nlohmann::json> read(Database& db, const std::string& library_id,
                                     const std::string& id) const;
  // Adds a record after the newest one.
  void insert(Database& db, const std::string& library_id, const std::string& id,
              const nlohmann::json& record) const;
};
inline constexpr RecordTable TEMPLATES{"asset_templates", "template_id"};
inline constexpr RecordTable CONNECTORS{"connectors", "connector_id"};

}  // namespace nimbra_local::veldra
