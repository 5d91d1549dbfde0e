#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"

namespace veldra::job_attachments {

// What went wrong with an object-store call, as far as the engines need to tell. A call stopped
// by its caller (a progress answer of false, a cancelled token) raises veldra::Cancelled instead.
enum class ObjectStoreErrorKind {
  NOT_FOUND,            // no such object, bucket or multipart upload
  PRECONDITION_FAILED,  // a conditional write found the key taken
  EXPIRED_TOKEN,        // the credentials expired: renew them and try once more
  ACCESS_DENIED,        // the credentials do not reach this key or action
  TRANSIENT,            // the network, throttling or the service failed after the retries
  LOCAL_IO,             // a local file failed (a full disk); see error_number()
  PERMANENT,            // anything else: the same call will fail again
};
std::string_view kind_name(ObjectStoreErrorKind kind);

// The code of a TRANSIENT failure that got no answer at all: the endpoint could not be reached
// (connection refused or reset, a time-out) after the retries. Runs stop at the first one.
inline constexpr std::string_view UNREACHABLE_CODE = "Unreachable";

class ObjectStoreError : public std::runtime_error {
 public:
  // `what` keeps the service's or system's text (callers look into it for guidance).
  ObjectStoreError(ObjectStoreErrorKind kind, const std::string& what, std::string code = "",
                   int status = 0, int error_number = 0);
  ObjectStoreErrorKind kind() const { return kind_; }
  const std::string& code() const { return code_; }   // the service's error code, if any
  int status() const { return status_; }              // the HTTP status, 0 without an answer
  int error_number() const { return error_number_; }  // errno of a LOCAL_IO failure

 private:
  ObjectStoreErrorKind kind_;
  std::string code_;
  int status_;
  int error_number_;
};

// Part of a local file, read as a request body (a retry reads it again).
struct FileSlice {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The file already open (read by offset; the caller keeps it open): `path` only names it.
  int fd = -1;
};

struct TransferOptions {
  // Byte counts as they move; answering false cancels the transfer.
  std::function<bool(std::uint64_t bytes)> progress;
  // The operation's token, read per piece while the transfer runs (waiting for an answer
  // included): once it is cancelled the transfer stops with veldra::Cancelled.
  const CancelToken* cancel = nullptr;
};

struct PutOptions {
  bool if_none_match = false;  // fail with PRECONDITION_FAILED when the key exists
  std::map<std::string, std::string> metadata;
  TransferOptions transfer;
};

struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
  std::map<std::string, std::string> metadata;  // user metadata (head only), lower-case names
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  std::optional<std::string> next_token;  // set when more keys follow
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

// Inclusive byte positions, as in "bytes=first-last".
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Receives an object's bytes in order. `restart` runs before the first piece of every attempt (a
// retried request starts over); `write` answering false cancels the read.
struct ByteSink {
  std::function<void()> restart;
  std::function<bool(const char* data, std::size_t size)> write;
};

// One object of a batch write: put_file's arguments.
struct PutFileItem {
  std::string key;
  FileSlice source;
  PutOptions options;
};

// One object of a batch read: get_to_sink's arguments.
struct GetItem {
  std::string key;
  ByteSink sink;
  std::optional<ByteRange> range;
  TransferOptions options;
};

// How one item of a batch ended: the new object's ETag for a write, or `error`, what the single
// call would have raised for it (an ObjectStoreError, veldra::Cancelled).
struct BatchResult {
  std::string etag;
  std::exception_ptr error;
};

// True when `error` holds an ObjectStoreError of kind EXPIRED_TOKEN (an item of a batch whose
// credentials need renewing).
bool is_expired_token(const std::exception_ptr& error);

// The narrow interface the upload and download engines use for one bucket. Every failure is an
// ObjectStoreError with its kind. Retries, credential renewal and caching are wrappers around
// an implementation, not options of it. Implementations may be called from several threads.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Returns the new object's ETag.
  virtual std::string put(const std::string& key, std::string_view data,
                          const PutOptions& options = {}) = 0;
  // The body streams from the file; it is never held in memory whole.
  virtual std::string put_file(const std::string& key, const FileSlice& source,
                               const PutOptions& options = {}) = 0;

  // A multipart upload runs create, parts (numbered from 1), then complete; a caller that gives
  // up aborts it.
  virtual std::string create_multipart(const std::string& key) = 0;
  virtual std::string upload_part(const std::string& key, const std::string& upload_id,
                                  int part_number, const FileSlice& source,
                                  const TransferOptions& options = {}) = 0;
  virtual std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                         const std::vector<CompletedPart>& parts,
                                         bool if_none_match = false) = 0;
  virtual void abort_multipart(const std::string& key, const std::string& upload_id) = 0;

  // Keys beginning with `prefix`, in key order, at most `max_keys` per page.
  virtual ListPage list(const std::string& prefix, int max_keys = 1000,
                        const std::optional<std::string>& next_token = std::nullopt) = 0;
  virtual ObjectInfo head(const std::string& key) = 0;

  // The object (or a range of it) in memory: for small objects only.
  virtual std::string get(const std::string& key,
                          const std::optional<ByteRange>& range = std::nullopt) = 0;
  // The object (or a range of it) streamed to `sink`, never held whole; `options.cancel` stops
  // it (veldra::Cancelled). The default reads pieces of 8 MiB through get(), for stores that offer
  // nothing better.
  virtual void get_to_sink(const std::string& key, const ByteSink& sink,
                           const std::optional<ByteRange>& range = std::nullopt,
                           const TransferOptions& options = {});

  // Many objects at once, for stores that can keep several requests in flight from one thread.
  // Each item ends as put_file (get_to_sink) would end it alone, its progress, cancel token and
  // sink its own; the results follow the items' order, and one item failing never fails or loses
  // the others. Only a failure of the whole call (no memory) raises. The defaults make the single
  // calls one after another.
  virtual std::vector<BatchResult> put_files(const std::vector<PutFileItem>& items);
  virtual std::vector<BatchResult> get_to_sinks(const std::vector<GetItem>& items);

  // A URL that reads the object without credentials for `expires_in`.
  virtual std::string presign_get(const std::string& key, std::chrono::seconds expires_in) = 0;

  // Server-side copies into this bucket, for content that already sits in the store: the
  // credentials must reach both the source and this key. A whole object of at most
  // 5368709120 bytes, or a range of the source as one part of a multipart upload. Return the
  // ETag. The defaults refuse (PERMANENT): for stores that cannot copy.
  virtual std::string copy_object(const std::string& source_bucket, const std::string& source_key,
                                  const std::string& key);
  virtual std::string upload_part_copy(const std::string& key, const std::string& upload_id,
                                       int part_number, const std::string& source_bucket,
                                       const std::string& source_key, const ByteRange& range);
  // A part whose body is in memory (content that streams from elsewhere, one part at a time);
  // taken by value so that a caller can hand its buffer over instead of copying it. The default
  // refuses (PERMANENT).
  virtual std::string upload_part_data(const std::string& key, const std::string& upload_id,
                                       int part_number, std::string data,
                                       const TransferOptions& options = {});
};

// Renews credentials under any ObjectStore: a call that fails with EXPIRED_TOKEN gets a store
// built afresh by `make` (new session, new client) and is made once more on it. Threads that
// meet the expiry together renew once: one calls `make` (outside the lock: it asks a service for
// credentials), the others wait for its store.
class CredentialRefreshingStore : public ObjectStore {
 public:
  using Factory = std::function<std::shared_ptr<ObjectStore>()>;
  explicit CredentialRefreshingStore(Factory make);

  std::string put(const std::string& key, std::string_view data,
                  const PutOptions& options = {}) override;
  std::string put_file(const std::string& key, const FileSlice& source,
                       const PutOptions& options = {}) override;
  std::string create_multipart(const std::string& key) override;
  std::string upload_part(const std::string& key, const std::string& upload_id, int part_number,
                          const FileSlice& source, const TransferOptions& options = {}) override;
  std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                 const std::vector<CompletedPart>& parts,
                                 bool if_none_match = false) override;
  void abort_multipart(const std::string& key, const std::string& upload_id) override;
  ListPage list(const std::string& prefix, int max_keys = 1000,
                const std::optional<std::string>& next_token = std::nullopt) override;
  ObjectInfo head(const std::string& key) override;
  std::string get(const std::string& key,
                  const std::optional<ByteRange>& range = std::nullopt) override;
  // Renews only when nothing reached the sink yet.
  void get_to_sink(const std::string& key, const ByteSink& sink,
                   const std::optional<ByteRange>& range = std::nullopt,
                   const TransferOptions& options = {}) override;
  // The items that met an expired token (reads: with nothing delivered yet) go again together on
  // the renewed store.
  std::vector<BatchResult> put_files(const std::vector<PutFileItem>& items) override;
  std::vector<BatchResult> get_to_sinks(const std::vector<GetItem>& items) override;
  std::string presign_get(const std::string& key, std::chrono::seconds expires_in) override;

  // How many times the store was built afresh.
  int renewals() const;

 private:
  // `operation` names the call in the renewal's log lines.
  template <typename Call>
  auto with_renewal(const char* operation, Call&& call);
  // A batch's answer from `stale`: the items whose result is an expired-credentials error (and
  // that `resendable` lets go again) are sent once more, together, through renewed credentials
  // (`call(store, items)`), and their new results take the old ones' places.
  template <typename Item, typename Resendable, typename Call>
  std::vector<BatchResult> resend_expired(const char* operation,
                                          const std::shared_ptr<ObjectStore>& stale,
                                          const std::vector<Item>& items,
                                          std::vector<BatchResult> results, Resendable&& resendable,
                                          Call&& call);
  std::shared_ptr<ObjectStore> current() const;
  std::shared_ptr<ObjectStore> renew(const std::shared_ptr<ObjectStore>& stale);

  Factory make_;
  mutable std::mutex mutex_;
  std::condition_variable renewed_;
  bool renewing_ = false;  // a thread is making the next store
  std::shared_ptr<ObjectStore> store_;
  int renewals_ = 0;
};

}  // namespace veldra::job_attachments
