#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace nimbra_local {

// Bytes bound as a BLOB (a std::string binds as TEXT). Read back, a BLOB column is a std::string.
struct SqlBlob {
  std::string_view bytes;
  bool operator==(const SqlBlob&) const = default;
};
using SqlValue = std::variant<std::nullptr_t, long long, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;

// The server's SQLite file: one connection, one lock. With `synced`, a committed change is on
// disk when the commit returns (WAL, synchronous FULL); without, commits never sync (a server run
// for benchmarks and tests only). Values are always bound, never spliced into SQL; statements are
// prepared once per text and kept for the connection's life.
class Database {
 public:
  explicit Database(const std::string& path, bool synced = true);
  // An existing index opened for reading only, from a SQLite "file:" URI (its parameters, such as
  // immutable=1, apply): no table, journal or setting is created or changed.
  struct ReadOnly {};
  Database(const std::string& uri, ReadOnly);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  bool synced() const { return synced_; }

  void exec(const std::string& sql);
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs `work` in one transaction (nested calls join the outer one).
  void transaction(const std::function<void()>& work);
  // Runs `work` as a savepoint inside the current transaction: when it throws, its changes are
  // undone and the exception passes on, the rest of the transaction stays.
  void savepoint(const std::function<void()>& work);

  // The schema version `component` recorded in the shared table (0: none yet).
  int schema_version(const std::string& component);
  void set_schema_version(const std::string& component, int version);

  static std::string text(const SqlValue& value);
  static long long integer(const SqlValue& value);
  static double real(const SqlValue& value);

 private:
  sqlite3_stmt* prepared(const std::string& sql);

  // Runs one statement of the prepared kind that returns no rows.
  void run(const std::string& sql);

  std::string path_;
  bool synced_;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
  int depth_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace nimbra_local
