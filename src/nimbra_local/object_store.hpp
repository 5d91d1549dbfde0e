#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nimbra_local/blob_backend.hpp"
#include "nimbra_local/database.hpp"

namespace nimbra_local {

// A Cask failure with its code and status.
struct CaskError : std::runtime_error {
  CaskError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

// When a write is answered: FULL after its own sync of data, directory and index; GROUP after a
// sync shared with the writes that arrived with it; NONE without syncing (benchmarks and tests).
enum class Durability { FULL, GROUP, NONE };
std::optional<Durability> parse_durability(std::string_view name);
std::string_view durability_name(Durability durability);

// The directory the server keeps its state in, inside `dir`: "DIR/nimbra-local", created on
// first start with a marker file. `dir` itself is created (mode 700) only when it is missing; an
// existing `dir` is never emptied or re-permissioned. A "nimbra-local" subdirectory without the
// marker was not made by this server and is refused.
std::filesystem::path open_state_directory(const std::filesystem::path& dir);

// Writes `text` to a new file of mode 600. A file already holding exactly `text` is accepted
// (a restart); any other existing file is refused rather than replaced.
void write_new_private_file(const std::filesystem::path& path, const std::string& text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A body of at most this many bytes is kept in the index itself: no file, no rename, no directory
// change, and its bytes reach the disk with the index transaction that names them.
inline constexpr std::size_t INLINE_LIMIT = 32 << 10;

// One piece of an object's bytes: a blob of the store's blob backend (with the local files, a
// file under the state directory: its id is the relative path).
struct Extent {
  std::string file;
  std::uint64_t size = 0;
};

struct StoredObject {
  std::string bucket;
  std::string key;
  std::vector<Extent> extents;  // none for an object kept in the index
  std::uint64_t size = 0;
  std::string etag;
  double last_modified = 0;
  std::map<std::string, std::string> metadata;
};

// The object index read from outside the store (nimbra-local check): the version of its layout,
// the columns an object's row is read with, in this order, and the object such a row describes
// (throws when the row cannot be read).
int object_index_version();
std::string_view object_index_columns();
StoredObject object_from_index_row(const std::string& bucket, const std::string& key,
                                   const SqlRow& row);

class ObjectStore;

// A body being received. Up to INLINE_LIMIT bytes it stays in memory (and goes into the index);
// beyond, it is written to a private temporary file as it arrives, its writeback started
// while more arrives, and only made visible by the store in one step. Dropped unfinished, it
// leaves nothing behind. A failed write (a full disk) is remembered: the body cannot be committed.
class IncomingBody {
 public:
  explicit IncomingBody(ObjectStore& store);
  ~IncomingBody();
  IncomingBody(const IncomingBody&) = delete;
  IncomingBody& operator=(const IncomingBody&) = delete;
  // False when the bytes could not be stored (the reason is kept for the error).
  bool write(const char* data, std::size_t length);
  // Writes what is buffered and returns the content's etag; throws when any write failed.
  std::string finish();
  std::uint64_t size() const { return size_; }
  // The errno of the write that failed, or 0.
  int error() const { return error_; }
  // After finish(): whether the body has stayed in memory (its bytes in inline_bytes()).
  bool is_inline() const { return fd_ < 0; }
  std::string_view inline_bytes() const { return {buffer_.get(), buffered_}; }

 private:
  friend class ObjectStore;
  bool open_file();
  bool flush_buffer();
  // Moves a body kept in memory into its file; false (error_ set) when it cannot.
  bool spill();

  // While counted, a small body on its way to a commit: a batch's leader waits for it briefly.
  void stop_counting();

  ObjectStore& store_;
  bool counted_ = false;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_started_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  void* hasher_ = nullptr;
  int error_ = 0;
  bool released_ = false;
};

// Reads an object's bytes across its extents (or from its copy of an object kept in the index).
// The extents stay on disk while a reader holds them, even when the object is replaced or
// deleted meanwhile.
class ObjectReader {
 public:
  ObjectReader(ObjectStore& store, std::vector<Extent> extents, std::string inline_bytes = {});
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;
  // Called before an answer's status is sent, with the range it will read: a reader of remote
  // blobs reads the first piece now, so that an unavailable blob store fails the request (throws
  // CaskError 503) rather than cutting its answer short.
  void begin(std::uint64_t first, std::uint64_t length);
  // Up to `length` bytes at `offset` (fewer at an extent's end); 0 at the end; -1 on failure.
  long long read(char* buffer, std::size_t length, std::uint64_t offset);
  // Whether the bytes are in local files (which locate() hands out).
  bool reads_files() const;
  // The open file holding the bytes at `offset` and where they start in it: how many follow in
  // that file (0 at the end or for an object kept in memory; -1 on failure).
  long long locate(std::uint64_t offset, int& fd, std::uint64_t& file_offset);

 private:
  long long read_remote(char* buffer, std::size_t length, std::uint64_t offset);

  ObjectStore& store_;
  std::vector<Extent> extents_;
  std::string inline_bytes_;
  std::vector<std::uint64_t> starts_;
  std::size_t open_index_ = 0;
  int fd_ = -1;
  // Remote blobs: the piece read ahead by begin() and where it starts.
  std::string ahead_;
  std::uint64_t ahead_offset_ = 0;
};

// Objects, buckets and multipart uploads. Object bodies are blobs with generated ids (a key never
// becomes a path): files in the state directory by default, or objects of a remote store (put
// before their change is queued); which key maps to which blobs lives in SQLite. Every change of
// that mapping goes through one committer (group commit): the bodies' data is synced, the files are
// moved into place, the directories synced, and the batch's index changes made in one
// transaction, each change atomic with its own checks, so a conditional write is atomic with its
// existence check and readers see the old object or the new one. A multipart object keeps its
// parts' files as its extents: completion moves no bytes. A small object's bytes live in its index
// row. The committer has an index connection of its own, so requests keep reading the index
// (signatures, buckets, lookups) while a batch's transaction syncs.
class ObjectStore {
 public:
  // `blobs`: where object bytes go (null: files in `state_dir`). The index records where its blobs
  // are; a store opened with other blobs than its index names is refused.
  ObjectStore(std::filesystem::path state_dir, Database& db,
              Durability durability = Durability::GROUP,
              std::unique_ptr<BlobBackend> blobs = nullptr);
  ~ObjectStore();

  Durability durability() const { return durability_; }
  BlobBackend& blobs() { return *blobs_; }
  void create_bucket(const std::string& bucket);
  bool bucket_exists(const std::string& bucket);

  std::filesystem::path tmp_dir() const { return state_dir_ / "tmp"; }

  // Makes `body` the object at bucket/key. With `if_none_match`, fails with 412 when it exists.
  std::string commit(const std::string& bucket, const std::string& key, IncomingBody& body,
                     bool if_none_match, const std::map<std::string, std::string>& metadata);
  std::string copy(const std::string& source_bucket, const std::string& source_key,
                   const std::string& bucket, const std::string& key);
  // The object and a reader of its bytes.
  std::pair<StoredObject, std::unique_ptr<ObjectReader>> open(const std::string& bucket,
                                                              const std::string& key);
  std::optional<StoredObject> head(const std::string& bucket, const std::string& key);
  // Keys under `prefix` after `start_after`, in order; at most `max_keys`.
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

  // Whether a content-addressed key is refused bytes that do not hash to it (400 BadDigest). Off
  // only from the control path: the store then plays one without that check, so that tests can
  // plant wrong bytes for the clients' own checks to find.
  bool checks_digests() const { return check_digests_; }
  void set_check_digests(bool on) { check_digests_ = on; }

  // Test seam: runs once in the committer between the syncs of a batch's files and its index
  // transaction (a test kills the server there).
  void set_before_index_hook(std::function<void()> hook) { before_index_hook_ = std::move(hook); }

 private:
  friend class IncomingBody;
  friend class ObjectReader;

  // One change of the index with the files it brings: `sync_fds` are synced first, then
  // `renames` are made, then `apply` runs inside the batch's transaction (it may throw: its own
  // changes are undone and its renamed files removed). Files named in `release` are removed once
  // the change is committed and no reader holds them.
  struct Change {
    std::vector<int> sync_fds;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
    std::function<void()> apply;
    std::vector<std::string> release;
    // The body this change commits, no longer counted as arriving once queued.
    IncomingBody* body = nullptr;
    std::exception_ptr error;
    // How the committing thread tells the waiting one that its change is done or that it is to
    // commit the next batch. Shared, so that the committer may still wake a thread that has
    // already seen its answer and left (the change itself lives on that thread's stack).
    // An atomic word waited on (a futex): a hand-over costs the waiter one wait and the committer
    // one wake (a condition variable's mutex adds a third system call on most hand-overs).
    struct Signal {
      std::atomic<int> state{0};
      void set(int to);
      // Waits while the state is `from` and returns the state that ended the wait.
      int wait_while(int from);
    };
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  };
  // Blocks until `change` is committed as durably as the mode promises; rethrows its error.
  void submit(Change& change);
  void commit_batch(std::vector<Change*>& batch);

  bool bucket_exists(Database& db, const std::string& bucket);
  void check_bucket(const std::string& bucket);
  void check_key(const std::string& key);
  // On `db`: the reading connection, or the committer's inside a change.
  void check_upload(Database& db, const std::string& upload_id, const std::string& bucket,
                    const std::string& key);
  // Index rows: the object at bucket/key, or none.
  std::optional<StoredObject> lookup(Database& db, const std::string& bucket,
                                     const std::string& key);
  // Runs inside a change: `inline_bytes` are the object's bytes when it has no extents.
  void record_object(const StoredObject& object, Change& change, bool if_none_match,
                     const std::string_view* inline_bytes);
  // Commits a finished body as `object` (kept in the index, or stored as a blob).
  void commit_body(IncomingBody& body, StoredObject& object, bool if_none_match);
  // Stores a finished body's file as blob `id` into `change`: the local files are synced and
  // moved by the committer, a remote blob is stored now.
  void put_blob(IncomingBody& body, const std::string& id, Change& change);
  // submit() for a change that brings blob `id`: a remote blob is deleted when the change fails.
  void submit_with_blob(Change& change, const std::string& id);
  // The quoted XXH128 of the bytes `parts` of an upload assemble (400 InvalidPart when one is
  // not stored with its ETag), read a piece at a time.
  std::string hash_parts(const std::string& upload_id,
                         const std::vector<std::pair<int, std::string>>& parts);
  std::string store_part(const std::string& upload_id, const std::string& bucket,
                         const std::string& key, int part_number, IncomingBody& body);
  void pin(const std::vector<Extent>& extents);
  void unpin(const std::vector<Extent>& extents);
  // Removes files no longer referenced (later, when a reader holds them).
  void release_files(const std::vector<std::string>& files);
  void remove_file(const std::string& file);
  void sweep();
  void migrate();

  std::filesystem::path state_dir_;
  std::unique_ptr<BlobBackend> blobs_;
  Database& db_;
  Durability durability_;
  // The committer's own connection to the same index.
  std::unique_ptr<Database> writer_;

  // Buckets known to exist (a bucket is never removed).
  std::mutex buckets_mutex_;
  std::unordered_set<std::string> buckets_;

  std::mutex queue_mutex_;
  std::deque<Change*> queue_;
  bool committing_ = false;
  // Small bodies being received whose commit is yet to be queued, and the wake-up of a leader
  // waiting for them (under queue_mutex_).
  int arriving_ = 0;
  std::condition_variable arrived_;

  std::mutex pins_mutex_;
  std::unordered_map<std::string, int> pins_;
  std::unordered_set<std::string> doomed_;
  std::function<void()> before_index_hook_;
  std::atomic<bool> check_digests_{true};
};

}  // namespace nimbra_local
