#include "nimbra_local/database.hpp"

#include <fmt/format.h>

namespace nimbra_local {

Database::Database(const std::string& path, bool synced) : path_(path), synced_(synced) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    throw std::runtime_error(fmt::format("Cannot open {}: {}", path, sqlite3_errmsg(db_)));
  sqlite3_busy_timeout(db_, 30000);
  exec("PRAGMA journal_mode=WAL");
  exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  exec(
      "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT "
      "NULL)");
}

Database::Database(const std::string& uri, ReadOnly) : path_(uri), synced_(false) {
  if (sqlite3_open_v2(uri.c_str(), &db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error(fmt::format("Cannot open {}: {}", uri, error));
  }
  sqlite3_busy_timeout(db_, 30000);
}

Database::~Database() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

sqlite3_stmt* Database::prepared(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error(fmt::format("SQL failed: {}", sqlite3_errmsg(db_)));
  statements_.emplace(sql, statement);
  return statement;
}

void Database::run(const std::string& sql) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = prepared(sql);
  const int rc = sqlite3_step(statement);
  const std::string error = rc == SQLITE_DONE || rc == SQLITE_ROW ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  if (!error.empty()) throw std::runtime_error("SQL failed: " + error);
}

void Database::exec(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("SQL failed: " + message);
  }
}

std::vector<SqlRow> Database::query(const std::string& sql, const std::vector<SqlValue>& params) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = prepared(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            sqlite3_bind_null(statement, index);
          else if constexpr (std::is_same_v<T, long long>)
            sqlite3_bind_int64(statement, index, value);
          else if constexpr (std::is_same_v<T, double>)
            sqlite3_bind_double(statement, index, value);
          else if constexpr (std::is_same_v<T, SqlBlob>)
            sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(),
                                SQLITE_TRANSIENT);
          else
            sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        },
        params[i]);
  }
  std::vector<SqlRow> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    SqlRow row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<long long>(sqlite3_column_int64(statement, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(statement, c));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        case SQLITE_BLOB: {
          const char* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
          row.emplace_back(std::string(
              bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
          break;
        }
        default: {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          row.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!error.empty()) throw std::runtime_error("SQL failed: " + error);
  return rows;
}

void Database::transaction(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  if (depth_ > 0) {
    work();
    return;
  }
  run("BEGIN IMMEDIATE");
  ++depth_;
  try {
    work();
    --depth_;
    run("COMMIT");
  } catch (...) {
    --depth_;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Database::savepoint(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  run("SAVEPOINT change");
  try {
    work();
  } catch (...) {
    run("ROLLBACK TO change");
    run("RELEASE change");
    throw;
  }
  run("RELEASE change");
}

int Database::schema_version(const std::string& component) {
  auto rows = query("SELECT version FROM schema_versions WHERE component=?", {component});
  return rows.empty() ? 0 : static_cast<int>(integer(rows[0][0]));
}

void Database::set_schema_version(const std::string& component, int version) {
  query("INSERT OR REPLACE INTO schema_versions(component, version) VALUES(?, ?)",
        {component, static_cast<long long>(version)});
}

std::string Database::text(const SqlValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<long long>(&value)) return std::to_string(*i);
  return "";
}

long long Database::integer(const SqlValue& value) {
  if (auto* i = std::get_if<long long>(&value)) return *i;
  if (auto* d = std::get_if<double>(&value)) return static_cast<long long>(*d);
  if (auto* s = std::get_if<std::string>(&value)) return std::stoll(*s);
  return 0;
}

double Database::real(const SqlValue& value) {
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* i = std::get_if<long long>(&value)) return static_cast<double>(*i);
  return 0;
}

}  // namespace nimbra_local
