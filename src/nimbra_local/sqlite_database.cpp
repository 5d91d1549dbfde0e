/*
 * Opens SQLite databases as DatabaseEngine objects, and registers a VFS that gathers a synced
 * database's log writes. SqliteEngine runs every statement of its single connection under one
 * recursive lock. It caches prepared statements by their SQL text and counts transaction depth, so
 * an inner transaction joins the outer one. Each result row is built from the storage class of
 * each column. The gathering VFS wraps the default VFS's file for the write-ahead log only. It
 * flushes its pending bytes before any operation that reads, syncs, sizes or controls that file.
 */
#include "nimbra_local/sqlite_database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace nimbra_local {
namespace {

// The write-ahead log through one system call per commit. SQLite writes each frame of a commit in
// two calls (its header, then the page), at consecutive offsets, and syncs the log before any
// other connection may see the commit. A log file opened through this VFS gathers consecutive
// writes in memory and writes them in one call before anything that depends on them: a read, a
// sync, a size query or change, a non-consecutive write, a mapping, a file control, the close,
// or when a mebibyte has gathered. Nothing is acknowledged from the gathered bytes alone: a
// commit returns only after the sync that writes them. Only synced databases use it (an unsynced
// commit is seen by other connections without a sync first). Other files pass straight through.
constexpr const char* GATHERING_VFS = "nimbra-gathered-wal";
// The gather buffer is allocated at this size on a file's first write and reused until close, so a
// run of pending bytes never exceeds it.
constexpr std::size_t GATHER_LIMIT = 1 << 20;

// base comes first, so SQLite's sqlite3_file pointer can be cast to this struct. The real VFS's
// file lives directly after it, in space reserved by szOsFile. pending holds pending_length bytes
// that belong at pending_offset in the log.
struct GatheredFile {
  sqlite3_file base;
  sqlite3_file* real;
  char* pending;
  std::size_t pending_length;
  sqlite3_int64 pending_offset;
};

// Set once, when the VFS is registered; every open, gathered or not, is delegated to it.
sqlite3_vfs* real_vfs = nullptr;

GatheredFile* gathered(sqlite3_file* file) { return reinterpret_cast<GatheredFile*>(file); }

// Writes the pending run in slices, each at its own offset. For example, 300 KiB pending at offset
// 0 goes out as 120 KiB at 0, 120 KiB at 120 KiB, then 60 KiB at 240 KiB. The loop stops at the
// first error, and pending_length is zeroed either way.
int flush(GatheredFile* file) {
  // The unix VFS writes less than 128 KiB a call.
  constexpr std::size_t WRITE_LIMIT = 120 << 10;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < file->pending_length && rc == SQLITE_OK;) {
    const std::size_t n = std::min(WRITE_LIMIT, file->pending_length - done);
    rc = file->real->pMethods->xWrite(file->real, file->pending + done, static_cast<int>(n),
                                      file->pending_offset + static_cast<sqlite3_int64>(done));
    done += n;
  }
  file->pending_length = 0;
  return rc;
}

int flush(sqlite3_file* file) { return flush(gathered(file)); }

// The pending bytes are flushed before the real file closes, and the buffer is freed afterwards. A
// flush error is returned in preference to the close's result.
int gathered_close(sqlite3_file* file) {
  GatheredFile* self = gathered(file);
  int rc = flush(self);
  const int closed = self->real->pMethods->xClose(self->real);
  sqlite3_free(self->pending);
  self->pending = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int gathered_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xRead(gathered(file)->real, buffer, amount, offset);
}

// A write that continues the pending run and still fits is appended; otherwise the run is flushed
// first. For example, with 24 bytes pending at offset 32, a write at 56 is appended, while a write
// at 100 flushes and starts a new run at 100.
int gathered_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatheredFile* self = gathered(file);
  const auto length = static_cast<std::size_t>(amount);
  if (self->pending_length > 0 &&
      (offset != self->pending_offset + static_cast<sqlite3_int64>(self->pending_length) ||
       self->pending_length + length > GATHER_LIMIT))
    if (int rc = flush(self); rc != SQLITE_OK) return rc;
  // Never: a frame is at most 64 KiB.
  if (length > GATHER_LIMIT) return SQLITE_IOERR_WRITE;
  // Allocated lazily, once per file; flush only resets the length, so later runs reuse the same
  // buffer.
  if (!self->pending) {
    self->pending = static_cast<char*>(sqlite3_malloc64(GATHER_LIMIT));
    if (!self->pending) return SQLITE_NOMEM;
  }
  // Only an empty buffer takes a new start offset; a non-empty one was just checked to be
  // contiguous with this write.
  if (self->pending_length == 0) self->pending_offset = offset;
  std::memcpy(self->pending + self->pending_length, data, length);
  self->pending_length += length;
  return SQLITE_OK;
}

int gathered_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xTruncate(gathered(file)->real, size);
}

int gathered_sync(sqlite3_file* file, int flags) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xSync(gathered(file)->real, flags);
}

int gathered_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xFileSize(gathered(file)->real, size);
}

// Locks, sector size, device flags and the shared-memory index do not touch the log's bytes, so
// they pass through without a flush.
int gathered_lock(sqlite3_file* file, int level) {
  return gathered(file)->real->pMethods->xLock(gathered(file)->real, level);
}

int gathered_unlock(sqlite3_file* file, int level) {
  return gathered(file)->real->pMethods->xUnlock(gathered(file)->real, level);
}

int gathered_check_reserved(sqlite3_file* file, int* out) {
  return gathered(file)->real->pMethods->xCheckReservedLock(gathered(file)->real, out);
}

int gathered_file_control(sqlite3_file* file, int op, void* arg) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xFileControl(gathered(file)->real, op, arg);
}

int gathered_sector_size(sqlite3_file* file) {
  return gathered(file)->real->pMethods->xSectorSize(gathered(file)->real);
}

int gathered_device(sqlite3_file* file) {
  return gathered(file)->real->pMethods->xDeviceCharacteristics(gathered(file)->real);
}

int gathered_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return gathered(file)->real->pMethods->xShmMap(gathered(file)->real, region, size, extend, out);
}

int gathered_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return gathered(file)->real->pMethods->xShmLock(gathered(file)->real, offset, n, flags);
}

void gathered_shm_barrier(sqlite3_file* file) {
  gathered(file)->real->pMethods->xShmBarrier(gathered(file)->real);
}

int gathered_shm_unmap(sqlite3_file* file, int remove) {
  return gathered(file)->real->pMethods->xShmUnmap(gathered(file)->real, remove);
}

// out is cleared first, so a failed flush leaves SQLite with no page pointer.
int gathered_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return gathered(file)->real->pMethods->xFetch(gathered(file)->real, offset, amount, out);
}

int gathered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return gathered(file)->real->pMethods->xUnfetch(gathered(file)->real, offset, page);
}

// Version 3 tells SQLite that the shm and fetch entries are present; the entries follow the field
// order of sqlite3_io_methods.
const sqlite3_io_methods GATHERED_METHODS = {
    3,
    gathered_close,
    gathered_read,
    gathered_write,
    gathered_truncate,
    gathered_sync,
    gathered_file_size,
    gathered_lock,
    gathered_unlock,
    gathered_check_reserved,
    gathered_file_control,
    gathered_sector_size,
    gathered_device,
    gathered_shm_map,
    gathered_shm_lock,
    gathered_shm_barrier,
    gathered_shm_unmap,
    gathered_fetch,
    gathered_unfetch,
};

int gathered_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  // Every file but the log is the real VFS's own, in the space given.
  if (!(flags & SQLITE_OPEN_WAL)) return real_vfs->xOpen(real_vfs, name, file, flags, out);
  GatheredFile* self = gathered(file);
  // pMethods stays null until the open succeeds; a failed open with null methods is not closed by
  // SQLite.
  self->base.pMethods = nullptr;
  // The real file occupies the bytes just past GatheredFile, which the enlarged szOsFile reserves.
  self->real = reinterpret_cast<sqlite3_file*>(self + 1);
  self->pending = nullptr;
  self->pending_length = 0;
  self->pending_offset = 0;
  const int rc = real_vfs->xOpen(real_vfs, name, self->real, flags, out);
  if (rc != SQLITE_OK) {
    // A failed open may still have set its methods; SQLite closes only through ours.
    if (self->real->pMethods) self->real->pMethods->xClose(self->real);
    return rc;
  }
  // This wrapper offers version-3 methods and forwards them, so a real file with fewer methods
  // cannot back it.
  if (self->real->pMethods->iVersion < 3) {
    self->real->pMethods->xClose(self->real);
    return SQLITE_CANTOPEN;
  }
  self->base.pMethods = &GATHERED_METHODS;
  return SQLITE_OK;
}

// Registers the VFS once, through a static initializer, as a copy of the default VFS with a larger
// file and its own open. It returns null when registration fails, and the caller then opens with
// the default VFS.
const char* gathering_vfs() {
  static const bool registered = [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) return false;
    // The copy is static because SQLite keeps the registered pointer for the life of the process.
    static sqlite3_vfs vfs = *real_vfs;
    vfs.zName = GATHERING_VFS;
    vfs.szOsFile = static_cast<int>(sizeof(GatheredFile)) + real_vfs->szOsFile;
    // pNext is reset because registration links the VFS into SQLite's own list. Passing 0 leaves
    // the default VFS unchanged.
    vfs.pNext = nullptr;
    vfs.xOpen = gathered_open;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? GATHERING_VFS : nullptr;
}

// The SQLite file: one connection, one lock (statements of one connection never interleave).
class SqliteEngine final : public DatabaseEngine {
 public:
  SqliteEngine(const std::string& path, bool synced);
  struct ReadOnly {};
  SqliteEngine(const std::string& uri, ReadOnly);
  ~SqliteEngine() override;

  Dialect dialect() const override { return Dialect::SQLITE; }
  const std::string& location() const override { return path_; }
  bool synced() const override { return synced_; }
  std::unique_ptr<DatabaseEngine> connect_again() const override {
    return std::make_unique<SqliteEngine>(path_, synced_);
  }
  void exec(const std::string& sql) override;
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params,
                            long long* changed) override;
  void transaction(const std::function<void()>& work) override;
  void savepoint(const std::function<void()>& work) override;

 private:
  sqlite3_stmt* prepared(const std::string& sql);

  // Runs one statement of the prepared kind that returns no rows.
  void run(const std::string& sql);

  std::string path_;
  bool synced_;
  sqlite3* db_ = nullptr;
  // Recursive because transaction and savepoint hold it while work runs statements that lock it
  // again.
  std::recursive_mutex mutex_;
  // How many transaction calls are active; only the outermost one begins and commits.
  int depth_ = 0;
  // Each distinct SQL text adds an entry that is finalized only in the destructor. Values should
  // therefore be bound as parameters, not written into the text.
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

// A synced database uses the gathering VFS when it registered. The 30-second busy timeout makes a
// locked database wait instead of failing at once. WAL mode and the synchronous setting are
// applied on every open, and schema_versions is created here too.
SqliteEngine::SqliteEngine(const std::string& path, bool synced) : path_(path), synced_(synced) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      synced ? gathering_vfs() : nullptr) != SQLITE_OK)
    throw std::runtime_error(fmt::format("Cannot open {}: {}", path, sqlite3_errmsg(db_)));
  sqlite3_busy_timeout(db_, 30000);
  exec("PRAGMA journal_mode=WAL");
  exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  exec(
      "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT "
      "NULL)");
}

SqliteEngine::SqliteEngine(const std::string& uri, ReadOnly) : path_(uri), synced_(false) {
  if (sqlite3_open_v2(uri.c_str(), &db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error(fmt::format("Cannot open {}: {}", uri, error));
  }
  sqlite3_busy_timeout(db_, 30000);
}

SqliteEngine::~SqliteEngine() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

// SQLITE_PREPARE_PERSISTENT marks the statement for long reuse. Callers hold mutex_, which guards
// both the cache and the statements in it.
sqlite3_stmt* SqliteEngine::prepared(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error(fmt::format("SQL failed: {}", sqlite3_errmsg(db_)));
  statements_.emplace(sql, statement);
  return statement;
}

// Steps once, and a row counts as success. The message is copied before the reset, and the
// statement is reset before the throw, so it is ready for the next call.
void SqliteEngine::run(const std::string& sql) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = prepared(sql);
  const int rc = sqlite3_step(statement);
  const std::string error = rc == SQLITE_DONE || rc == SQLITE_ROW ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  if (!error.empty()) throw std::runtime_error("SQL failed: " + error);
}

void SqliteEngine::exec(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("SQL failed: " + message);
  }
}

std::vector<SqlRow> SqliteEngine::query(const std::string& sql, const std::vector<SqlValue>& params,
                                        long long* changed) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = prepared(sql);
  // SQLite parameters are numbered from 1, so params[0] binds to ?1.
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
            // An empty view may carry no pointer, which SQLite would bind as NULL: an empty
            // object kept in the index must read back as zero bytes, not as no bytes.
            sqlite3_bind_blob64(statement, index, value.bytes.empty() ? "" : value.bytes.data(),
                                value.bytes.size(), SQLITE_TRANSIENT);
          else
            sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        },
        params[i]);
  }
  std::vector<SqlRow> rows;
  int rc;
  // Each column is typed by its value's storage class in this row, so one column can yield
  // different types on different rows.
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
          // A zero-length blob comes back as a null pointer, hence the empty-string fallback.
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
  // The message and the change count are read before reset, so they describe this step and not the
  // reset.
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  if (changed) *changed = sqlite3_changes64(db_);
  sqlite3_reset(statement);
  // Bindings are cleared so that a later call binding fewer parameters leaves the rest NULL rather
  // than keeping old values.
  sqlite3_clear_bindings(statement);
  if (!error.empty()) throw std::runtime_error("SQL failed: " + error);
  return rows;
}

// Inside an open transaction, work simply runs as part of it. BEGIN IMMEDIATE takes the write lock
// up front, so a competing writer waits out the busy timeout at the start rather than at the first
// write.
void SqliteEngine::transaction(const std::function<void()>& work) {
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
    // Rolls back only while a transaction is still open, because SQLite may already have ended it
    // after some errors.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Unlike transaction, this always opens a savepoint, so it nests inside a transaction or another
// savepoint. On failure it rolls back to the savepoint and releases it, which keeps the outer work
// alive, then rethrows.
void SqliteEngine::savepoint(const std::function<void()>& work) {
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

// The read-write engine: the file at path is created if absent, and synced selects the gathering
// log and synchronous FULL.
std::unique_ptr<DatabaseEngine> open_sqlite(const std::string& path, bool synced) {
  return std::make_unique<SqliteEngine>(path, synced);
}

// uri must be a SQLite file: URI naming an existing database.
std::unique_ptr<DatabaseEngine> open_sqlite_read_only(const std::string& uri) {
  return std::make_unique<SqliteEngine>(uri, SqliteEngine::ReadOnly{});
}

}  // namespace nimbra_local
