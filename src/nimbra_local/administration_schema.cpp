/*
 * Creates and versions the administration tables in the shared database, and makes random
 * identifiers for records. migrate_administration records its level in schema_versions under
 * 'administration' and applies only the steps above that level, all inside one transaction.
 */
#include "nimbra_local/administration_schema.hpp"

#include <fmt/format.h>

#include <random>

namespace nimbra_local {

namespace {
// The schema level this code expects; each level above what is recorded needs its own step below.
constexpr int VERSION = 1;
}

void migrate_administration(Database& db) {
  db.transaction([&] {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER "
        "NOT NULL)");
    auto rows = db.query("SELECT version FROM schema_versions WHERE component='administration'");
    // No row means a fresh database, at level 0.
    const int found = rows.empty() ? 0 : static_cast<int>(Database::integer(rows[0][0]));
    // Returning from the lambda only ends the transaction early; a current schema is left
    // untouched.
    if (found >= VERSION) return;
    // IF NOT EXISTS makes this step harmless on tables that already exist.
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
          "connector_resources(connector_id, resource_type, seq);"
          "CREATE TABLE IF NOT EXISTS added_audit_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
          "at_ms INTEGER NOT NULL, body TEXT NOT NULL)");
    }
    // INSERT OR REPLACE updates the existing row, since component is the primary key.
    db.query("INSERT OR REPLACE INTO schema_versions VALUES('administration', ?)",
             {static_cast<long long>(VERSION)});
  });
}

std::string random_identifier() {
  // Each thread seeds its own engine once. Two 64-bit draws printed as 16 zero-padded hex digits
  // each give 32 hex characters.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

}  // namespace nimbra_local
