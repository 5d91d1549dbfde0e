#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/caches/cache_db.hpp"

namespace veldra::job_attachments {

struct HashCacheEntry {
  std::string file_path;  // resolved absolute path
  HashAlgorithm hash_algorithm = HashAlgorithm::XXH128;
  std::string file_hash;
  std::string last_modified_time;  // local date-time text
  bool operator==(const HashCacheEntry&) const = default;
};

struct CaskCheckCacheEntry {
  std::string cask_key;        // "<bucket>/<key>"
  std::string last_seen_time;  // seconds since the epoch, with fraction
  bool operator==(const CaskCheckCacheEntry&) const = default;
};

struct CaskHashCacheEntry {
  std::string bucket;
  std::string key;
  std::string etag;
  std::string file_hash;
  std::int64_t size = 0;
  bool operator==(const CaskHashCacheEntry&) const = default;
};

struct CaskObjectCacheEntry {
  std::string cask_key;  // the bare object key
  std::string object;    // a manifest or metadata document
  bool operator==(const CaskObjectCacheEntry&) const = default;
};

struct CaskPresignedURLCacheEntry {
  std::string cask_key;  // "<bucket>/<key>"
  std::string url;
  std::string generated_time;  // seconds since the epoch
  bool operator==(const CaskPresignedURLCacheEntry&) const = default;
};

// Puts held back in memory and written many rows per transaction, for runs that put one row
// per file: a transaction per row costs more than hashing a small file. Lookups see the rows
// held back. Off (every put its own transaction) until set_batch_rows.
template <typename Entry>
class PutBatch {
 public:
  // Rows held before they are written; 0 writes each put at once.
  void set_batch_rows(std::size_t rows) {
    std::lock_guard lock(mutex_);
    batch_rows_ = rows;
  }
  std::optional<Entry> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
  }
  // False when batching is off: the caller writes the row itself. Otherwise the row is held and
  // the rows to write now (the whole batch once full) are moved into `full`.
  bool add(const std::string& key, const Entry& entry, std::map<std::string, Entry>& full) {
    std::lock_guard lock(mutex_);
    if (batch_rows_ == 0) return false;
    pending_[key] = entry;
    if (pending_.size() >= batch_rows_) full.swap(pending_);
    return true;
  }
  std::map<std::string, Entry> take() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Entry> out;
    out.swap(pending_);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t batch_rows_ = 0;
  std::map<std::string, Entry> pending_;
};

// The hash of each local file, one row per path whatever the algorithm.
class HashCache : public CacheDB {
 public:
  static constexpr int CACHE_DB_VERSION = 2;
  explicit HashCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);
  ~HashCache() override;
  std::optional<HashCacheEntry> get_entry(const std::string& file_path,
                                          HashAlgorithm hash_algorithm);
  void put_entry(const HashCacheEntry& entry);
  void set_batch_rows(std::size_t rows) { batch_.set_batch_rows(rows); }
  void flush() override;
  // Reads every row whose path begins with `prefix` in one query; lookups of such paths are then
  // answered from memory (a run over one folder asks once instead of once per file).
  void preload(const std::string& prefix);

 private:
  void write(const std::map<std::string, HashCacheEntry>& rows);
  PutBatch<HashCacheEntry> batch_;
  std::mutex preload_mutex_;
  std::optional<std::string> preloaded_prefix_;
  std::map<std::string, HashCacheEntry> preloaded_;
};

// Object keys seen in the object store; a sighting counts for 30 whole days.
class CaskCheckCache : public CacheDB {
 public:
  static constexpr int CACHE_DB_VERSION = 1;
  static constexpr int ENTRY_EXPIRY_DAYS = 30;
  explicit CaskCheckCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);
  ~CaskCheckCache() override;
  std::optional<CaskCheckCacheEntry> get_entry(const std::string& cask_key);
  void put_entry(const CaskCheckCacheEntry& entry);
  void set_batch_rows(std::size_t rows) { batch_.set_batch_rows(rows); }
  void flush() override;
  // Reads the rows of `cask_keys` in one transaction; later lookups of those keys are answered
  // from memory (a run over many files asks once instead of once per file). Expiry is still
  // judged at each lookup.
  void preload(const std::vector<std::string>& cask_keys);

 private:
  void write(const std::map<std::string, CaskCheckCacheEntry>& rows);
  std::optional<CaskCheckCacheEntry> fresh(std::optional<CaskCheckCacheEntry> found);
  PutBatch<CaskCheckCacheEntry> batch_;
  std::mutex preload_mutex_;
  std::unordered_set<std::string> preloaded_keys_;
  std::unordered_map<std::string, CaskCheckCacheEntry> preloaded_;
};

// Object hashes by bucket, key and entity tag (for library users).
class CaskHashCache : public CacheDB {
 public:
  static constexpr int CACHE_DB_VERSION = 1;
  explicit CaskHashCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);
  std::optional<CaskHashCacheEntry> get_entry(const std::string& bucket, const std::string& key,
                                              const std::string& etag);
  void put_entry(const CaskHashCacheEntry& entry);
};

// The text of small objects (manifests, metadata documents); never expires.
class CaskObjectCache : public CacheDB {
 public:
  static constexpr int CACHE_DB_VERSION = 1;
  explicit CaskObjectCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);
  std::optional<CaskObjectCacheEntry> get_entry(const std::string& cask_key);
  void put_entry(const CaskObjectCacheEntry& entry);
};

// Presigned URLs, reused for strictly less than 3 minutes.
class CaskPresignedURLCache : public CacheDB {
 public:
  static constexpr int CACHE_DB_VERSION = 1;
  static constexpr int ENTRY_EXPIRY_MINUTES = 3;
  explicit CaskPresignedURLCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);
  std::optional<CaskPresignedURLCacheEntry> get_entry(const std::string& cask_key);
  void put_entry(const CaskPresignedURLCacheEntry& entry);
};

}  // namespace veldra::job_attachments
