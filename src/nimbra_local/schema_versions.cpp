/*
 * Reads and records each component's schema version in the schema_versions table, and answers
 * whether a table or column exists. On PostgreSQL it asks information_schema; otherwise it asks
 * SQLite's own catalog. Both version functions create the table first, so they work on a database
 * that has never been migrated.
 */
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local {

namespace {

// IF NOT EXISTS makes every call after the first a no-op, so callers need not know whether the
// table was already made.
void ensure_table(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT "
      "NULL)");
}

}  // namespace

int schema_version(Database& db, const std::string& component) {
  ensure_table(db);
  auto rows = db.query("SELECT version FROM schema_versions WHERE component=?", {component});
  // Component is the primary key, so there is at most one row; no row at all reads as 0.
  return rows.empty() ? 0 : static_cast<int>(Database::integer(rows[0][0]));
}

void set_schema_version(Database& db, const std::string& component, int version) {
  ensure_table(db);
  db.set_schema_version(component, version);
}

bool table_exists(Database& db, const std::string& table) {
  // current_schema() limits the match to the schema in use, so a table of the same name in another
  // schema does not count.
  if (db.dialect() == Dialect::POSTGRESQL)
    return !db.query(
                  "SELECT 1 FROM information_schema.tables WHERE table_schema=current_schema()"
                  " AND table_name=?",
                  {table})
                .empty();
  return !db.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {table}).empty();
}

bool column_exists(Database& db, const std::string& table, const std::string& column) {
  if (db.dialect() == Dialect::POSTGRESQL)
    return !db.query(
                  "SELECT 1 FROM information_schema.columns WHERE table_schema=current_schema()"
                  " AND table_name=? AND column_name=?",
                  {table, column})
                .empty();
  // pragma_table_info takes the table name as a bound value: nothing is spliced into SQL.
  return !db.query("SELECT 1 FROM pragma_table_info(?) WHERE name=?", {table, column}).empty();
}

}  // namespace nimbra_local
