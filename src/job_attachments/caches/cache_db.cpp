#include "job_attachments/caches/cache_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "common/logging.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::job_attachments {
namespace {

// A locked database is retried for up to 30 seconds before a step fails with SQLITE_BUSY.
constexpr int BUSY_TIMEOUT_MS = 30'000;

// A SQLite failure inside a transaction: rolls back, then disables the cache.
class SqliteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Seconds since the epoch as a double, so the fraction keeps sub-second precision.
double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CacheDB::CacheDB(std::string cache_name, std::string table_name, std::string create_table_statement,
                 std::optional<std::filesystem::path> cache_dir)
    : cache_name_(std::move(cache_name)),
      table_name_(std::move(table_name)),
      create_table_statement_(std::move(create_table_statement)) {
  // The table name is pasted into the probe query, so none of the three strings may be empty.
  if (cache_name_.empty() || table_name_.empty() || create_table_statement_.empty())
    throw JobAttachmentsError("Constructor strings for CacheDB cannot be empty.");
  std::filesystem::path directory;
  if (cache_dir) {
    directory = *cache_dir;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      throw JobAttachmentsError(fmt::format(
          "No default cache path found. Please provide a directory for {}.", cache_name_));
    directory = std::filesystem::path(home) / ".veldra-mgmt" / "job_attachments";
  }
  std::filesystem::create_directories(directory);
  // For example, cache_name "hashes" gives "<directory>/hashes.db".
  cache_path_ = directory / (cache_name_ + ".db");
}

CacheDB::~CacheDB() { exit(); }

void CacheDB::enter() {
  std::lock_guard lock(mutex_);
  // Calling enter() again on an open handle does nothing.
  if (db_) return;
  int rc =
      sqlite3_open_v2(cache_path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so its message is read before the
    // handle is closed.
    std::string cause = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw JobAttachmentsError(
        fmt::format("Could not access cache file in {}: {}", cache_path_.string(), cause));
  }
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  // WAL lets readers go on while one process writes; where it is refused the default journal
  // still works.
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);

  if (!table_exists()) {
    logging::logger()->info(
        "No cache entries for the current library version were found. Creating a new cache for {}",
        cache_name_);
    char* error = nullptr;
    if (sqlite3_exec(db_, create_table_statement_.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string reason = error ? error : "unknown error";
      sqlite3_free(error);
      // Another process may have created it between the probe and the create.
      if (!table_exists()) disable(reason);
    }
  }
}

bool CacheDB::table_exists() {
  std::string probe = "SELECT * FROM " + table_name_;
  sqlite3_stmt* statement = nullptr;
  bool exists = sqlite3_prepare_v2(db_, probe.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  // The table counts as present only when the query prepares and its first step does not error.
  if (exists) exists = sqlite3_step(statement) != SQLITE_ERROR;
  sqlite3_finalize(statement);
  return exists;
}

void CacheDB::exit() {
  flush();
  std::lock_guard lock(mutex_);
  // Statements are finalized before the close because sqlite3_close refuses a handle that still
  // has unfinalized statements.
  finalize_statements();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool CacheDB::enabled() const { return db_ != nullptr && !disabled_; }

void CacheDB::finalize_statements() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
}

void CacheDB::disable(const std::string& reason) {
  // The warning is logged only once, on the first disable.
  if (disabled_) return;
  disabled_ = true;
  logging::logger()->warn("The cache {} ({}) cannot be used and is skipped for this run: {}",
                          cache_name_, cache_path_.string(), reason);
}

void CacheDB::fail(const char* what) {
  throw SqliteFailure(fmt::format("{}: {}", what, db_ ? sqlite3_errmsg(db_) : "not open"));
}

sqlite3_stmt* CacheDB::prepare(const char* sql) {
  // A cached statement is reset and its bindings are cleared, so each caller starts from a fresh
  // state.
  for (auto& [text, statement] : statements_) {
    if (text == sql) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      return statement;
    }
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail("prepare");
  statements_.emplace_back(sql, statement);
  return statement;
}

void CacheDB::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

bool CacheDB::in_transaction(bool write, const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  // Returns false without running work when the cache is closed or disabled.
  if (!db_ || disabled_) return false;
  try {
    // IMMEDIATE takes the write lock up front, so a writer waits for others instead of failing
    // with "database is locked" when it upgrades.
    execute(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      work();
      // A statement left on a row would keep the transaction from committing.
      for (auto& [sql, statement] : statements_) sqlite3_reset(statement);
      execute("COMMIT");
    } catch (...) {
      for (auto& [sql, statement] : statements_) sqlite3_reset(statement);
      // The ROLLBACK result is ignored so that the original exception is the one rethrown.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return true;
  } catch (const SqliteFailure& failure) {
    disable(failure.what());
    return false;
  }
}

}  // namespace veldra::job_attachments
