/*
 * Creates the administration tables (asset templates, connectors and connector resources) under a
 * recorded schema version, and keeps template and connector records as JSON bodies per library.
 * RecordTable formats only its table and key column names into SQL and binds every value. A seq
 * column keeps records in insertion order. Run migrate_administration before any RecordTable
 * method touches these tables.
 */
#include "nimbra_local/veldra/administration_schema.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/random.hpp"
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local::veldra {

namespace {
constexpr int VERSION = 1;
}

void migrate_administration(Database& db) {
  // The version read, the table creation and the version write share one transaction.
  db.transaction([&] {
    const int found = schema_version(db, "administration");
    // A database written by a later schema is refused rather than used.
    if (found > VERSION)
      throw std::runtime_error("The administration tables are newer than this server knows");
    // An already-current database is left untouched, so repeated calls cost one version read.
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

long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json RecordTable::list(Database& db, const std::string& library_id) const {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& row : db.query(
           fmt::format("SELECT body FROM {} WHERE library_id=? ORDER BY seq", table), {library_id}))
    records.push_back(::veldra::parse_json_bounded(Database::text(row[0])));
  return records;
}

std::optional<nlohmann::json> RecordTable::read(Database& db, const std::string& library_id,
                                                const std::string& id) const {
  // Both the library and the id must match, so an id stored under another library reads as absent.
  auto rows = db.query(fmt::format("SELECT body FROM {} WHERE library_id=? AND {}=?", table, key),
                       {library_id, id});
  if (rows.empty()) return std::nullopt;
  return ::veldra::parse_json_bounded(Database::text(rows[0][0]));
}

void RecordTable::insert(Database& db, const std::string& library_id, const std::string& id,
                         const nlohmann::json& record) const {
  // seq is computed inside the same statement as one more than the largest seq in the whole table,
  // not per library: an empty table gives 1, and after seqs 1 to 4 in any libraries the next is 5.
  // The bound values follow the CREATE TABLE column order: key, library_id, seq, body.
  db.query(
      fmt::format("INSERT INTO {0} VALUES(?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM {0}), ?)",
                  table),
      {id, library_id, record.dump()});
}

}  // namespace nimbra_local::veldra
