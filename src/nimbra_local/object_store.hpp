#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbra_local/database.hpp"

namespace nimbra_local {

// A Cask failure with its code and status.
struct CaskError : std::runtime_error {
  CaskError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

struct StoredObject {
  std::string bucket;
  std::string key;
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string etag;
  double last_modified = 0;
  std::map<std::string, std::string> metadata;
};

// A body being received: written to a private temporary file, flushed, and only then made
// visible in one step. Dropped unfinished, it leaves nothing behind.
class IncomingBody {
 public:
  explicit IncomingBody(const std::filesystem::path& tmp_dir);
  ~IncomingBody();
  IncomingBody(const IncomingBody&) = delete;
  IncomingBody& operator=(const IncomingBody&) = delete;
  bool write(const char* data, std::size_t length);
  // Flushes to disk; returns the content's etag.
  std::string finish();
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  void release() { released_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* hasher_ = nullptr;
  bool released_ = false;
};

// Objects, buckets and multipart uploads. Object bodies are files with generated names under
// "objects/" (a key never becomes a path); what key maps to which file lives in SQLite. Every
// change of that mapping happens under one mutex together with its checks, so a conditional
// write is atomic with its existence check and readers see the old object or the new one.
class ObjectStore {
 public:
  ObjectStore(std::filesystem::path data_dir, Database& db);

  void create_bucket(const std::string& bucket);
  bool bucket_exists(const std::string& bucket);

  std::filesystem::path tmp_dir() const { return data_dir_ / "tmp"; }

  // Makes `body` the object at bucket/key. With `if_none_match`, fails with 412 when it exists.
  std::string commit(const std::string& bucket, const std::string& key, IncomingBody& body,
                     bool if_none_match, const std::map<std::string, std::string>& metadata);
  std::string copy(const std::string& source_bucket, const std::string& source_key,
                   const std::string& bucket, const std::string& key);
  // The object, with an open descriptor to stream from (the caller closes it).
  std::pair<StoredObject, int> open(const std::string& bucket, const std::string& key);
  std::optional<StoredObject> head(const std::string& bucket, const std::string& key);
  // Keys under `prefix` after `start_after`, in order; at most `max_keys` (+1 to see truncation).
  std::vector<StoredObject> list(const std::string& bucket, const std::string& prefix,
                                 const std::string& start_after, int max_keys);

  std::string create_upload(const std::string& bucket, const std::string& key);
  std::string put_part(const std::string& upload_id, const std::string& bucket,
                       const std::string& key, int part_number, IncomingBody& body);
  std::string copy_part(const std::string& upload_id, const std::string& bucket,
                        const std::string& key, int part_number, const std::string& source_bucket,
                        const std::string& source_key, std::uint64_t first, std::uint64_t last);
  std::string complete_upload(const std::string& upload_id, const std::string& bucket,
                              const std::string& key,
                              const std::vector<std::pair<int, std::string>>& parts,
                              bool if_none_match);
  void abort_upload(const std::string& upload_id, const std::string& bucket,
                    const std::string& key);

 private:
  void check_bucket(const std::string& bucket);
  void check_upload(const std::string& upload_id, const std::string& bucket,
                    const std::string& key);
  std::string install(const std::string& bucket, const std::string& key, IncomingBody& body,
                      bool if_none_match, const std::map<std::string, std::string>& metadata);

  std::filesystem::path data_dir_;
  Database& db_;
  std::mutex mutex_;
};

}  // namespace nimbra_local
