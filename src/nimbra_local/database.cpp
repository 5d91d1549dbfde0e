/*
 * Gives Database its constructors and helpers: each constructor picks the DatabaseEngine that
 * every later call is forwarded to, whether a writable SQLite file, a read-only SQLite URI, or an
 * engine made elsewhere, such as PostgreSQL through open_records. On top of the engine it keeps
 * one schema version per component in the schema_versions table. It also converts SqlValue cells
 * to text, integers and reals.
 */
#include "nimbra_local/database.hpp"

#include "nimbra_local/postgres_database.hpp"
#include "nimbra_local/sqlite_database.hpp"

namespace nimbra_local {

Database::Database(const std::string& path, bool synced) : engine_(open_sqlite(path, synced)) {}

Database::Database(const std::string& uri, ReadOnly) : engine_(open_sqlite_read_only(uri)) {}

Database::Database(std::unique_ptr<DatabaseEngine> engine) : engine_(std::move(engine)) {}

Database::~Database() = default;

std::unique_ptr<Database> Database::connect_again() const {
  return std::make_unique<Database>(engine_->connect_again());
}

long long Database::change(const std::string& sql, const std::vector<SqlValue>& params) {
  long long changed = 0;
  // The engine fills changed only through this pointer; query() passes null and so skips the
  // count.
  engine_->query(sql, params, &changed);
  return changed;
}

int Database::schema_version(const std::string& component) {
  auto rows = query("SELECT version FROM schema_versions WHERE component=?", {component});
  return rows.empty() ? 0 : static_cast<int>(integer(rows[0][0]));
}

void Database::set_schema_version(const std::string& component, int version) {
  // The upsert keeps a single row per component, so a second call overwrites the recorded version
  // instead of adding one.
  query(
      "INSERT INTO schema_versions(component, version) VALUES(?, ?)"
      " ON CONFLICT(component) DO UPDATE SET version=excluded.version",
      {component, static_cast<long long>(version)});
}

std::string Database::text(const SqlValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<long long>(&value)) return std::to_string(*i);
  // A double, a BLOB or NULL all read as an empty string.
  return "";
}

long long Database::integer(const SqlValue& value) {
  if (auto* i = std::get_if<long long>(&value)) return *i;
  // Truncates toward zero, so 2.9 reads as 2.
  if (auto* d = std::get_if<double>(&value)) return static_cast<long long>(*d);
  // std::stoll throws std::invalid_argument on text that does not begin with a number.
  if (auto* s = std::get_if<std::string>(&value)) return std::stoll(*s);
  return 0;
}

double Database::real(const SqlValue& value) {
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* i = std::get_if<long long>(&value)) return static_cast<double>(*i);
  return 0;
}

std::unique_ptr<Database> open_records(const std::string& records, const std::string& sqlite_path,
                                       bool synced) {
  if (records.empty()) return std::make_unique<Database>(sqlite_path, synced);
  return std::make_unique<Database>(open_postgres(records));
}

}  // namespace nimbra_local
