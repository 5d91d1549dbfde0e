#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veldra::job_attachments {

// Seconds since the epoch, as a real number; injectable so expiry can be tested.
using WallClock = std::function<double()>;
double system_wall_clock();

// The base of the local caches: one SQLite file "<cache_name>.db" in a directory, one versioned
// table in it, one connection while the cache is open, one mutex. Every lookup and put runs as
// one transaction under the mutex, so worker threads may share a cache object; other objects
// and other processes on the same file wait on SQLite's own lock (busy time-out, WAL journal).
//
// A cache that stops working (a corrupt file, a failing statement) says so once in the log and
// then behaves as an empty cache that forgets what it is given: the run goes on without it.
class CacheDB {
 public:
  // `cache_dir` defaults to ~/.veldra-mgmt/job_attachments. Raises JobAttachmentsError for empty
  // names, or when no directory is given and HOME is unset or empty.
  CacheDB(std::string cache_name, std::string table_name, std::string create_table_statement,
          std::optional<std::filesystem::path> cache_dir = std::nullopt);
  virtual ~CacheDB();
  CacheDB(const CacheDB&) = delete;
  CacheDB& operator=(const CacheDB&) = delete;

  // Opens the file (creating the table when it is missing) and closes it. A file that cannot be
  // opened raises JobAttachmentsError "Could not access cache file in <path>". Closing writes
  // the puts still held back by batching first.
  void enter();
  void exit();

  // Writes the puts held back by batching, all in one transaction.
  virtual void flush() {}

  bool enabled() const;
  const std::filesystem::path& cache_path() const { return cache_path_; }
  const std::string& cache_name() const { return cache_name_; }

  // For tests and callers that keep their own time.
  void set_clock(WallClock clock) { clock_ = std::move(clock); }

 protected:
  // A statement prepared once per open connection.
  sqlite3_stmt* prepare(const char* sql);
  // Runs `work` as one transaction under the mutex: committed when it returns, rolled back when
  // it throws. A SQLite failure disables the cache; false means nothing was done.
  bool in_transaction(bool write, const std::function<void()>& work);
  double now() const { return clock_ ? clock_() : system_wall_clock(); }

  // Runs a statement that changes nothing but the transaction state.
  void execute(const char* sql);
  [[noreturn]] void fail(const char* what);
  void disable(const std::string& reason);

  sqlite3* db_ = nullptr;

 private:
  void finalize_statements();
  bool table_exists();

  std::string cache_name_;
  std::string table_name_;
  std::string create_table_statement_;
  std::filesystem::path cache_path_;
  std::mutex mutex_;
  bool disabled_ = false;
  WallClock clock_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// Opens a cache for the lifetime of the scope: `ScopedCache<HashCache> cache(dir); cache->...`.
template <typename Cache>
class ScopedCache {
 public:
  template <typename... Args>
  explicit ScopedCache(Args&&... args) : cache_(std::forward<Args>(args)...) {
    cache_.enter();
  }
  ~ScopedCache() { cache_.exit(); }
  ScopedCache(const ScopedCache&) = delete;
  ScopedCache& operator=(const ScopedCache&) = delete;
  Cache* operator->() { return &cache_; }
  Cache& operator*() { return cache_; }

 private:
  Cache cache_;
};

}  // namespace veldra::job_attachments
