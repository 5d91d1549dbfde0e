#include "nimbra_local/veldra/administration_schema.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/random.hpp"
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local::veldra {

namespace {
constexpr int VERSION = 1;
}

void migrate_administration(Database& db) {
  db.transaction([&] {
    const int found = schema_version(db, "administration");
    if (found > VERSION)
      throw std::runtime_error("The administration tables are newer than this server knows");
    if (found == VERSION) return;
    if (found < 1) {
      db.exec(
          "CREATE TABLE IF NOT EXISTS asset_templates(template_id TEXT PRIMARY KEY, library_id "
          "TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS connectors(connector_id TEXT PRIMARY KEY, library_id TEXT "
          "NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS connector_resources(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
          "resource_id TEXT UNIQUE NOT NULL, connector_id TEXT NOT NULL, resource_type TEXT NOT "
          "NULL, read INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL);"
          "CREATE INDEX IF NOT EXISTS connector_resources_by_connector ON "
          "connector_resources(connector_id, resource_type, seq)");
    }
    set_schema_version(db, "administration", VERSION);
  });
}

std::string random_identifier() { return ::veldra::random_hex(16); }

}  // namespace nimbra_local::veldra
