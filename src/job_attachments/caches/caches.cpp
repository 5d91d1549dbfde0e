/*
 * Implements the five SQLite-backed caches on top of CacheDB. Each constructor names its file and
 * versioned table and supplies the CREATE statement, and each lookup or put runs its SQL inside
 * in_transaction, so a failing statement disables the cache and the call acts as a miss or a
 * dropped write. HashCache and CaskCheckCache put two in-memory layers in front of the table: a
 * PutBatch of puts not yet written, consulted first, and rows read ahead by preload, consulted
 * next; the file is queried only when both miss. CaskCheckCache and CaskPresignedURLCache judge
 * expiry against now() at lookup time, so an expired row stays in the table and is simply not
 * returned.
 */
#include "job_attachments/caches/caches.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>

#include "common/logging.hpp"

namespace veldra::job_attachments {
namespace {

// SQLite returns a null pointer for a NULL column; it is read as the empty string so an entry
// never holds a null text.
std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so temporaries built at the call
// site, such as the algorithm name, may be destroyed before the step. The explicit length binds
// the whole string, embedded NUL bytes included.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The stored time as seconds since the epoch; nullopt (with the warning) when it is not a number.
std::optional<double> stored_time(const std::string& text, const std::string& cask_key) {
  // strtod skips leading spaces itself, and the loop below skips trailing ones. The text is
  // rejected when it is empty, when no number was read, when anything else follows, or when the
  // value is infinite or NaN: "100.25 " gives 100.25, while "12abc" and "inf" give nullopt.
  const char* begin = text.c_str();
  char* end = nullptr;
  double seconds = std::strtod(begin, &end);
  while (end && *end == ' ') ++end;
  if (text.empty() || end == begin || (end && *end) || !std::isfinite(seconds)) {
    logging::logger()->warn("Timestamp for Cask key {} is not valid. Ignoring.", cask_key);
    return std::nullopt;
  }
  return seconds;
}

// fmt::runtime is needed because the format text arrives as a plain pointer, not a compile-time
// string; the one {} becomes the table version, so version 2 yields "CREATE TABLE hashesV2(...)".
std::string create_statement(const char* format, int version) {
  return fmt::format(fmt::runtime(format), version);
}

}  // namespace

HashCache::HashCache(std::optional<std::filesystem::path> cache_dir)
    : CacheDB("hash_cache", fmt::format("hashesV{}", CACHE_DB_VERSION),
              create_statement("CREATE TABLE hashesV{}(file_path text primary key, hash_algorithm "
                               "text secondary key, file_hash text, last_modified_time timestamp)",
                               CACHE_DB_VERSION),
              std::move(cache_dir)) {}

// exit() is called here rather than left to CacheDB's destructor. By the time the base destructor
// runs, batch_ is already destroyed and a virtual call to flush reaches only the empty
// CacheDB::flush, so held puts would never be written.
HashCache::~HashCache() { exit(); }

std::optional<HashCacheEntry> HashCache::get_entry(const std::string& file_path,
                                                   HashAlgorithm hash_algorithm) {
  // Lookup order is batch, then preloaded rows, then the file. A held put for the path answers
  // even when its algorithm differs, and then the result is a miss without consulting the table,
  // which keeps one row per path.
  if (auto held = batch_.find(file_path)) {
    if (held->hash_algorithm == hash_algorithm) return held;
    return std::nullopt;
  }
  {
    std::lock_guard lock(preload_mutex_);
    // A path under the preloaded prefix is answered from memory alone. A path absent from
    // preloaded_ is a miss with no query, because preload read every row under that prefix.
    if (preloaded_prefix_ &&
        file_path.compare(0, preloaded_prefix_->size(), *preloaded_prefix_) == 0) {
      auto it = preloaded_.find(file_path);
      if (it == preloaded_.end() || it->second.hash_algorithm != hash_algorithm)
        return std::nullopt;
      return it->second;
    }
  }
  // A disabled cache or a failing query leaves found empty, so the caller sees a miss.
  std::optional<HashCacheEntry> found;
  in_transaction(false, [&] {
    auto* statement = prepare(
        "SELECT file_path, hash_algorithm, file_hash, last_modified_time FROM hashesV2 "
        "WHERE file_path=? AND hash_algorithm=?");
    bind_text(statement, 1, file_path);
    bind_text(statement, 2, std::string(to_string(hash_algorithm)));
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      // The algorithm comes from the argument, which the WHERE clause already matched; column 1 is
      // not read back.
      found = HashCacheEntry{column_text(statement, 0), hash_algorithm, column_text(statement, 2),
                             column_text(statement, 3)};
    } else if (rc != SQLITE_DONE) {
      fail("hash cache lookup");
    }
  });
  return found;
}

void HashCache::put_entry(const HashCacheEntry& entry) {
  {
    // What was read ahead must not hide a row once the batch holding it is written.
    std::lock_guard lock(preload_mutex_);
    if (preloaded_prefix_ &&
        entry.file_path.compare(0, preloaded_prefix_->size(), *preloaded_prefix_) == 0)
      preloaded_[entry.file_path] = entry;
  }
  // With batching off, add returns false and the row is written alone in its own transaction. With
  // batching on, full is filled only when the batch reaches its size, and the whole batch is then
  // written: with a batch of 3, the first two puts write nothing and the third writes three rows
  // in one transaction.
  std::map<std::string, HashCacheEntry> full;
  if (!batch_.add(entry.file_path, entry, full)) {
    write({{entry.file_path, entry}});
  } else if (!full.empty()) {
    write(full);
  }
}

void HashCache::preload(const std::string& prefix) {
  std::map<std::string, HashCacheEntry> rows;
  // loaded is false when the cache is disabled or the query fails; the earlier prefix and rows are
  // then kept as they were.
  bool loaded = in_transaction(false, [&] {
    // Paths in [prefix, prefix + U+10FFFF): every text that begins with the prefix.
    auto* statement = prepare(
        "SELECT file_path, hash_algorithm, file_hash, last_modified_time FROM hashesV2 "
        "WHERE file_path >= ? AND file_path < ?");
    bind_text(statement, 1, prefix);
    bind_text(statement, 2, prefix + "\xf4\x8f\xbf\xbf");
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      // Rows whose stored algorithm name is not recognised are skipped, so lookups of those paths
      // under this prefix are misses.
      auto algorithm = hash_algorithm_from_string(column_text(statement, 1));
      if (!algorithm) continue;
      std::string path = column_text(statement, 0);
      rows[path] =
          HashCacheEntry{path, *algorithm, column_text(statement, 2), column_text(statement, 3)};
    }
    if (rc != SQLITE_DONE) fail("hash cache preload");
  });
  if (!loaded) return;  // a cache that does not work keeps answering misses
  std::lock_guard lock(preload_mutex_);
  // Each call replaces the previous prefix and its rows, so only one prefix is read ahead at a
  // time.
  preloaded_prefix_ = prefix;
  preloaded_ = std::move(rows);
}

void HashCache::flush() {
  // take empties the batch under its lock before the write, so puts that arrive during the write
  // start a new batch.
  auto rows = batch_.take();
  if (!rows.empty()) write(rows);
}

void HashCache::write(const std::map<std::string, HashCacheEntry>& rows) {
  // All rows go in one write transaction. If any step fails, fail throws, in_transaction rolls
  // back and disables the cache, and none of the rows are kept.
  in_transaction(true, [&] {
    for (const auto& [path, entry] : rows) {
      auto* statement = prepare(
          "INSERT OR REPLACE INTO hashesV2(file_path, hash_algorithm, file_hash, "
          "last_modified_time) VALUES(?, ?, ?, ?)");
      bind_text(statement, 1, entry.file_path);
      bind_text(statement, 2, std::string(to_string(entry.hash_algorithm)));
      bind_text(statement, 3, entry.file_hash);
      bind_text(statement, 4, entry.last_modified_time);
      if (sqlite3_step(statement) != SQLITE_DONE) fail("hash cache put");
    }
  });
}

CaskCheckCache::CaskCheckCache(std::optional<std::filesystem::path> cache_dir)
    : CacheDB("cask_check_cache", fmt::format("caskcheckV{}", CACHE_DB_VERSION),
              create_statement("CREATE TABLE caskcheckV{}(cask_key text primary key, "
                               "last_seen_time timestamp)",
                               CACHE_DB_VERSION),
              std::move(cache_dir)) {}

CaskCheckCache::~CaskCheckCache() { exit(); }

std::optional<CaskCheckCacheEntry> CaskCheckCache::get_entry(const std::string& cask_key) {
  // A held put answers first but still goes through fresh, so an entry put with an old
  // last_seen_time is a miss even before it is written.
  if (auto held = batch_.find(cask_key)) return fresh(std::move(held));
  {
    std::unique_lock lock(preload_mutex_);
    // preloaded_keys_ records every key asked for in preload, found or not, so a preloaded key
    // with no row is a miss with no query. The lock is released before fresh, which reads the
    // clock and may log.
    if (preloaded_keys_.count(cask_key)) {
      auto it = preloaded_.find(cask_key);
      if (it == preloaded_.end()) return std::nullopt;
      std::optional<CaskCheckCacheEntry> found = it->second;
      lock.unlock();
      return fresh(std::move(found));
    }
  }
  std::optional<CaskCheckCacheEntry> found;
  in_transaction(false, [&] {
    auto* statement = prepare("SELECT cask_key, last_seen_time FROM caskcheckV1 WHERE cask_key=?");
    bind_text(statement, 1, cask_key);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      found = CaskCheckCacheEntry{column_text(statement, 0), column_text(statement, 1)};
    } else if (rc != SQLITE_DONE) {
      fail("check cache lookup");
    }
  });
  return fresh(std::move(found));
}

std::optional<CaskCheckCacheEntry> CaskCheckCache::fresh(std::optional<CaskCheckCacheEntry> found) {
  if (!found) return std::nullopt;
  auto seen = stored_time(found->last_seen_time, found->cask_key);
  if (!seen) return std::nullopt;
  // Age is counted in whole days, rounded down. Seen 29.9 days ago gives 29 and the entry is
  // returned; seen 30.0 days ago gives 30 and it is a miss. A time in the future gives a negative
  // count and the entry is returned.
  double whole_days = std::floor((now() - *seen) / 86400.0);
  if (whole_days >= ENTRY_EXPIRY_DAYS) return std::nullopt;
  return found;
}

void CaskCheckCache::preload(const std::vector<std::string>& cask_keys) {
  std::unordered_map<std::string, CaskCheckCacheEntry> rows;
  bool loaded = in_transaction(false, [&] {
    auto* statement = prepare("SELECT cask_key, last_seen_time FROM caskcheckV1 WHERE cask_key=?");
    for (const auto& key : cask_keys) {
      // The same prepared statement serves every key, so it is reset before each new binding and
      // step.
      sqlite3_reset(statement);
      bind_text(statement, 1, key);
      int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) {
        rows.emplace(key,
                     CaskCheckCacheEntry{column_text(statement, 0), column_text(statement, 1)});
      } else if (rc != SQLITE_DONE) {
        fail("check cache preload");
      }
    }
  });
  if (!loaded) return;  // a cache that does not work keeps answering misses
  std::lock_guard lock(preload_mutex_);
  // Every requested key is marked, including keys with no row, so their lookups become in-memory
  // misses; keys preloaded earlier stay marked.
  preloaded_keys_.insert(cask_keys.begin(), cask_keys.end());
  for (auto& [key, entry] : rows) preloaded_[key] = std::move(entry);
}

void CaskCheckCache::put_entry(const CaskCheckCacheEntry& entry) {
  {
    // What was read ahead must not hide a row once the batch holding it is written.
    std::lock_guard lock(preload_mutex_);
    // Only keys already read ahead are updated. Other keys are left to the batch and the table, so
    // the preload map does not grow with every put.
    if (preloaded_keys_.count(entry.cask_key)) preloaded_[entry.cask_key] = entry;
  }
  std::map<std::string, CaskCheckCacheEntry> full;
  if (!batch_.add(entry.cask_key, entry, full)) {
    write({{entry.cask_key, entry}});
  } else if (!full.empty()) {
    write(full);
  }
}

void CaskCheckCache::flush() {
  auto rows = batch_.take();
  if (!rows.empty()) write(rows);
}

void CaskCheckCache::write(const std::map<std::string, CaskCheckCacheEntry>& rows) {
  in_transaction(true, [&] {
    for (const auto& [key, entry] : rows) {
      auto* statement =
          prepare("INSERT OR REPLACE INTO caskcheckV1(cask_key, last_seen_time) VALUES(?, ?)");
      bind_text(statement, 1, entry.cask_key);
      bind_text(statement, 2, entry.last_seen_time);
      if (sqlite3_step(statement) != SQLITE_DONE) fail("check cache put");
    }
  });
}

CaskHashCache::CaskHashCache(std::optional<std::filesystem::path> cache_dir)
    : CacheDB("cask_hash_cache", fmt::format("cask_hashesV{}", CACHE_DB_VERSION),
              fmt::format("CREATE TABLE cask_hashesV{}(bucket text, key text, etag text, file_hash "
                          "text, size integer, PRIMARY KEY (bucket, key))",
                          CACHE_DB_VERSION),
              std::move(cache_dir)) {}

std::optional<CaskHashCacheEntry> CaskHashCache::get_entry(const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& etag) {
  // The row must match the entity tag as well, so a stored row for the same bucket and key with
  // another etag is a miss. A put replaces that row, because the primary key is bucket and key
  // only.
  std::optional<CaskHashCacheEntry> found;
  in_transaction(false, [&] {
    auto* statement = prepare(
        "SELECT bucket, key, etag, file_hash, size FROM cask_hashesV1 "
        "WHERE bucket=? AND key=? AND etag=?");
    bind_text(statement, 1, bucket);
    bind_text(statement, 2, key);
    bind_text(statement, 3, etag);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      found = CaskHashCacheEntry{column_text(statement, 0), column_text(statement, 1),
                                 column_text(statement, 2), column_text(statement, 3),
                                 sqlite3_column_int64(statement, 4)};
    } else if (rc != SQLITE_DONE) {
      fail("entity-tag cache lookup");
    }
  });
  return found;
}

void CaskHashCache::put_entry(const CaskHashCacheEntry& entry) {
  // Each put is written at once in its own transaction; this cache does not batch.
  in_transaction(true, [&] {
    auto* statement = prepare(
        "INSERT OR REPLACE INTO cask_hashesV1(bucket, key, etag, file_hash, size) "
        "VALUES(?, ?, ?, ?, ?)");
    bind_text(statement, 1, entry.bucket);
    bind_text(statement, 2, entry.key);
    bind_text(statement, 3, entry.etag);
    bind_text(statement, 4, entry.file_hash);
    sqlite3_bind_int64(statement, 5, entry.size);
    if (sqlite3_step(statement) != SQLITE_DONE) fail("entity-tag cache put");
  });
}

CaskObjectCache::CaskObjectCache(std::optional<std::filesystem::path> cache_dir)
    : CacheDB("cask_object_cache", fmt::format("caskobjectV{}", CACHE_DB_VERSION),
              create_statement("CREATE TABLE caskobjectV{}(cask_key text primary key, object text)",
                               CACHE_DB_VERSION),
              std::move(cache_dir)) {}

std::optional<CaskObjectCacheEntry> CaskObjectCache::get_entry(const std::string& cask_key) {
  std::optional<CaskObjectCacheEntry> found;
  in_transaction(false, [&] {
    auto* statement = prepare("SELECT cask_key, object FROM caskobjectV1 WHERE cask_key=?");
    bind_text(statement, 1, cask_key);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      found = CaskObjectCacheEntry{column_text(statement, 0), column_text(statement, 1)};
    } else if (rc != SQLITE_DONE) {
      fail("object cache lookup");
    }
  });
  return found;
}

void CaskObjectCache::put_entry(const CaskObjectCacheEntry& entry) {
  // Written at once and never expires; a later put for the same key replaces the object text.
  in_transaction(true, [&] {
    auto* statement = prepare("INSERT OR REPLACE INTO caskobjectV1(cask_key, object) VALUES(?, ?)");
    bind_text(statement, 1, entry.cask_key);
    bind_text(statement, 2, entry.object);
    if (sqlite3_step(statement) != SQLITE_DONE) fail("object cache put");
  });
}

CaskPresignedURLCache::CaskPresignedURLCache(std::optional<std::filesystem::path> cache_dir)
    : CacheDB("cask_presigned_url_cache", fmt::format("caskpresignedURLV{}", CACHE_DB_VERSION),
              create_statement("CREATE TABLE caskpresignedURLV{}(cask_key text primary key, url "
                               "text, generated_time text)",
                               CACHE_DB_VERSION),
              std::move(cache_dir)) {}

std::optional<CaskPresignedURLCacheEntry> CaskPresignedURLCache::get_entry(
    const std::string& cask_key) {
  std::optional<CaskPresignedURLCacheEntry> found;
  in_transaction(false, [&] {
    auto* statement =
        prepare("SELECT cask_key, url, generated_time FROM caskpresignedURLV1 WHERE cask_key=?");
    bind_text(statement, 1, cask_key);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      found = CaskPresignedURLCacheEntry{column_text(statement, 0), column_text(statement, 1),
                                         column_text(statement, 2)};
    } else if (rc != SQLITE_DONE) {
      fail("presigned URL cache lookup");
    }
  });
  // Freshness is judged against now() at lookup. An entry generated 179 seconds ago is returned;
  // at 180 seconds or more it is a miss, and a generated_time that is not a number is a miss with
  // a warning.
  if (!found) return std::nullopt;
  auto generated = stored_time(found->generated_time, cask_key);
  if (!generated) return std::nullopt;
  if (now() - *generated >= ENTRY_EXPIRY_MINUTES * 60.0) return std::nullopt;
  return found;
}

void CaskPresignedURLCache::put_entry(const CaskPresignedURLCacheEntry& entry) {
  in_transaction(true, [&] {
    auto* statement = prepare(
        "INSERT OR REPLACE INTO caskpresignedURLV1(cask_key, url, generated_time) VALUES(?, ?, ?)");
    bind_text(statement, 1, entry.cask_key);
    bind_text(statement, 2, entry.url);
    bind_text(statement, 3, entry.generated_time);
    if (sqlite3_step(statement) != SQLITE_DONE) fail("presigned URL cache put");
  });
}

}  // namespace veldra::job_attachments
