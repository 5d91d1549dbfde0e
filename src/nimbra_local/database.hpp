#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Which engine holds the records. The stores write one SQL for both: `?` placeholders, upserts as
// INSERT ... ON CONFLICT, SQLite's column types (PostgreSQL maps them, see postgres_database.cpp).
enum class Dialect { SQLITE, POSTGRESQL };

// The record store cannot be reached (or went away during the request): nothing of the request's
// transaction was committed; the caller may try again shortly (503 with Retry-After).
struct DatabaseUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A transaction lost a race with another server's (a serialization failure or a deadlock): it was
// rolled back, and running it again is safe. The transaction that started it retries by itself;
// it reaches a request only when the retries are spent.
struct TransactionConflict : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One engine's connection(s) behind Database.
class DatabaseEngine {
 public:
  virtual ~DatabaseEngine() = default;
  virtual Dialect dialect() const = 0;
  // Where the records are, for messages: a path, or connection parameters without any secret.
  virtual const std::string& location() const = 0;
  virtual bool synced() const = 0;
  virtual std::unique_ptr<DatabaseEngine> connect_again() const = 0;
  virtual void exec(const std::string& sql) = 0;
  virtual std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params,
                                    long long* changed) = 0;
  virtual void transaction(const std::function<void()>& work) = 0;
  virtual void savepoint(const std::function<void()>& work) = 0;
  virtual void exclusively(const std::function<void()>& work) { work(); }
};

// The server's records: by default a SQLite file (one connection, one lock; with `synced`, a
// committed change is on disk when the commit returns), or a PostgreSQL database shared by several
// servers. Values are always bound, never spliced into SQL; statements are prepared once per text
// and kept for the connection's life.
class Database {
 public:
  explicit Database(const std::string& path, bool synced = true);
  // An existing SQLite index opened for reading only, from a SQLite "file:" URI (its parameters,
  // such as immutable=1, apply): no table, journal or setting is created or changed.
  struct ReadOnly {};
  Database(const std::string& uri, ReadOnly);
  explicit Database(std::unique_ptr<DatabaseEngine> engine);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return engine_->location(); }
  bool synced() const { return engine_->synced(); }
  Dialect dialect() const { return engine_->dialect(); }
  // Whether other servers may change these records meanwhile: nothing read from them may be kept
  // in memory beyond one request unless it can never change.
  bool shared() const { return dialect() != Dialect::SQLITE; }
  // Another connection to the same records (the object store's committer has its own).
  std::unique_ptr<Database> connect_again() const;

  void exec(const std::string& sql) { engine_->exec(sql); }
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    return engine_->query(sql, params, nullptr);
  }
  // Runs one statement that returns no rows; the number of rows it changed.
  long long change(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs `work` in one transaction (nested calls join the outer one). On PostgreSQL `work` may
  // run more than once (a transaction that lost a race is run again): it has no effect outside
  // the database, or one it undoes when it throws.
  void transaction(const std::function<void()>& work) { engine_->transaction(work); }
  // Runs `work` as a savepoint inside the current transaction: when it throws, its changes are
  // undone and the exception passes on, the rest of the transaction stays.
  void savepoint(const std::function<void()>& work) { engine_->savepoint(work); }

  // Runs `work` while no other server runs it on the same records: start-up (migrations, the
  // first account) is serialized across servers.
  void exclusively(const std::function<void()>& work) { engine_->exclusively(work); }

  // The schema version `component` recorded in the shared table (0: none yet).
  int schema_version(const std::string& component);
  void set_schema_version(const std::string& component, int version);

  static std::string text(const SqlValue& value);
  static long long integer(const SqlValue& value);
  static double real(const SqlValue& value);

 private:
  std::unique_ptr<DatabaseEngine> engine_;
};

// The records named on the command line: a "postgresql://" (or "postgres://") URI, or empty for
// the SQLite file at `sqlite_path`.
std::unique_ptr<Database> open_records(const std::string& records, const std::string& sqlite_path,
                                       bool synced);

}  // namespace nimbra_local
