#include "nimbra_local/postgres_database.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace nimbra_local {
namespace {

// Connections one engine keeps at most: requests beyond wait for one to come free.
constexpr std::size_t POOL_SIZE = 8;
// Attempts of a transaction that keeps losing races before the request fails (503).
constexpr int MAX_ATTEMPTS = 12;
// The advisory lock that serializes start-up (migrations, the first account) across servers.
constexpr long long STARTUP_LOCK = 0x6e696d627261;  // "nimbra"
// A connection idle this long is asked whether it still works before it is used.
constexpr std::chrono::seconds LONG_IDLE{5};
const char* const UNAVAILABLE = "The record store is unavailable";

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Copies a quoted run ('...' or "...", a doubled quote inside) starting at `i`; returns its end.
std::size_t copy_quoted(const std::string& sql, std::size_t i, std::string& out) {
  const char quote = sql[i];
  out += sql[i++];
  while (i < sql.size()) {
    out += sql[i];
    if (sql[i++] == quote) {
      if (i < sql.size() && sql[i] == quote) {
        out += sql[i++];
        continue;
      }
      break;
    }
  }
  return i;
}

// The libpq connection parameters of a URI; throws std::invalid_argument when it cannot be read
// or carries a password.
std::vector<std::pair<std::string, std::string>> uri_parameters(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  // libpq's message may quote the URI, secret included: it is not passed on.
  if (error) PQfreemem(error);
  if (!options) throw std::invalid_argument("The records URI is not a PostgreSQL connection URI");
  std::vector<std::pair<std::string, std::string>> parameters;
  bool password = false;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    if (std::strcmp(option->keyword, "password") == 0)
      password = true;
    else
      parameters.emplace_back(option->keyword, option->val);
  }
  PQconninfoFree(options);
  if (password)
    throw std::invalid_argument(
        "The records URI carries a password: give it in PGPASSWORD or in a passfile "
        "(PGPASSFILE, mode 600) instead");
  return parameters;
}

// SQLSTATEs after which the connection is not to be used again: the server went away, shut
// down, or refused it.
bool connection_gone(const std::string& state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

void ignore_notice(void*, const char*) {}

struct Connection {
  PGconn* conn = nullptr;
  // Statement names by SQL text, prepared on this connection.
  std::unordered_map<std::string, std::string> statements;
  bool broken = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  ~Connection() {
    if (conn) PQfinish(conn);
  }
};

// Throws the kind of error `result` (null: none came back) describes on `connection`, and
// frees it.
[[noreturn]] void raise(Connection& connection, PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(connection.conn);
  if (result) PQclear(result);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (PQstatus(connection.conn) != CONNECTION_OK || connection_gone(sqlstate)) {
    connection.broken = true;
    throw DatabaseUnavailable(fmt::format("{}: {}", UNAVAILABLE, message));
  }
  if (sqlstate == "40001" || sqlstate == "40P01") throw TransactionConflict(message);
  throw std::runtime_error("SQL failed: " + message);
}

// Runs a statement without parameters (a command, or DDL of several statements).
void command(Connection& connection, const std::string& sql) {
  PGresult* result = PQexec(connection.conn, sql.c_str());
  const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise(connection, result);
  PQclear(result);
}

std::vector<SqlRow> rows_of(PGresult* result) {
  std::vector<SqlRow> rows;
  const int columns = PQnfields(result);
  std::vector<Oid> types(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) types[static_cast<std::size_t>(c)] = PQftype(result, c);
  for (int r = 0; r < PQntuples(result); ++r) {
    SqlRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(nullptr);
        continue;
      }
      const char* value = PQgetvalue(result, r, c);
      const auto length = static_cast<std::size_t>(PQgetlength(result, r, c));
      switch (types[static_cast<std::size_t>(c)]) {
        case 20:  // int8
        case 21:  // int2
        case 23:  // int4
        case 26:  // oid
          row.emplace_back(std::strtoll(value, nullptr, 10));
          break;
        case 700:   // float4
        case 701:   // float8
        case 1700:  // numeric (a SUM of integers)
          row.emplace_back(std::strtod(value, nullptr));
          break;
        case 16:  // bool
          row.emplace_back(static_cast<long long>(value[0] == 't' ? 1 : 0));
          break;
        case 17: {  // bytea, in its text form
          std::size_t size = 0;
          unsigned char* bytes =
              PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &size);
          if (!bytes) throw std::bad_alloc();
          row.emplace_back(std::string(reinterpret_cast<const char*>(bytes), size));
          PQfreemem(bytes);
          break;
        }
        default:
          row.emplace_back(std::string(value, length));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Records in PostgreSQL, shared with other servers.
//
// Isolation: every transaction runs SERIALIZABLE, so the stores' transactions, written for
// SQLite's single writer, keep their meaning with several servers: each behaves as if it ran
// alone, one after another. A conditional write's existence check and its insert, a multipart
// completion's read of the parts and its new object, an asset's next version number: each is
// decided in the transaction that writes it, and a concurrent transaction on another server that
// would break that order fails with a serialization failure instead. Such a transaction is rolled
// back whole and run again (bounded, with a short random pause): its body only reads and writes
// the database (the object store's bodies reset what they note for after the commit), so running
// it again is safe. READ COMMITTED with row locks would need every read-then-write in the stores
// rewritten to lock first, and a missed one would be a silent lost update; SERIALIZABLE fails
// loudly and retries.
//
// Connections: a small pool. A statement outside a transaction takes any free connection for
// itself; a transaction keeps one for its thread until it ends, and the statements its thread runs
// meanwhile (nested transactions included) go to it. No lock is held while talking to the server.
// A connection that fails is dropped and a new one made on the next need, so the engine reconnects
// by itself when the database returns.
class PostgresEngine final : public DatabaseEngine {
 public:
  explicit PostgresEngine(std::string uri)
      : uri_(std::move(uri)), location_(describe_postgres_uri(uri_)) {
    // Reachable now, or the start fails with the reason.
    Connection* connection = acquire();
    release(connection);
  }
  ~PostgresEngine() override = default;

  Dialect dialect() const override { return Dialect::POSTGRESQL; }
  const std::string& location() const override { return location_; }
  // Commits are as durable as the database's own settings make them (synchronous_commit).
  bool synced() const override { return true; }
  std::unique_ptr<DatabaseEngine> connect_again() const override {
    return std::make_unique<PostgresEngine>(uri_);
  }

  void exec(const std::string& sql) override {
    with_connection([&](Connection& connection) {
      command(connection, postgres_ddl(sql));
      return 0;
    });
  }

  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params,
                            long long* changed) override {
    return with_connection(
        [&](Connection& connection) { return run(connection, sql, params, changed); });
  }

  void transaction(const std::function<void()>& work) override {
    if (bound()) {
      work();
      return;
    }
    for (int attempt = 1;; ++attempt) {
      Connection* connection = acquire();
      bind(connection);
      try {
        command(*connection, "BEGIN ISOLATION LEVEL SERIALIZABLE");
        work();
        PGresult* result = PQexec(connection->conn, "COMMIT");
        if (!result || PQresultStatus(result) != PGRES_COMMAND_OK) raise(*connection, result);
        // A transaction that failed inside (an error its body caught without a savepoint) ends
        // with ROLLBACK: nothing of it was kept.
        const bool committed = std::strcmp(PQcmdStatus(result), "COMMIT") == 0;
        PQclear(result);
        if (!committed) throw std::runtime_error("SQL failed: the transaction was rolled back");
        unbind();
        release(connection);
        return;
      } catch (const TransactionConflict&) {
        abandon(*connection);
        unbind();
        release(connection);
        if (attempt == MAX_ATTEMPTS) throw;
        pause(attempt);
      } catch (...) {
        abandon(*connection);
        unbind();
        release(connection);
        throw;
      }
    }
  }

  void savepoint(const std::function<void()>& work) override {
    Connection* connection = bound();
    if (!connection) {
      transaction([&] { savepoint(work); });
      return;
    }
    command(*connection, "SAVEPOINT change");
    try {
      work();
    } catch (const TransactionConflict&) {
      // The whole transaction is to run again.
      throw;
    } catch (const DatabaseUnavailable&) {
      throw;
    } catch (...) {
      command(*connection, "ROLLBACK TO SAVEPOINT change");
      command(*connection, "RELEASE SAVEPOINT change");
      throw;
    }
    command(*connection, "RELEASE SAVEPOINT change");
  }

  // The start-up lock is held on a connection of its own; `work` uses the others.
  void exclusively(const std::function<void()>& work) override {
    Connection* connection = acquire();
    try {
      command(*connection, fmt::format("SELECT pg_advisory_lock({})", STARTUP_LOCK));
      command(*connection,
              postgres_ddl("CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, "
                           "version INTEGER NOT NULL)"));
    } catch (...) {
      release(connection);
      throw;
    }
    try {
      work();
    } catch (...) {
      // Ending the session ends its lock too.
      connection->broken = true;
      release(connection);
      throw;
    }
    try {
      command(*connection, fmt::format("SELECT pg_advisory_unlock({})", STARTUP_LOCK));
    } catch (...) {
      connection->broken = true;
    }
    release(connection);
  }

 private:
  // Runs `use` on the connection of this thread's transaction, or on one taken for it alone: a
  // statement of its own that lost a race changed nothing and is run again.
  template <typename Use>
  std::invoke_result_t<Use, Connection&> with_connection(Use&& use) {
    if (Connection* connection = bound()) return use(*connection);
    for (int attempt = 1;; ++attempt) {
      Connection* connection = acquire();
      try {
        auto result = use(*connection);
        release(connection);
        return result;
      } catch (const TransactionConflict&) {
        release(connection);
        if (attempt == MAX_ATTEMPTS) throw;
        pause(attempt);
      } catch (...) {
        release(connection);
        throw;
      }
    }
  }

  std::vector<SqlRow> run(Connection& connection, const std::string& sql,
                          const std::vector<SqlValue>& params, long long* changed) {
    auto found = connection.statements.find(sql);
    if (found == connection.statements.end()) {
      const std::string name = "s" + std::to_string(connection.statements.size());
      PGresult* prepared =
          PQprepare(connection.conn, name.c_str(), postgres_placeholders(sql).c_str(), 0, nullptr);
      if (!prepared || PQresultStatus(prepared) != PGRES_COMMAND_OK) raise(connection, prepared);
      PQclear(prepared);
      found = connection.statements.emplace(sql, name).first;
    }
    const std::size_t n = params.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, SqlBlob>) {
              values[i] = value.bytes.empty() ? "" : value.bytes.data();  // never NULL
              lengths[i] = static_cast<int>(value.bytes.size());
              formats[i] = 1;
            } else {
              if constexpr (std::is_same_v<T, long long>)
                texts[i] = std::to_string(value);
              else if constexpr (std::is_same_v<T, double>)
                texts[i] = fmt::format("{}", value);
              else
                texts[i] = value;
              values[i] = texts[i].c_str();
              lengths[i] = static_cast<int>(texts[i].size());
            }
          },
          params[i]);
    }
    PGresult* result = PQexecPrepared(connection.conn, found->second.c_str(), static_cast<int>(n),
                                      values.data(), lengths.data(), formats.data(), 0);
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise(connection, result);
    if (changed) *changed = std::atoll(PQcmdTuples(result));
    std::vector<SqlRow> rows;
    try {
      rows = rows_of(result);
    } catch (...) {
      PQclear(result);
      throw;
    }
    PQclear(result);
    return rows;
  }

  Connection* acquire() {
    for (;;) {
      std::unique_ptr<Connection> idle;
      {
        std::unique_lock lock(pool_mutex_);
        pool_free_.wait(lock, [&] { return !idle_.empty() || open_ < POOL_SIZE; });
        if (idle_.empty()) {
          ++open_;
          break;
        }
        idle = std::move(idle_.back());
        idle_.pop_back();
      }
      // An idle connection the server has closed meanwhile (a restart, an idle timeout) has its
      // farewell message and end of file waiting: read without blocking (twice: the message, then
      // the end), and drop it rather than fail a request on it. One idle for long is asked once.
      const bool long_idle = std::chrono::steady_clock::now() - idle->idle_since > LONG_IDLE;
      if (PQconsumeInput(idle->conn) == 1 && PQconsumeInput(idle->conn) == 1 &&
          PQstatus(idle->conn) == CONNECTION_OK && !PQisBusy(idle->conn) &&
          (!long_idle || alive(*idle)))
        return idle.release();
      idle.reset();
      {
        std::lock_guard lock(pool_mutex_);
        --open_;
      }
    }
    // Connecting talks to the server: outside the lock.
    auto connection = std::make_unique<Connection>();
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "nimbra-local", uri_.c_str(), nullptr};
    connection->conn = PQconnectdbParams(keywords, values, 1);
    if (!connection->conn || PQstatus(connection->conn) != CONNECTION_OK) {
      std::string reason = connection->conn ? PQerrorMessage(connection->conn) : "out of memory";
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
      connection.reset();
      {
        std::lock_guard lock(pool_mutex_);
        --open_;
      }
      pool_free_.notify_one();
      throw DatabaseUnavailable(fmt::format("{} ({}): {}", UNAVAILABLE, location_, reason));
    }
    PQsetNoticeProcessor(connection->conn, ignore_notice, nullptr);
    try {
      command(*connection,
              "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    } catch (...) {
      {
        std::lock_guard lock(pool_mutex_);
        --open_;
      }
      pool_free_.notify_one();
      throw;
    }
    return connection.release();
  }

  void release(Connection* taken) {
    std::unique_ptr<Connection> connection(taken);
    {
      std::lock_guard lock(pool_mutex_);
      if (connection->broken || PQstatus(connection->conn) != CONNECTION_OK) {
        --open_;
      } else {
        connection->idle_since = std::chrono::steady_clock::now();
        idle_.push_back(std::move(connection));
      }
    }
    // A dropped connection is closed here, outside the lock.
    connection.reset();
    pool_free_.notify_one();
  }

  // One round trip on `connection`: false when the server does not answer.
  static bool alive(Connection& connection) {
    PGresult* result = PQexec(connection.conn, "");
    const bool answered = result && PQresultStatus(result) == PGRES_EMPTY_QUERY;
    if (result) PQclear(result);
    return answered;
  }

  // Ends a failed transaction; a connection that cannot is dropped.
  void abandon(Connection& connection) {
    if (connection.broken) return;
    if (PQtransactionStatus(connection.conn) == PQTRANS_IDLE) return;
    PGresult* result = PQexec(connection.conn, "ROLLBACK");
    if (!result || PQresultStatus(result) != PGRES_COMMAND_OK) connection.broken = true;
    if (result) PQclear(result);
  }

  void pause(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    const int most = std::min(50, 1 << std::min(attempt, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % most));
  }

  Connection* bound() {
    std::lock_guard lock(bound_mutex_);
    auto found = bound_.find(std::this_thread::get_id());
    return found == bound_.end() ? nullptr : found->second;
  }
  void bind(Connection* connection) {
    std::lock_guard lock(bound_mutex_);
    bound_[std::this_thread::get_id()] = connection;
  }
  void unbind() {
    std::lock_guard lock(bound_mutex_);
    bound_.erase(std::this_thread::get_id());
  }

  const std::string uri_;
  const std::string location_;
  std::mutex pool_mutex_;
  std::condition_variable pool_free_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  // The connection of each thread inside a transaction.
  std::mutex bound_mutex_;
  std::unordered_map<std::thread::id, Connection*> bound_;
};

}  // namespace

std::string describe_postgres_uri(const std::string& uri) {
  std::string description;
  for (const auto& [name, value] : uri_parameters(uri)) {
    if (name != "host" && name != "hostaddr" && name != "port" && name != "dbname" &&
        name != "user")
      continue;
    if (!description.empty()) description += ' ';
    description += name + "=" + value;
  }
  return description.empty() ? "postgresql" : "postgresql " + description;
}

std::unique_ptr<DatabaseEngine> open_postgres(const std::string& uri) {
  return std::make_unique<PostgresEngine>(uri);
}

std::string postgres_ddl(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 64);
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      i = copy_quoted(sql, i, out);
      continue;
    }
    if (!is_word_char(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sql.size() && is_word_char(sql[end])) ++end;
    const std::string word = sql.substr(i, end - i);
    constexpr std::string_view SERIAL = " PRIMARY KEY AUTOINCREMENT";
    if (word == "INTEGER" && sql.compare(end, SERIAL.size(), SERIAL) == 0) {
      out += "BIGSERIAL PRIMARY KEY";
      end += SERIAL.size();
    } else if (word == "INTEGER") {
      out += "BIGINT";
    } else if (word == "REAL") {
      out += "DOUBLE PRECISION";
    } else if (word == "BLOB") {
      out += "BYTEA";
    } else if (word == "TEXT") {
      out += "TEXT COLLATE \"C\"";
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

std::string postgres_placeholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int number = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      i = copy_quoted(sql, i, out);
    } else if (c == '?') {
      out += '$' + std::to_string(++number);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace nimbra_local
