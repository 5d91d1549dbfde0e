#include "nimbra_local/object_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

namespace nimbra_local {
namespace fs = std::filesystem;
namespace {

std::string random_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string digest_hex(XXH128_hash_t hash) {
  return fmt::format("{:016x}{:016x}", hash.high64, hash.low64);
}

void fsync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Copies [offset, offset + length) of `from` into `to` at its end, in the kernel where possible.

StoredObject row_to_object(const SqlRow& row, const fs::path& data_dir) {
  StoredObject object;
  object.bucket = Database::text(row[0]);
  object.key = Database::text(row[1]);
  object.file = data_dir / "objects" / Database::text(row[2]);
  object.size = static_cast<std::uint64_t>(Database::integer(row[3]));
  object.etag = Database::text(row[4]);
  object.last_modified = Database::real(row[5]);
  auto metadata =
      nlohmann::json::parse(Database::text(row[6]).empty() ? "{}" : Database::text(row[6]));
  for (auto& [name, value] : metadata.items()) object.metadata[name] = value.get<std::string>();
  return object;
}

}  // namespace

IncomingBody::IncomingBody(const fs::path& tmp_dir)
    : path_(tmp_dir / ("incoming-" + random_name())) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw CaskError(500, "InternalError", "Cannot store the request body");
  auto* state = XXH3_createState();
  XXH3_128bits_reset(state);
  hasher_ = state;
}

IncomingBody::~IncomingBody() {
  if (fd_ >= 0) ::close(fd_);
  if (!released_) ::unlink(path_.c_str());
  XXH3_freeState(static_cast<XXH3_state_t*>(hasher_));
}

bool IncomingBody::write(const char* data, std::size_t length) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(hasher_), data, length);
  for (std::size_t done = 0; done < length;) {
    ssize_t n = ::write(fd_, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  size_ += length;
  return true;
}

std::string IncomingBody::finish() {
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    throw CaskError(500, "InternalError", "Cannot flush the request body");
  }
  fd_ = -1;
  return "\"" + digest_hex(XXH3_128bits_digest(static_cast<XXH3_state_t*>(hasher_))) + "\"";
}

ObjectStore::ObjectStore(fs::path data_dir, Database& db)
    : data_dir_(std::move(data_dir)), db_(db) {
  for (const char* dir : {"objects", "tmp", "parts"}) fs::create_directories(data_dir_ / dir);
  // Bodies that were being received when the server stopped are not objects.
  for (const auto& entry : fs::directory_iterator(data_dir_ / "tmp")) fs::remove_all(entry.path());
  db_.exec(
      "CREATE TABLE IF NOT EXISTS buckets(name TEXT PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS objects(bucket TEXT, key TEXT, file TEXT, size INTEGER, etag "
      "TEXT,"
      " last_modified REAL, metadata TEXT, PRIMARY KEY(bucket, key));"
      "CREATE TABLE IF NOT EXISTS uploads(upload_id TEXT PRIMARY KEY, bucket TEXT, key TEXT, "
      "created REAL);"
      "CREATE TABLE IF NOT EXISTS parts(upload_id TEXT, part_number INTEGER, file TEXT, size "
      "INTEGER,"
      " etag TEXT, PRIMARY KEY(upload_id, part_number));");
}

void ObjectStore::create_bucket(const std::string& bucket) {
  db_.query("INSERT OR IGNORE INTO buckets(name) VALUES(?)", {bucket});
}

bool ObjectStore::bucket_exists(const std::string& bucket) {
  return !db_.query("SELECT 1 FROM buckets WHERE name=?", {bucket}).empty();
}

void ObjectStore::check_bucket(const std::string& bucket) {
  if (!bucket_exists(bucket))
    throw CaskError(404, "NoSuchBucket", "The specified bucket does not exist");
}

std::string ObjectStore::install(const std::string& bucket, const std::string& key,
                                 IncomingBody& body, bool if_none_match,
                                 const std::map<std::string, std::string>& metadata) {
  std::string etag = body.finish();
  const std::string file = random_name();
  nlohmann::json metadata_json = nlohmann::json::object();
  for (const auto& [name, value] : metadata) metadata_json[name] = value;
  std::lock_guard lock(mutex_);
  auto existing = db_.query("SELECT file FROM objects WHERE bucket=? AND key=?", {bucket, key});
  if (if_none_match && !existing.empty())
    throw CaskError(412, "PreconditionFailed",
                    "At least one of the pre-conditions you specified did not hold");
  if (::rename(body.path().c_str(), (data_dir_ / "objects" / file).c_str()) != 0)
    throw CaskError(500, "InternalError", "Cannot store the object");
  body.release();
  fsync_directory(data_dir_ / "objects");
  db_.query(
      "INSERT OR REPLACE INTO objects(bucket, key, file, size, etag, last_modified, metadata)"
      " VALUES(?, ?, ?, ?, ?, ?, ?)",
      {bucket, key, file, static_cast<long long>(body.size()), etag, now_seconds(),
       metadata_json.dump()});
  // Readers that opened the old body keep their descriptor; nobody finds it by name any more.
  if (!existing.empty()) ::unlink((data_dir_ / "objects" / Database::text(existing[0][0])).c_str());
  return etag;
}

std::string ObjectStore::commit(const std::string& bucket, const std::string& key,
                                IncomingBody& body, bool if_none_match,
                                const std::map<std::string, std::string>& metadata) {
  check_bucket(bucket);
  return install(bucket, key, body, if_none_match, metadata);
}

std::pair<StoredObject, int> ObjectStore::open(const std::string& bucket, const std::string& key) {
  check_bucket(bucket);
  std::lock_guard lock(mutex_);
  auto rows = db_.query(
      "SELECT bucket, key, file, size, etag, last_modified, metadata FROM objects"
      " WHERE bucket=? AND key=?",
      {bucket, key});
  if (rows.empty()) throw CaskError(404, "NoSuchKey", "The specified key does not exist.");
  auto object = row_to_object(rows[0], data_dir_);
  int fd = ::open(object.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CaskError(500, "InternalError", "Cannot read the object");
  return {object, fd};
}

std::optional<StoredObject> ObjectStore::head(const std::string& bucket, const std::string& key) {
  check_bucket(bucket);
  auto rows = db_.query(
      "SELECT bucket, key, file, size, etag, last_modified, metadata FROM objects"
      " WHERE bucket=? AND key=?",
      {bucket, key});
  if (rows.empty()) return std::nullopt;
  return row_to_object(rows[0], data_dir_);
}

std::string ObjectStore::copy(const std::string& source_bucket, const std::string& source_key,
                              const std::string& bucket, const std::string& key) {
  check_bucket(bucket);
  auto [source, fd] = open(source_bucket, source_key);
  IncomingBody body(tmp_dir());
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
    body.write(buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) throw CaskError(500, "InternalError", "Cannot read the source object");
  return install(bucket, key, body, false, source.metadata);
}

std::vector<StoredObject> ObjectStore::list(const std::string& bucket, const std::string& prefix,
                                            const std::string& start_after, int max_keys) {
  check_bucket(bucket);
  // Prefix match by range on the key, so "%" and "_" in a prefix mean themselves.
  auto rows = db_.query(
      "SELECT bucket, key, file, size, etag, last_modified, metadata FROM objects"
      " WHERE bucket=? AND key>? AND substr(key, 1, length(?))=? ORDER BY key LIMIT ?",
      {bucket, start_after, prefix, prefix, static_cast<long long>(max_keys)});
  std::vector<StoredObject> objects;
  for (const auto& row : rows) objects.push_back(row_to_object(row, data_dir_));
  return objects;
}

std::string ObjectStore::create_upload(const std::string& bucket, const std::string& key) {
  check_bucket(bucket);
  std::string id = random_name();
  fs::create_directories(data_dir_ / "parts" / id);
  db_.query("INSERT INTO uploads(upload_id, bucket, key, created) VALUES(?, ?, ?, ?)",
            {id, bucket, key, now_seconds()});
  return id;
}

void ObjectStore::check_upload(const std::string& upload_id, const std::string& bucket,
                               const std::string& key) {
  if (db_.query("SELECT 1 FROM uploads WHERE upload_id=? AND bucket=? AND key=?",
                {upload_id, bucket, key})
          .empty())
    throw CaskError(404, "NoSuchUpload", "The specified upload does not exist.");
}

std::string ObjectStore::put_part(const std::string& upload_id, const std::string& bucket,
                                  const std::string& key, int part_number, IncomingBody& body) {
  check_upload(upload_id, bucket, key);
  if (part_number < 1 || part_number > 10000)
    throw CaskError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
  std::string etag = body.finish();
  std::string file = random_name();
  std::lock_guard lock(mutex_);
  check_upload(upload_id, bucket, key);
  if (::rename(body.path().c_str(), (data_dir_ / "parts" / upload_id / file).c_str()) != 0)
    throw CaskError(500, "InternalError", "Cannot store the part");
  body.release();
  auto old = db_.query("SELECT file FROM parts WHERE upload_id=? AND part_number=?",
                       {upload_id, static_cast<long long>(part_number)});
  db_.query(
      "INSERT OR REPLACE INTO parts(upload_id, part_number, file, size, etag) VALUES(?, ?, ?, ?, "
      "?)",
      {upload_id, static_cast<long long>(part_number), file, static_cast<long long>(body.size()),
       etag});
  if (!old.empty()) ::unlink((data_dir_ / "parts" / upload_id / Database::text(old[0][0])).c_str());
  return etag;
}

std::string ObjectStore::copy_part(const std::string& upload_id, const std::string& bucket,
                                   const std::string& key, int part_number,
                                   const std::string& source_bucket, const std::string& source_key,
                                   std::uint64_t first, std::uint64_t last) {
  check_upload(upload_id, bucket, key);
  auto [source, fd] = open(source_bucket, source_key);
  if (first > last || last >= source.size) {
    ::close(fd);
    throw CaskError(416, "InvalidRange", "The requested range is not satisfiable");
  }
  IncomingBody body(tmp_dir());
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = first;
  while (offset <= last) {
    ssize_t n =
        ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), last - offset + 1),
                static_cast<off_t>(offset));
    if (n <= 0) break;
    body.write(buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return put_part(upload_id, bucket, key, part_number, body);
}

std::string ObjectStore::complete_upload(const std::string& upload_id, const std::string& bucket,
                                         const std::string& key,
                                         const std::vector<std::pair<int, std::string>>& parts,
                                         bool if_none_match) {
  check_bucket(bucket);
  check_upload(upload_id, bucket, key);
  if (parts.empty()) throw CaskError(400, "InvalidPart", "You must specify at least one part");
  IncomingBody body(tmp_dir());
  int previous = 0;
  std::string etags;
  for (const auto& [number, etag] : parts) {
    if (number <= previous)
      throw CaskError(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    previous = number;
    auto rows = db_.query("SELECT file, size, etag FROM parts WHERE upload_id=? AND part_number=?",
                          {upload_id, static_cast<long long>(number)});
    if (rows.empty() || Database::text(rows[0][2]) != etag)
      throw CaskError(400, "InvalidPart",
                      fmt::format("Part {} was not found or its ETag does not match", number));
    int fd = ::open((data_dir_ / "parts" / upload_id / Database::text(rows[0][0])).c_str(),
                    O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CaskError(500, "InternalError", "Cannot read a stored part");
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      body.write(buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    etags += etag;
  }
  std::string etag = install(bucket, key, body, if_none_match, {});
  std::lock_guard lock(mutex_);
  db_.query("DELETE FROM parts WHERE upload_id=?", {upload_id});
  db_.query("DELETE FROM uploads WHERE upload_id=?", {upload_id});
  std::error_code ec;
  fs::remove_all(data_dir_ / "parts" / upload_id, ec);
  return etag;
}

void ObjectStore::abort_upload(const std::string& upload_id, const std::string& bucket,
                               const std::string& key) {
  check_upload(upload_id, bucket, key);
  std::lock_guard lock(mutex_);
  db_.query("DELETE FROM parts WHERE upload_id=?", {upload_id});
  db_.query("DELETE FROM uploads WHERE upload_id=?", {upload_id});
  std::error_code ec;
  fs::remove_all(data_dir_ / "parts" / upload_id, ec);
}

}  // namespace nimbra_local
