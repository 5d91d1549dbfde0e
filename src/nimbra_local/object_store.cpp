#include "nimbra_local/object_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/json_text.hpp"
#include "common/random.hpp"
#include "nimbra_local/cask_params.hpp"
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t WRITE_PIECE = 1 << 20;
// What a reader of remote blobs reads before its answer begins.
constexpr std::size_t READ_AHEAD = 1 << 20;
// An incoming body's buffer: twice INLINE_LIMIT, from the heap (no mapping of its own).
constexpr std::size_t BODY_BUFFER = 2 * INLINE_LIMIT;
// Writeback of a body is started every this many bytes, so the final sync finds little to do.
constexpr std::uint64_t WRITEBACK_WINDOW = 8 << 20;
// How long a group commit's leader waits for small bodies still being received.
constexpr std::chrono::microseconds GATHER_WAIT{1000};
constexpr const char* STATE_MARKER = ".nimbra-local";
constexpr int OBJECTS_SCHEMA = 3;

std::string random_name() { return ::veldra::random_hex(16); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string digest_hex(XXH128_hash_t hash) {
  return fmt::format("{:016x}{:016x}", hash.high64, hash.low64);
}

bool sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The failure of storing bytes: a full disk or a file-size limit is the client's to see as such.
CaskError storage_error(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG)
    return CaskError(507, "InsufficientStorage",
                     fmt::format("The object could not be stored: {}", std::strerror(error)));
  return CaskError(500, "InternalError",
                   fmt::format("The object could not be stored: {}", std::strerror(error)));
}

// Writes all of `data` at `offset`; false with errno set on failure (a short write is retried
// until the system refuses).
bool write_all(int fd, const char* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string extents_json(const std::vector<Extent>& extents) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& extent : extents) list.push_back({extent.file, extent.size});
  return list.dump();
}

StoredObject row_to_object(const std::string& bucket, const std::string& key, const SqlRow& row) {
  // file, size, etag, last_modified, metadata, extents, whether the bytes are in the row
  StoredObject object;
  object.bucket = bucket;
  object.key = key;
  object.size = static_cast<std::uint64_t>(Database::integer(row[1]));
  object.etag = Database::text(row[2]);
  object.last_modified = Database::real(row[3]);
  const std::string metadata_text = Database::text(row[4]);
  if (!metadata_text.empty()) {
    const auto metadata = ::veldra::parse_json_bounded(metadata_text);
    for (const auto& [name, value] : metadata.items())
      object.metadata[name] = value.get<std::string>();
  }
  if (Database::integer(row[6]) == 1) {
    // Kept in the index: no extents.
  } else if (std::holds_alternative<std::nullptr_t>(row[5])) {
    object.extents.push_back({"objects/" + Database::text(row[0]), object.size});
  } else {
    for (const auto& extent : ::veldra::parse_json_bounded(Database::text(row[5])))
      object.extents.push_back({extent[0].get<std::string>(), extent[1].get<std::uint64_t>()});
  }
  return object;
}

// 400 BadDigest unless `etag` (a quoted XXH128, as IncomingBody::finish() makes it) is the hash
// a content-addressed `key` names: such a key holds exactly the bytes that hash to it.
void refuse_bad_digest(const std::string& key, const std::string& etag) {
  const std::string_view hash = content_hash_of_key(key);
  if (hash.empty() || etag == "\"" + std::string(hash) + "\"") return;
  throw CaskError(400, "BadDigest",
                  fmt::format("The content hashes to {}, not to the hash its key names",
                              etag.size() > 2 ? etag.substr(1, etag.size() - 2) : etag));
}

constexpr const char* OBJECT_COLUMNS =
    "file, size, etag, last_modified, metadata, extents, data IS NOT NULL";

}  // namespace

std::optional<Durability> parse_durability(std::string_view name) {
  if (name == "full") return Durability::FULL;
  if (name == "group") return Durability::GROUP;
  if (name == "none") return Durability::NONE;
  return std::nullopt;
}

std::string_view durability_name(Durability durability) {
  switch (durability) {
    case Durability::FULL:
      return "full";
    case Durability::GROUP:
      return "group";
    case Durability::NONE:
      return "none";
  }
  return "group";
}

bool is_valid_utf8(std::string_view text) {
  try {
    for (std::size_t i = 0; i < text.size();) ::veldra::next_code_point(text, i);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

fs::path open_state_directory(const fs::path& dir) {
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  } else if (!fs::is_directory(dir)) {
    throw std::runtime_error(fmt::format("{} is not a directory", dir.string()));
  }
  const fs::path state = dir / "nimbra-local";
  if (!fs::exists(state)) {
    if (::mkdir(state.c_str(), 0700) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot create " + state.string());
    write_new_private_file(state / STATE_MARKER, "nimbra-local state directory\n");
    // A data directory of the first layout kept the index in DIR itself: it moves in, and the
    // object files it names follow when the store opens (nothing else in DIR is touched).
    for (const char* name : {"nimbra.db", "nimbra.db-wal", "nimbra.db-shm"})
      if (fs::exists(dir / name) && ::rename((dir / name).c_str(), (state / name).c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot move " + (dir / name).string());
    sync_directory(state);
    sync_directory(dir);
  } else if (!fs::is_regular_file(state / STATE_MARKER)) {
    throw std::runtime_error(fmt::format(
        "{} was not created by nimbra-local; refusing to use it (choose another --data-dir)",
        state.string()));
  }
  return state;
}

void write_new_private_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    std::string existing;
    int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(in, buffer, sizeof buffer)) > 0)
        existing.append(buffer, static_cast<std::size_t>(n));
      ::close(in);
    }
    if (existing == text) return;
    throw std::runtime_error(fmt::format(
        "{} already exists and was not written by nimbra-local; move it away or choose another "
        "--data-dir",
        path.string()));
  }
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
  bool written = write_all(fd, text.data(), text.size(), 0) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
  }
}

// ---- IncomingBody

IncomingBody::IncomingBody(ObjectStore& store) : store_(store) {
  auto* state = XXH3_createState();
  XXH3_128bits_reset(state);
  hasher_ = state;
  std::lock_guard lock(store_.queue_mutex_);
  ++store_.arriving_;
  counted_ = true;
}

void IncomingBody::stop_counting() {
  // Only the body's own thread changes the flag (submit runs on it too).
  if (!counted_) return;
  bool last = false;
  {
    std::lock_guard lock(store_.queue_mutex_);
    counted_ = false;
    last = --store_.arriving_ == 0;
  }
  // A gathering leader waits for the last of them only: waking it for each would cost a switch.
  if (last) store_.arrived_.notify_all();
}

IncomingBody::~IncomingBody() {
  stop_counting();
  if (fd_ >= 0) {
    ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }
  XXH3_freeState(static_cast<XXH3_state_t*>(hasher_));
}

bool IncomingBody::write(const char* data, std::size_t length) {
  if (error_) return false;
  XXH3_128bits_update(static_cast<XXH3_state_t*>(hasher_), data, length);
  size_ += length;
  // Small pieces gather in one buffer of BODY_BUFFER (any body kept in memory fits) and reach the
  // file a buffer at a time; a piece of a buffer or more goes to the file straight from the
  // caller's memory. The buffer never grows: no body is copied from buffer to buffer.
  while (length > 0) {
    if (buffered_ == 0 && length >= BODY_BUFFER) {
      if (!open_file()) return false;
      if (!write_all(fd_, data, length, written_)) {
        error_ = errno;
        return false;
      }
      written_ += length;
      break;
    }
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(BODY_BUFFER);
    const std::size_t take = std::min(length, BODY_BUFFER - buffered_);
    std::memcpy(buffer_.get() + buffered_, data, take);
    buffered_ += take;
    data += take;
    length -= take;
    if (buffered_ == BODY_BUFFER && !flush_buffer()) return false;
  }
  // (A body bound for a remote blob store is only read back: no writeback.)
  if (store_.durability() != Durability::NONE && store_.blobs_->directory() &&
      written_ - writeback_started_ >= WRITEBACK_WINDOW) {
    // Starts writeback of what is written so far without waiting for it.
    ::sync_file_range(fd_, static_cast<off_t>(writeback_started_),
                      static_cast<off_t>(written_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
    writeback_started_ = written_;
  }
  return true;
}

bool IncomingBody::open_file() {
  if (fd_ >= 0) return true;
  // A body that needs a file takes its time: no batch waits for it.
  stop_counting();
  path_ = store_.tmp_dir() / ("incoming-" + random_name());
  // Read back when the body goes to a remote blob store.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

bool IncomingBody::flush_buffer() {
  if (buffered_ == 0) return true;
  if (!open_file()) return false;
  if (!write_all(fd_, buffer_.get(), buffered_, written_)) {
    error_ = errno;
    return false;
  }
  written_ += buffered_;
  buffered_ = 0;
  return true;
}

bool IncomingBody::spill() { return !error_ && open_file() && flush_buffer(); }

std::string IncomingBody::finish() {
  // A small body stays in memory; a larger one has its last piece written.
  if (!error_ && (fd_ >= 0 || size_ > INLINE_LIMIT)) flush_buffer();
  if (error_) throw storage_error(error_);
  return "\"" + digest_hex(XXH3_128bits_digest(static_cast<XXH3_state_t*>(hasher_))) + "\"";
}

// ---- ObjectReader

ObjectReader::ObjectReader(ObjectStore& store, std::vector<Extent> extents,
                           std::string inline_bytes)
    : store_(store), extents_(std::move(extents)), inline_bytes_(std::move(inline_bytes)) {
  std::uint64_t start = 0;
  for (const auto& extent : extents_) {
    starts_.push_back(start);
    start += extent.size;
  }
}

ObjectReader::~ObjectReader() {
  if (fd_ >= 0) ::close(fd_);
  store_.unpin(extents_);
}

bool ObjectReader::reads_files() const {
  return !extents_.empty() && store_.blobs_->directory() != nullptr;
}

void ObjectReader::begin(std::uint64_t first, std::uint64_t length) {
  if (extents_.empty() || reads_files() || length == 0) return;
  ahead_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_AHEAD)));
  ahead_offset_ = first;
  std::uint64_t got = 0;
  while (got < ahead_.size()) {
    auto after = std::upper_bound(starts_.begin(), starts_.end(), first + got);
    std::size_t index = static_cast<std::size_t>(after - starts_.begin()) - 1;
    while (index < extents_.size() && first + got >= starts_[index] + extents_[index].size) ++index;
    if (index >= extents_.size()) break;
    const std::uint64_t within = first + got - starts_[index];
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(ahead_.size() - got, extents_[index].size - within));
    std::size_t n = 0;
    try {
      n = store_.blobs_->get(extents_[index].file, within, ahead_.data() + got, want);
    } catch (const BlobMissing&) {
      n = 0;
    }
    if (n == 0)
      throw CaskError(500, "InternalError",
                      "The stored object is damaged (one of its blobs is missing or short)");
    got += n;
  }
  ahead_.resize(static_cast<std::size_t>(got));
}

long long ObjectReader::read(char* buffer, std::size_t length, std::uint64_t offset) {
  if (extents_.empty()) {
    if (offset >= inline_bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(length, inline_bytes_.size() - offset);
    std::memcpy(buffer, inline_bytes_.data() + offset, n);
    return static_cast<long long>(n);
  }
  if (!reads_files()) return read_remote(buffer, length, offset);
  int fd = -1;
  std::uint64_t within = 0;
  const long long available = locate(offset, fd, within);
  if (available <= 0) return available;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(length, static_cast<std::uint64_t>(available)));
  ssize_t n;
  do {
    n = ::pread(fd, buffer, want, static_cast<off_t>(within));
  } while (n < 0 && errno == EINTR);
  // A file shorter than its record is damage, not an end.
  if (n <= 0) return -1;
  return n;
}

long long ObjectReader::read_remote(char* buffer, std::size_t length, std::uint64_t offset) {
  if (offset >= ahead_offset_ && offset < ahead_offset_ + ahead_.size()) {
    const std::size_t from = static_cast<std::size_t>(offset - ahead_offset_);
    const std::size_t n = std::min(length, ahead_.size() - from);
    std::memcpy(buffer, ahead_.data() + from, n);
    // Read once: the piece read ahead is dropped when its end is handed out.
    if (from + n == ahead_.size()) std::string().swap(ahead_);
    return static_cast<long long>(n);
  }
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  if (after == starts_.begin()) return 0;
  std::size_t index = static_cast<std::size_t>(after - starts_.begin()) - 1;
  while (index < extents_.size() && offset >= starts_[index] + extents_[index].size) ++index;
  if (index >= extents_.size()) return 0;
  const std::uint64_t within = offset - starts_[index];
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, extents_[index].size - within));
  try {
    const std::size_t n = store_.blobs_->get(extents_[index].file, within, buffer, want);
    // A blob shorter than its record is damage, not an end.
    return n == 0 ? -1 : static_cast<long long>(n);
  } catch (const std::exception&) {
    return -1;
  }
}

long long ObjectReader::locate(std::uint64_t offset, int& fd, std::uint64_t& file_offset) {
  if (!reads_files()) return 0;
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  if (after == starts_.begin()) return 0;
  std::size_t index = static_cast<std::size_t>(after - starts_.begin()) - 1;
  // Skip empty extents and stop at the end.
  while (index < extents_.size() && offset >= starts_[index] + extents_[index].size) ++index;
  if (index >= extents_.size()) return 0;
  if (fd_ < 0 || open_index_ != index) {
    if (fd_ >= 0) ::close(fd_);
    fd_ =
        ::open((*store_.blobs_->directory() / extents_[index].file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return -1;
    open_index_ = index;
  }
  fd = fd_;
  file_offset = offset - starts_[index];
  return static_cast<long long>(extents_[index].size - file_offset);
}

// ---- ObjectStore

ObjectStore::ObjectStore(fs::path state_dir, Database& db, Durability durability,
                         std::unique_ptr<BlobBackend> blobs)
    : state_dir_(std::move(state_dir)),
      blobs_(blobs ? std::move(blobs) : std::make_unique<LocalBlobs>(state_dir_)),
      db_(db),
      durability_(durability) {
  for (const char* dir : {"objects", "tmp", "parts"}) fs::create_directories(state_dir_ / dir);
  migrate();
  sweep();
  writer_ = db_.connect_again();
}

ObjectStore::~ObjectStore() = default;

void ObjectStore::migrate() {
  db_.transaction([&] {
    db_.exec(
        "CREATE TABLE IF NOT EXISTS buckets(name TEXT PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS objects(bucket TEXT, key TEXT, file TEXT, size INTEGER,"
        " etag TEXT, last_modified REAL, metadata TEXT, PRIMARY KEY(bucket, key));"
        "CREATE TABLE IF NOT EXISTS uploads(upload_id TEXT PRIMARY KEY, bucket TEXT, key TEXT,"
        " created REAL);"
        "CREATE TABLE IF NOT EXISTS parts(upload_id TEXT, part_number INTEGER, file TEXT,"
        " size INTEGER, etag TEXT, PRIMARY KEY(upload_id, part_number));");
    const int version = db_.schema_version("objects");
    if (version > OBJECTS_SCHEMA)
      throw std::runtime_error(fmt::format(
          "The object index is of a newer version ({}) than this server knows", version));
    // Version 2: an object may be kept as a list of extents (a completed multipart upload).
    if (version < 2 && !column_exists(db_, "objects", "extents"))
      db_.exec("ALTER TABLE objects ADD COLUMN extents TEXT");
    // Version 3: a small object's bytes in its row.
    if (version < 3 && !column_exists(db_, "objects", "data"))
      db_.exec("ALTER TABLE objects ADD COLUMN data BLOB");
    db_.set_schema_version("objects", OBJECTS_SCHEMA);
    // Where the blobs are: an index is only ever opened with the blobs it names. An index from
    // before this record had its blobs in files (when it has any).
    db_.exec("CREATE TABLE IF NOT EXISTS blob_store(location TEXT NOT NULL)");
    const std::string here = blobs_->location();
    auto recorded = db_.query("SELECT location FROM blob_store");
    std::string location = recorded.empty() ? std::string() : Database::text(recorded[0][0]);
    if (location.empty()) {
      const bool has_blobs =
          !db_.query("SELECT 1 FROM objects WHERE data IS NULL LIMIT 1").empty() ||
          !db_.query("SELECT 1 FROM parts LIMIT 1").empty();
      location = has_blobs ? "files" : here;
      db_.query("INSERT INTO blob_store(location) VALUES(?)", {location});
    }
    if (location != here)
      throw std::runtime_error(fmt::format(
          "The object index names blobs in {}, not in {}: start the server with the blobs it "
          "was made with",
          location, here));
  });
}

// Removes what a stopped server left behind in its own directories: bodies being received, and
// files no index row refers to (moved into place but never committed, or replaced while read).
void ObjectStore::sweep() {
  // Shared records: other servers' bodies being received and their files not yet committed are
  // in these directories too, and look the same as a stopped server's leftovers.
  if (db_.shared()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir_ / "tmp"))
    fs::remove_all(entry.path(), ec);
  // FIXME: remote blobs no row names (put, then the server stopped before its commit) stay in
  // the bucket; several servers share it, so none may sweep it by itself.
  if (!blobs_->directory()) return;
  std::set<std::string> referenced;
  for (const auto& row : db_.query(std::string("SELECT ") + OBJECT_COLUMNS + " FROM objects"))
    for (const auto& extent : row_to_object("", "", row).extents) referenced.insert(extent.file);
  for (const auto& row : db_.query("SELECT upload_id, file FROM parts"))
    referenced.insert("parts/" + Database::text(row[0]) + "/" + Database::text(row[1]));
  // Files of a first-layout data directory still beside the state directory move in.
  const fs::path legacy = state_dir_.parent_path();
  for (const auto& file : referenced) {
    if (fs::exists(state_dir_ / file, ec) || !fs::is_regular_file(legacy / file, ec)) continue;
    fs::create_directories((state_dir_ / file).parent_path(), ec);
    if (::rename((legacy / file).c_str(), (state_dir_ / file).c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot move " + file);
  }
  std::set<std::string> uploads;
  for (const auto& row : db_.query("SELECT upload_id FROM uploads"))
    uploads.insert(Database::text(row[0]));
  for (const auto& entry : fs::directory_iterator(state_dir_ / "objects"))
    if (!referenced.contains("objects/" + entry.path().filename().string()))
      fs::remove(entry.path(), ec);
  for (const auto& dir : fs::directory_iterator(state_dir_ / "parts")) {
    const std::string upload = dir.path().filename().string();
    for (const auto& entry : fs::directory_iterator(dir.path(), ec))
      if (!referenced.contains("parts/" + upload + "/" + entry.path().filename().string()))
        fs::remove(entry.path(), ec);
    if (!uploads.contains(upload)) ::rmdir(dir.path().c_str());
  }
}

void ObjectStore::create_bucket(const std::string& bucket) {
  db_.query("INSERT INTO buckets(name) VALUES(?) ON CONFLICT DO NOTHING", {bucket});
  std::lock_guard lock(buckets_mutex_);
  buckets_.insert(bucket);
}

bool ObjectStore::bucket_exists(const std::string& bucket) { return bucket_exists(db_, bucket); }

bool ObjectStore::bucket_exists(Database& db, const std::string& bucket) {
  {
    std::lock_guard lock(buckets_mutex_);
    if (buckets_.contains(bucket)) return true;
  }
  if (db.query("SELECT 1 FROM buckets WHERE name=?", {bucket}).empty()) return false;
  std::lock_guard lock(buckets_mutex_);
  buckets_.insert(bucket);
  return true;
}

void ObjectStore::check_bucket(const std::string& bucket) {
  if (!bucket_exists(bucket))
    throw CaskError(404, "NoSuchBucket", "The specified bucket does not exist");
}

void ObjectStore::check_key(const std::string& key) {
  if (key.empty() || !is_valid_utf8(key))
    throw CaskError(400, "InvalidArgument", "Object keys are non-empty UTF-8 text");
  if (!check_digests_) return;  // a store that takes any bytes under any name (tests)
  if (auto problem = content_name_problem(key)) throw CaskError(400, "InvalidDigest", *problem);
}

void ObjectStore::check_upload(Database& db, const std::string& upload_id,
                               const std::string& bucket, const std::string& key) {
  if (db.query("SELECT 1 FROM uploads WHERE upload_id=? AND bucket=? AND key=?",
               {upload_id, bucket, key})
          .empty())
    throw CaskError(404, "NoSuchUpload", "The specified upload does not exist.");
}

std::optional<StoredObject> ObjectStore::lookup(Database& db, const std::string& bucket,
                                                const std::string& key) {
  auto rows =
      db.query(std::string("SELECT ") + OBJECT_COLUMNS + " FROM objects WHERE bucket=? AND key=?",
               {bucket, key});
  if (rows.empty()) return std::nullopt;
  return row_to_object(bucket, key, rows[0]);
}

// Runs inside a change's `apply`: the check, the row and the release of the replaced files.
void ObjectStore::record_object(const StoredObject& object, Change& change, bool if_none_match,
                                const std::string_view* inline_bytes) {
  // Only the committer's connection here: the reading one may be waiting for this transaction.
  if (!bucket_exists(*writer_, object.bucket))
    throw CaskError(404, "NoSuchBucket", "The specified bucket does not exist");
  auto existing = lookup(*writer_, object.bucket, object.key);
  if (if_none_match && existing)
    throw CaskError(412, "PreconditionFailed",
                    "At least one of the pre-conditions you specified did not hold");
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [name, value] : object.metadata) metadata[name] = value;
  const bool single = object.extents.size() == 1 && object.extents[0].file.starts_with("objects/");
  writer_->query(
      "INSERT INTO objects(bucket, key, file, size, etag, last_modified, metadata, extents, data)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(bucket, key) DO UPDATE SET"
      " file=excluded.file, size=excluded.size, etag=excluded.etag,"
      " last_modified=excluded.last_modified, metadata=excluded.metadata,"
      " extents=excluded.extents, data=excluded.data",
      {object.bucket, object.key, single ? object.extents[0].file.substr(8) : std::string(),
       static_cast<long long>(object.size), object.etag, object.last_modified, metadata.dump(),
       single || inline_bytes ? SqlValue(nullptr) : SqlValue(extents_json(object.extents)),
       inline_bytes ? SqlValue(SqlBlob{*inline_bytes}) : SqlValue(nullptr)});
  if (existing)
    for (const auto& extent : existing->extents) change.release.push_back(extent.file);
}

namespace {
enum SignalState : int { WAITING = 0, DONE = 1, LEAD = 2 };

// Whether a change failed because the record store went away: its commit may have happened.
bool outcome_unknown(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

void ObjectStore::Change::Signal::set(int to) {
  state.store(to, std::memory_order_release);
  // The woken thread may leave at once; the word lives on in the shared signal.
  state.notify_one();
}

int ObjectStore::Change::Signal::wait_while(int from) {
  int now = state.load(std::memory_order_acquire);
  while (now == from) {
    state.wait(from, std::memory_order_acquire);
    now = state.load(std::memory_order_acquire);
  }
  return now;
}

void ObjectStore::submit(Change& change) {
  bool lead = false;
  bool gathered = false;
  const std::size_t limit = durability_ == Durability::FULL ? 1 : 512;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(&change);
    if (change.body && change.body->counted_) {
      change.body->counted_ = false;
      --arriving_;
    }
    if (!committing_) committing_ = lead = true;
    gathered = arriving_ == 0 || queue_.size() >= limit;
  }
  if (!lead && gathered) arrived_.notify_all();
  // One thread at a time commits what is queued; writes arriving meanwhile gather for the next
  // batch, whose commit is handed to the thread of its first change. Each waiting thread is
  // woken once, outside every lock: when its change is done, or when it is to commit.
  if (!lead) {
    if (change.signal->wait_while(WAITING) == DONE) {
      if (change.error) std::rethrow_exception(change.error);
      return;
    }
  }
  // Leading: this change is first in the queue, so the batch taken holds it.
  std::vector<Change*> batch;
  {
    std::unique_lock lock(queue_mutex_);
    // A sync costs the same for one change as for many: small bodies already being received
    // join this batch when they come within a moment, rather than each waiting for a sync of
    // its own after it.
    if (durability_ == Durability::GROUP)
      arrived_.wait_for(lock, GATHER_WAIT,
                        [&] { return arriving_ == 0 || queue_.size() >= limit; });
    while (!queue_.empty() && batch.size() < limit) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
  }
  try {
    commit_batch(batch);
  } catch (...) {
    for (Change* done : batch)
      if (!done->error) done->error = std::current_exception();
  }
  // Every change of the batch is answered; a waiting thread may leave as soon as it sees that,
  // so its change is not touched after, only the signal shared with it.
  std::vector<std::shared_ptr<Change::Signal>> answered;
  answered.reserve(batch.size());
  for (Change* done : batch)
    if (done != &change) answered.push_back(done->signal);
  std::shared_ptr<Change::Signal> next;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty())
      committing_ = false;
    else
      next = queue_.front()->signal;
  }
  for (const auto& signal : answered) signal->set(DONE);
  if (next) next->set(LEAD);
  if (change.error) std::rethrow_exception(change.error);
}

void ObjectStore::commit_batch(std::vector<Change*>& batch) {
  const bool synced = durability_ != Durability::NONE;
  auto fail = [](Change* change, std::exception_ptr error) {
    if (!change->error) change->error = std::move(error);
  };
  // The data first, all writebacks started before the first wait.
  if (synced) {
    for (Change* change : batch)
      for (int fd : change->sync_fds) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (Change* change : batch)
      for (int fd : change->sync_fds)
        if (::fdatasync(fd) != 0) fail(change, std::make_exception_ptr(storage_error(errno)));
  }
  // Then the files into place (invisible until the index names them) and their directories.
  std::set<fs::path> dirs;
  std::vector<std::vector<fs::path>> placed(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Change* change = batch[i];
    if (change->error) continue;
    for (const auto& [from, to] : change->renames) {
      if (::rename(from.c_str(), to.c_str()) != 0) {
        fail(change,
             std::make_exception_ptr(
                 errno == ENOENT && to.parent_path().parent_path() == state_dir_ / "parts"
                     ? CaskError(404, "NoSuchUpload", "The specified upload does not exist.")
                     : storage_error(errno)));
        break;
      }
      placed[i].push_back(to);
      dirs.insert(to.parent_path());
    }
  }
  if (synced)
    for (const auto& dir : dirs)
      if (!sync_directory(dir))
        for (Change* change : batch) fail(change, std::make_exception_ptr(storage_error(errno)));
  if (before_index_hook_) before_index_hook_();
  // Then the index: one transaction, each change in its own savepoint. A shared record store may
  // run the transaction again after a lost race: each attempt starts from what the files left.
  std::vector<std::exception_ptr> before_index(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) before_index[i] = batch[i]->error;
  try {
    writer_->transaction([&] {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Change* change = batch[i];
        change->error = before_index[i];
        change->release.clear();
        if (change->error) continue;
        try {
          writer_->savepoint(change->apply);
        } catch (const TransactionConflict&) {
          throw;
        } catch (const DatabaseUnavailable&) {
          throw;
        } catch (...) {
          change->error = std::current_exception();
        }
      }
    });
  } catch (...) {
    for (Change* change : batch) fail(change, std::current_exception());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Change* change = batch[i];
    if (change->error) {
      // Nothing of a failed change stays: neither its received files nor what was moved. But
      // when the record store went away, a commit may have happened without its answer: the
      // files it may name stay (at worst unreferenced).
      for (const auto& [from, to] : change->renames) ::unlink(from.c_str());
      if (!outcome_unknown(change->error))
        for (const auto& file : placed[i]) ::unlink(file.c_str());
    } else {
      release_files(change->release);
    }
  }
}

void ObjectStore::pin(const std::vector<Extent>& extents) {
  for (const auto& extent : extents) ++pins_[extent.file];
}

void ObjectStore::unpin(const std::vector<Extent>& extents) {
  std::lock_guard lock(pins_mutex_);
  for (const auto& extent : extents) {
    auto found = pins_.find(extent.file);
    if (found == pins_.end() || --found->second > 0) continue;
    pins_.erase(found);
    if (doomed_.erase(extent.file)) remove_file(extent.file);
  }
}

void ObjectStore::release_files(const std::vector<std::string>& files) {
  // With records shared by several servers, another server may be reading these files, and
  // its readers are not pinned here: they stay.
  // FIXME: remove them after a grace period longer than any read (a table of doomed files).
  if (db_.shared()) return;
  std::lock_guard lock(pins_mutex_);
  for (const auto& file : files) {
    if (pins_.contains(file))
      doomed_.insert(file);
    else
      remove_file(file);
  }
}

void ObjectStore::remove_file(const std::string& file) { blobs_->remove(file); }

std::string ObjectStore::commit(const std::string& bucket, const std::string& key,
                                IncomingBody& body, bool if_none_match,
                                const std::map<std::string, std::string>& metadata) {
  check_key(key);
  check_bucket(bucket);
  const std::string etag = body.finish();
  if (check_digests_) refuse_bad_digest(key, etag);
  StoredObject object{bucket, key, {}, body.size(), etag, now_seconds(), metadata};
  commit_body(body, object, if_none_match);
  return etag;
}

void ObjectStore::commit_body(IncomingBody& body, StoredObject& object, bool if_none_match) {
  Change change;
  std::string_view bytes;
  const bool kept_inline = body.is_inline();
  if (kept_inline) {
    bytes = body.inline_bytes();
    object.extents.clear();
  } else {
    object.extents = {{"objects/" + random_name(), object.size}};
    put_blob(body, object.extents[0].file, change);
  }
  change.body = &body;
  change.apply = [&] {
    record_object(object, change, if_none_match, kept_inline ? &bytes : nullptr);
  };
  submit_with_blob(change, kept_inline ? std::string() : object.extents[0].file);
}

void ObjectStore::put_blob(IncomingBody& body, const std::string& id, Change& change) {
  if (auto placement = blobs_->put(id, body.fd_, body.path_, body.size())) {
    change.sync_fds = {placement.fd};
    change.renames = {{placement.from, placement.to}};
    body.released_ = true;
  }
}

void ObjectStore::submit_with_blob(Change& change, const std::string& id) {
  try {
    submit(change);
  } catch (...) {
    // The committer removes a failed change's local files itself.
    if (!id.empty() && change.renames.empty()) blobs_->remove(id);
    throw;
  }
}

std::pair<StoredObject, std::unique_ptr<ObjectReader>> ObjectStore::open(const std::string& bucket,
                                                                         const std::string& key) {
  check_bucket(bucket);
  std::optional<StoredObject> object;
  std::string bytes;
  {
    // Looked up and pinned in one step: the committer cannot remove the files in between. (With
    // shared records no file is removed, and the lookup, a network call, is made unlocked.)
    std::unique_lock lock(pins_mutex_, std::defer_lock);
    if (!db_.shared()) lock.lock();
    auto rows = db_.query(
        std::string("SELECT ") + OBJECT_COLUMNS + ", data FROM objects WHERE bucket=? AND key=?",
        {bucket, key});
    if (rows.empty()) throw CaskError(404, "NoSuchKey", "The specified key does not exist.");
    object = row_to_object(bucket, key, rows[0]);
    if (object->extents.empty()) bytes = Database::text(rows[0][7]);
    pin(object->extents);
  }
  auto reader = std::make_unique<ObjectReader>(*this, object->extents, std::move(bytes));
  return {std::move(*object), std::move(reader)};
}

std::optional<StoredObject> ObjectStore::head(const std::string& bucket, const std::string& key) {
  check_bucket(bucket);
  return lookup(db_, bucket, key);
}

std::string ObjectStore::copy(const std::string& source_bucket, const std::string& source_key,
                              const std::string& bucket, const std::string& key) {
  check_key(key);
  check_bucket(bucket);
  auto [source, reader] = open(source_bucket, source_key);
  IncomingBody body(*this);
  // A content-addressed destination is checked against the bytes themselves: they go through
  // the body's hasher, never around it in the kernel.
  const bool verified = !content_hash_of_key(key).empty();
  if (source.extents.empty()) {
    // A small object: its bytes are at hand.
    std::string bytes(source.size, '\0');
    if (reader->read(bytes.data(), bytes.size(), 0) != static_cast<long long>(bytes.size()) ||
        !body.write(bytes.data(), bytes.size()))
      throw storage_error(body.error_ ? body.error_ : EIO);
  } else if (verified || !blobs_->directory()) {
    // Remote blobs, or bytes to hash: through memory, a piece at a time, into the new body's file.
    reader->begin(0, source.size);
    std::vector<char> buffer(WRITE_PIECE);
    for (std::uint64_t offset = 0; offset < source.size;) {
      const long long n = reader->read(
          buffer.data(), std::min<std::uint64_t>(buffer.size(), source.size - offset), offset);
      if (n <= 0) throw CaskError(500, "InternalError", "Cannot read the source object");
      if (!body.write(buffer.data(), static_cast<std::size_t>(n))) throw storage_error(body.error_);
      offset += static_cast<std::uint64_t>(n);
    }
    if (!body.spill()) throw storage_error(body.error_);
  } else if (!body.spill()) {
    throw storage_error(body.error_);
  }
  // In the kernel where the file system can (a reflink or an in-kernel copy), else through
  // memory; every write's result counts.
  std::uint64_t written = 0;
  for (const auto& extent :
       blobs_->directory() && !verified ? source.extents : std::vector<Extent>{}) {
    int in = ::open((state_dir_ / extent.file).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw storage_error(errno);
    loff_t in_offset = 0;
    std::uint64_t left = extent.size;
    int error = 0;
    while (left > 0) {
      loff_t out_offset = static_cast<loff_t>(written);
      ssize_t n = ::copy_file_range(in, &in_offset, body.fd_, &out_offset, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        std::vector<char> buffer(WRITE_PIECE);
        ssize_t got =
            ::pread(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), in_offset);
        if (got <= 0) {
          error = got < 0 ? errno : EIO;
          break;
        }
        if (!write_all(body.fd_, buffer.data(), static_cast<std::size_t>(got), written)) {
          error = errno;
          break;
        }
        n = got;
        in_offset += got;
      } else if (n <= 0) {
        // A source shorter than its record, or the destination refused.
        error = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    if (error) throw storage_error(error);
  }
  body.size_ = std::max<std::uint64_t>(body.size_, written);
  // A checked copy's ETag is the XXH128 of its bytes, as a put's is.
  std::string etag = source.etag;
  if (verified) {
    etag = body.finish();
    if (check_digests_) refuse_bad_digest(key, etag);
  }
  StoredObject object{bucket, key, {}, body.size(), etag, now_seconds(), source.metadata};
  commit_body(body, object, false);
  return etag;
}

namespace {

// The least key above every key that begins with `prefix` (keys compare byte by byte), or none
// when no such bound exists (an empty prefix, or one of 0xFF bytes only).
std::optional<std::string> prefix_upper_bound(std::string prefix) {
  while (!prefix.empty()) {
    auto last = static_cast<unsigned char>(prefix.back());
    if (last != 0xFF) {
      prefix.back() = static_cast<char>(last + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::nullopt;
}

}  // namespace

std::vector<StoredObject> ObjectStore::list(const std::string& bucket, const std::string& prefix,
                                            const std::string& start_after, int max_keys) {
  check_bucket(bucket);
  // The prefix becomes a range of keys (compared byte by byte), so the index seeks to it and
  // stops after it: a listing costs what it returns, not the bucket's size; "%" and "_" mean
  // themselves, and a prefix may end inside a character.
  const auto until = prefix_upper_bound(prefix);
  std::string sql = std::string("SELECT key, ") + OBJECT_COLUMNS +
                    " FROM objects WHERE bucket=? AND key>=? AND key>?";
  std::vector<SqlValue> values{bucket, prefix, start_after};
  if (until) {
    sql += " AND key<?";
    values.emplace_back(*until);
  }
  sql += " ORDER BY key LIMIT ?";
  values.emplace_back(static_cast<long long>(max_keys));
  auto rows = db_.query(sql, values);
  std::vector<StoredObject> objects;
  for (const auto& row : rows)
    objects.push_back(
        row_to_object(bucket, Database::text(row[0]), SqlRow(row.begin() + 1, row.end())));
  return objects;
}

std::string ObjectStore::create_upload(const std::string& bucket, const std::string& key) {
  check_key(key);
  check_bucket(bucket);
  std::string id = random_name();
  // Remote blobs need no directory for the parts.
  const bool local = blobs_->directory() != nullptr;
  if (local && ::mkdir((state_dir_ / "parts" / id).c_str(), 0700) != 0) throw storage_error(errno);
  if (local && durability_ != Durability::NONE && !sync_directory(state_dir_ / "parts")) {
    int error = errno;
    ::rmdir((state_dir_ / "parts" / id).c_str());
    throw storage_error(error);
  }
  Change change;
  change.apply = [&] {
    writer_->query("INSERT INTO uploads(upload_id, bucket, key, created) VALUES(?, ?, ?, ?)",
                   {id, bucket, key, now_seconds()});
  };
  try {
    submit(change);
  } catch (...) {
    ::rmdir((state_dir_ / "parts" / id).c_str());
    throw;
  }
  return id;
}

std::string ObjectStore::store_part(const std::string& upload_id, const std::string& bucket,
                                    const std::string& key, int part_number, IncomingBody& body) {
  const std::string etag = body.finish();
  // A part is always a file: it becomes an extent of its object.
  if (body.is_inline() && !body.spill()) throw storage_error(body.error_);
  const std::string name = random_name();
  const long long number = part_number;
  const long long size = static_cast<long long>(body.size());
  Change change;
  const std::string id = "parts/" + upload_id + "/" + name;
  put_blob(body, id, change);
  change.apply = [&] {
    check_upload(*writer_, upload_id, bucket, key);
    auto old = writer_->query("SELECT file FROM parts WHERE upload_id=? AND part_number=?",
                              {upload_id, number});
    writer_->query(
        "INSERT INTO parts(upload_id, part_number, file, size, etag) VALUES(?, ?, ?, ?, ?)"
        " ON CONFLICT(upload_id, part_number) DO UPDATE SET file=excluded.file,"
        " size=excluded.size, etag=excluded.etag",
        {upload_id, number, name, size, etag});
    if (!old.empty())
      change.release.push_back("parts/" + upload_id + "/" + Database::text(old[0][0]));
  };
  submit_with_blob(change, id);
  return etag;
}

std::string ObjectStore::put_part(const std::string& upload_id, const std::string& bucket,
                                  const std::string& key, int part_number, IncomingBody& body) {
  if (part_number < 1 || part_number > 10000)
    throw CaskError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
  check_upload(db_, upload_id, bucket, key);
  return store_part(upload_id, bucket, key, part_number, body);
}

std::string ObjectStore::copy_part(const std::string& upload_id, const std::string& bucket,
                                   const std::string& key, int part_number,
                                   const std::string& source_bucket, const std::string& source_key,
                                   std::uint64_t first, std::uint64_t last) {
  if (part_number < 1 || part_number > 10000)
    throw CaskError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
  check_upload(db_, upload_id, bucket, key);
  auto [source, reader] = open(source_bucket, source_key);
  if (first > last || last >= source.size)
    throw CaskError(416, "InvalidRange", "The requested range is not satisfiable");
  // An unavailable blob store fails the copy as such (503), not as a damaged source.
  reader->begin(first, last - first + 1);
  IncomingBody body(*this);
  std::vector<char> buffer(WRITE_PIECE);
  for (std::uint64_t offset = first; offset <= last;) {
    long long n = reader->read(buffer.data(),
                               std::min<std::uint64_t>(buffer.size(), last - offset + 1), offset);
    if (n <= 0) throw CaskError(500, "InternalError", "Cannot read the source object");
    if (!body.write(buffer.data(), static_cast<std::size_t>(n))) throw storage_error(body.error_);
    offset += static_cast<std::uint64_t>(n);
  }
  return store_part(upload_id, bucket, key, part_number, body);
}

std::string ObjectStore::complete_upload(const std::string& upload_id, const std::string& bucket,
                                         const std::string& key,
                                         const std::vector<std::pair<int, std::string>>& parts,
                                         bool if_none_match) {
  check_key(key);
  check_bucket(bucket);
  check_upload(db_, upload_id, bucket, key);
  if (parts.empty()) throw CaskError(400, "InvalidPart", "You must specify at least one part");
  int previous = 0;
  for (const auto& [number, etag] : parts) {
    if (number <= previous)
      throw CaskError(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    previous = number;
  }
  // A content-addressed key takes the assembled bytes only when they hash to it; they are read
  // back before anything changes. The change below requires each part's ETag again, and a part's
  // ETag is the XXH128 of its bytes, so what it assembles is what was hashed here.
  std::optional<std::string> whole_etag;
  if (!content_hash_of_key(key).empty()) {
    whole_etag = hash_parts(upload_id, parts);
    if (check_digests_) refuse_bad_digest(key, *whole_etag);
  }
  std::string object_etag;
  Change change;
  // The parts' files become the object's extents: no byte moves, and the whole change is one
  // index transaction, so the object appears whole or not at all.
  change.apply = [&] {
    check_upload(*writer_, upload_id, bucket, key);
    std::map<long long, SqlRow> stored;
    for (auto& row : writer_->query(
             "SELECT part_number, file, size, etag FROM parts WHERE upload_id=?", {upload_id}))
      stored.emplace(Database::integer(row[0]), std::move(row));
    StoredObject object{bucket, key, {}, 0, "", now_seconds(), {}};
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    for (const auto& [number, etag] : parts) {
      auto found = stored.find(number);
      if (found == stored.end() || Database::text(found->second[3]) != etag) {
        XXH3_freeState(state);
        throw CaskError(400, "InvalidPart",
                        fmt::format("Part {} was not found or its ETag does not match", number));
      }
      const auto size = static_cast<std::uint64_t>(Database::integer(found->second[2]));
      object.extents.push_back(
          {"parts/" + upload_id + "/" + Database::text(found->second[1]), size});
      object.size += size;
      XXH3_128bits_update(state, etag.data(), etag.size());
      stored.erase(found);
    }
    // A content-addressed object's ETag is the XXH128 of its bytes, as a put's is.
    object.etag =
        whole_etag ? *whole_etag
                   : fmt::format("\"{}-{}\"", digest_hex(XXH3_128bits_digest(state)), parts.size());
    XXH3_freeState(state);
    record_object(object, change, if_none_match, nullptr);
    for (const auto& [number, row] : stored)
      change.release.push_back("parts/" + upload_id + "/" + Database::text(row[1]));
    writer_->query("DELETE FROM parts WHERE upload_id=?", {upload_id});
    writer_->query("DELETE FROM uploads WHERE upload_id=?", {upload_id});
    object_etag = object.etag;
  };
  submit(change);
  return object_etag;
}

std::string ObjectStore::hash_parts(const std::string& upload_id,
                                    const std::vector<std::pair<int, std::string>>& parts) {
  std::vector<Extent> extents;
  std::uint64_t total = 0;
  {
    // Looked up and pinned in one step, as open() does: the files stay while they are read.
    std::unique_lock lock(pins_mutex_, std::defer_lock);
    if (!db_.shared()) lock.lock();
    std::map<long long, SqlRow> stored;
    for (auto& row : db_.query("SELECT part_number, file, size, etag FROM parts WHERE upload_id=?",
                               {upload_id}))
      stored.emplace(Database::integer(row[0]), std::move(row));
    for (const auto& [number, etag] : parts) {
      auto found = stored.find(number);
      if (found == stored.end() || Database::text(found->second[3]) != etag)
        throw CaskError(400, "InvalidPart",
                        fmt::format("Part {} was not found or its ETag does not match", number));
      const auto size = static_cast<std::uint64_t>(Database::integer(found->second[2]));
      extents.push_back({"parts/" + upload_id + "/" + Database::text(found->second[1]), size});
      total += size;
    }
    pin(extents);
  }
  ObjectReader reader(*this, extents);
  // An unavailable blob store fails the completion as such (503).
  reader.begin(0, total);
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 XXH3_freeState);
  XXH3_128bits_reset(state.get());
  std::vector<char> buffer(WRITE_PIECE);
  for (std::uint64_t offset = 0; offset < total;) {
    const long long n = reader.read(
        buffer.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - offset)), offset);
    if (n <= 0) throw CaskError(500, "InternalError", "Cannot read the parts of the upload");
    XXH3_128bits_update(state.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return "\"" + digest_hex(XXH3_128bits_digest(state.get())) + "\"";
}

void ObjectStore::abort_upload(const std::string& upload_id, const std::string& bucket,
                               const std::string& key) {
  check_upload(db_, upload_id, bucket, key);
  Change change;
  change.apply = [&] {
    check_upload(*writer_, upload_id, bucket, key);
    for (const auto& row : writer_->query("SELECT file FROM parts WHERE upload_id=?", {upload_id}))
      change.release.push_back("parts/" + upload_id + "/" + Database::text(row[0]));
    writer_->query("DELETE FROM parts WHERE upload_id=?", {upload_id});
    writer_->query("DELETE FROM uploads WHERE upload_id=?", {upload_id});
  };
  submit(change);
  ::rmdir((state_dir_ / "parts" / upload_id).c_str());
}

int object_index_version() { return OBJECTS_SCHEMA; }

std::string_view object_index_columns() { return OBJECT_COLUMNS; }

StoredObject object_from_index_row(const std::string& bucket, const std::string& key,
                                   const SqlRow& row) {
  return row_to_object(bucket, key, row);
}

}  // namespace nimbra_local
