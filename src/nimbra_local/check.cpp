#include "nimbra_local/check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/private_file.hpp"
#include "common/random.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "nimbra_local/cask_params.hpp"
#include "nimbra_local/database.hpp"
#include "nimbra_local/object_store.hpp"

namespace nimbra_local {
namespace fs = std::filesystem;
using ::veldra::job_attachments::Xxh128Hasher;

namespace {

constexpr const char* STATE_MARKER = ".nimbra-local";
// Inside the state directory; the server neither reads nor sweeps it.
constexpr const char* QUARANTINE = "quarantine";
// Rows read from the index at a time: a small object's bytes come with its row (INLINE_LIMIT at
// most), so a page holds a few MiB at most however large the index.
constexpr long long PAGE_ROWS = 64;
constexpr std::size_t READ_PIECE = 1 << 20;
// Beside a running server, an unnamed file changed this recently is one it is moving into place
// (its index row is on the way): not judged.
constexpr auto FRESH = std::chrono::seconds(10);

// Text for one line of the report, JSON-quoted so that no key breaks the line.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string shown(const std::string& relative) { return "nimbra-local/" + relative; }

// Whether an index row's file lies inside the store's own directories.
bool inside_store(const std::string& relative) {
  if (!relative.starts_with("objects/") && !relative.starts_with("parts/")) return false;
  for (const auto& part : fs::path(relative))
    if (part == ".." || part == ".") return false;
  return true;
}

std::uint64_t file_id(std::string_view relative) { return std::hash<std::string_view>{}(relative); }

// A read-only SQLite URI for `path` ("%", "?" and "#" escaped).
std::string sqlite_uri(const fs::path& path, bool immutable) {
  std::string uri = "file://";
  for (char c : fs::absolute(path).string()) {
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  uri += "?mode=ro";
  if (immutable) uri += "&immutable=1";
  return uri;
}

// Runs `sql` page by page: it selects the two columns it is ordered by first and ends
// "WHERE (a, b) > (?, ?) ORDER BY a, b LIMIT ?"; each page is its own read, so a running server
// is never held up for long.
void for_each_row(Database& db, const std::string& sql, SqlValue first, SqlValue second,
                  const std::function<void(const SqlRow&)>& each) {
  for (;;) {
    const auto rows = db.query(sql, {first, second, PAGE_ROWS});
    for (const auto& row : rows) each(row);
    if (rows.size() < static_cast<std::size_t>(PAGE_ROWS)) return;
    first = rows.back()[0];
    second = rows.back()[1];
  }
}

bool sync_directory(const fs::path& dir) {
  veldra::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// What one look at an object or part found.
struct Finding {
  std::vector<std::string> problems;
  // Its files that exist (relative to the state directory), to move aside.
  std::vector<std::string> files;
  // An object kept in the index: its bytes, when the row has them.
  std::optional<std::string> inline_bytes;
};

std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

class Checker {
 public:
  // `read_only`: no repair follows, and a server may change the index meanwhile (problems are
  // confirmed against it as it is then); `server_running`: one is known to be serving.
  Checker(fs::path state, Database& db, bool read_only, bool server_running, std::ostream& out)
      : state_(std::move(state)),
        db_(db),
        read_only_(read_only),
        server_running_(server_running),
        out_(out),
        buffer_(std::make_unique_for_overwrite<char[]>(READ_PIECE)) {}

  void check_objects();
  void check_parts();
  void find_unnamed_files();
  // Moves what was found bad aside and out of the index; throws when the index cannot be changed.
  void repair(std::ostream& err);

  std::uint64_t objects() const { return objects_; }
  std::uint64_t parts() const { return parts_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t problems() const { return bad_objects_.size() + bad_parts_.size() + unnamed_.size(); }
  std::size_t repaired() const { return repaired_; }
  std::size_t fresh() const { return fresh_; }

 private:
  struct BadObject {
    std::string bucket, key;
    Finding finding;
  };
  struct BadPart {
    std::string upload_id;
    long long number = 0;
    Finding finding;
  };

  Finding inspect_object(const std::string& bucket, const std::string& key, const SqlRow& row);
  Finding inspect_part(const std::string& file, std::uint64_t size, const std::string& etag);
  // Reads a file of `size` bytes through `hasher`: what is wrong with it, or nothing.
  std::optional<std::string> read_file(const std::string& relative, std::uint64_t size,
                                       Xxh128Hasher& hasher, Finding& finding);
  std::string move_aside(const std::string& relative, std::set<fs::path>& dirs);

  fs::path state_;
  Database& db_;
  bool read_only_;
  bool server_running_;
  std::ostream& out_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t objects_ = 0, parts_ = 0, bytes_ = 0;
  std::size_t repaired_ = 0, fresh_ = 0;
  // Every file the index names, as hashes of their paths: 8 bytes a file.
  std::vector<std::uint64_t> named_;
  std::vector<BadObject> bad_objects_;
  std::vector<BadPart> bad_parts_;
  std::vector<std::string> unnamed_;
};

std::optional<std::string> Checker::read_file(const std::string& relative, std::uint64_t size,
                                              Xxh128Hasher& hasher, Finding& finding) {
  if (!inside_store(relative))
    return fmt::format("the index names a file outside the store ({})", quoted(relative));
  named_.push_back(file_id(relative));
  // Never follows a link and never waits on a pipe.
  veldra::UniqueFd fd(
      ::open((state_ / relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return fmt::format("file {} is missing", shown(relative));
    if (errno == ELOOP) {
      finding.files.push_back(relative);
      return fmt::format("file {} is a symbolic link", shown(relative));
    }
    return fmt::format("file {} cannot be opened: {}", shown(relative), std::strerror(errno));
  }
  finding.files.push_back(relative);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fmt::format("file {} cannot be read: {}", shown(relative), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fmt::format("file {} is not a regular file", shown(relative));
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return fmt::format("file {} holds {} bytes, the index says {}", shown(relative), st.st_size,
                       size);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::read(fd.get(), buffer_.get(), std::min<std::uint64_t>(READ_PIECE, size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fmt::format("file {} cannot be read: {}", shown(relative), std::strerror(errno));
    if (n == 0)
      return fmt::format("file {} ended after {} bytes, the index says {}", shown(relative), done,
                         size);
    hasher.update(buffer_.get(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    bytes_ += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// `row`: the object columns of the index, then the bytes of an object kept in it.
Finding Checker::inspect_object(const std::string& bucket, const std::string& key,
                                const SqlRow& row) {
  Finding finding;
  const std::size_t columns = row.size() - 1;
  StoredObject object;
  try {
    object = object_from_index_row(bucket, key, SqlRow(row.begin(), row.begin() + columns));
  } catch (const std::exception& error) {
    finding.problems.push_back(fmt::format("its index row cannot be read ({})", error.what()));
    return finding;
  }
  Xxh128Hasher hasher;
  bool whole = true;
  if (object.extents.empty()) {
    const auto* bytes = std::get_if<std::string>(&row[columns]);
    if (!bytes) {
      finding.problems.push_back("its bytes are missing from its index row");
      whole = false;
    } else {
      finding.inline_bytes = *bytes;
      if (bytes->size() != object.size) {
        finding.problems.push_back(fmt::format("its index row holds {} bytes, the index says {}",
                                               bytes->size(), object.size));
        whole = false;
      } else {
        hasher.update(bytes->data(), bytes->size());
        bytes_ += bytes->size();
      }
    }
  } else {
    std::uint64_t total = 0;
    for (const auto& extent : object.extents) {
      total += extent.size;
      if (auto problem = read_file(extent.file, extent.size, hasher, finding)) {
        finding.problems.push_back(*problem);
        whole = false;
      }
    }
    if (total != object.size) {
      finding.problems.push_back(
          fmt::format("its files hold {} bytes, the index says {}", total, object.size));
      whole = false;
    }
  }
  if (!whole) return finding;
  const std::string digest = hasher.hex_digest();
  const std::string_view in_key = content_hash_of_key(key);
  if (!in_key.empty() && digest != in_key)
    finding.problems.push_back(
        fmt::format("its content hashes to {}, not to the hash in its key", digest));
  // A body's ETag is the XXH128 of its bytes; a multipart object's ("...-N") is not.
  if (object.etag.find('-') == std::string::npos && object.etag != "\"" + digest + "\"")
    finding.problems.push_back(fmt::format(
        "its content does not match its ETag {} (it hashes to {})", object.etag, digest));
  return finding;
}

Finding Checker::inspect_part(const std::string& file, std::uint64_t size,
                              const std::string& etag) {
  Finding finding;
  Xxh128Hasher hasher;
  if (auto problem = read_file(file, size, hasher, finding)) {
    finding.problems.push_back(*problem);
  } else {
    const std::string digest = hasher.hex_digest();
    if (etag != "\"" + digest + "\"")
      finding.problems.push_back(
          fmt::format("its content does not match its ETag {} (it hashes to {})", etag, digest));
  }
  return finding;
}

void Checker::check_objects() {
  const std::string columns = std::string(object_index_columns()) + ", data";
  const std::string page = fmt::format(
      "SELECT bucket, key, {} FROM objects WHERE (bucket, key) > (?, ?) ORDER BY bucket, key"
      " LIMIT ?",
      columns);
  const std::string one = fmt::format("SELECT {} FROM objects WHERE bucket=? AND key=?", columns);
  for_each_row(db_, page, std::string(), std::string(), [&](const SqlRow& row) {
    ++objects_;
    const std::string bucket = Database::text(row[0]), key = Database::text(row[1]);
    const SqlRow checked(row.begin() + 2, row.end());
    Finding finding = inspect_object(bucket, key, checked);
    if (!finding.problems.empty() && read_only_) {
      // A server may have replaced or deleted the object while it was read: its row as it is
      // now decides.
      const auto now = db_.query(one, {bucket, key});
      if (now.empty()) return;
      if (!std::equal(now[0].begin(), now[0].end() - 1, checked.begin()))
        finding = inspect_object(bucket, key, now[0]);
    }
    if (finding.problems.empty()) return;
    out_ << "object " << bucket << " " << quoted(key) << ": " << joined(finding.problems) << "\n";
    // Only a repair needs more than the count (and a bad object's bytes kept in the index).
    if (read_only_) finding = {};
    bad_objects_.push_back({bucket, key, std::move(finding)});
  });
}

void Checker::check_parts() {
  const std::string page =
      "SELECT p.upload_id, p.part_number, p.file, p.size, p.etag, u.bucket, u.key FROM parts p"
      " LEFT JOIN uploads u ON u.upload_id = p.upload_id"
      " WHERE (p.upload_id, p.part_number) > (?, ?) ORDER BY p.upload_id, p.part_number LIMIT ?";
  const std::string one = "SELECT file FROM parts WHERE upload_id=? AND part_number=?";
  for_each_row(db_, page, std::string(), 0LL, [&](const SqlRow& row) {
    ++parts_;
    const std::string upload = Database::text(row[0]);
    const long long number = Database::integer(row[1]);
    const std::string file = "parts/" + upload + "/" + Database::text(row[2]);
    Finding finding = inspect_part(file, static_cast<std::uint64_t>(Database::integer(row[3])),
                                   Database::text(row[4]));
    if (!finding.problems.empty() && read_only_) {
      // A part replaced, or its upload completed or aborted meanwhile, is no longer this one.
      const auto now = db_.query(one, {upload, number});
      if (now.empty() || Database::text(now[0][0]) != Database::text(row[2])) return;
    }
    if (finding.problems.empty()) return;
    out_ << "part " << number << " of upload " << upload << " (" << Database::text(row[5]) << " "
         << quoted(Database::text(row[6])) << "): " << joined(finding.problems) << "\n";
    bad_parts_.push_back({upload, number, std::move(finding)});
  });
}

void Checker::find_unnamed_files() {
  std::sort(named_.begin(), named_.end());
  std::vector<std::string> candidates;
  auto consider = [&](const std::string& relative) {
    if (!std::binary_search(named_.begin(), named_.end(), file_id(relative)))
      candidates.push_back(relative);
  };
  // A directory that cannot be listed fails the check (a missing one holds nothing).
  auto entries = [](const fs::path& dir) {
    return fs::is_directory(fs::symlink_status(dir)) ? fs::directory_iterator(dir)
                                                     : fs::directory_iterator();
  };
  for (const auto& entry : entries(state_ / "objects"))
    consider("objects/" + entry.path().filename().string());
  for (const auto& entry : entries(state_ / "parts")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || entry.is_symlink()) {
      consider("parts/" + name);
      continue;
    }
    // An upload's directory: empty ones are the server's to remove.
    for (const auto& file : entries(entry.path()))
      consider("parts/" + name + "/" + file.path().filename().string());
  }
  if (read_only_ && !candidates.empty()) {
    // A running server moves a body into place before its index row is committed: what the
    // index names by now is not unnamed.
    std::set<std::string> unnamed(candidates.begin(), candidates.end());
    for_each_row(db_,
                 fmt::format("SELECT bucket, key, {} FROM objects WHERE (bucket, key) > (?, ?)"
                             " ORDER BY bucket, key LIMIT ?",
                             object_index_columns()),
                 std::string(), std::string(), [&](const SqlRow& row) {
                   try {
                     const auto object =
                         object_from_index_row(Database::text(row[0]), Database::text(row[1]),
                                               SqlRow(row.begin() + 2, row.end()));
                     for (const auto& extent : object.extents) unnamed.erase(extent.file);
                   } catch (const std::exception&) {
                     // Reported with its object.
                   }
                 });
    for_each_row(db_,
                 "SELECT upload_id, part_number, file FROM parts"
                 " WHERE (upload_id, part_number) > (?, ?) ORDER BY upload_id, part_number LIMIT ?",
                 std::string(), 0LL, [&](const SqlRow& row) {
                   unnamed.erase("parts/" + Database::text(row[0]) + "/" + Database::text(row[2]));
                 });
    candidates.assign(unnamed.begin(), unnamed.end());
  }
  const auto fresh_since = std::chrono::system_clock::now() - FRESH;
  for (const auto& relative : candidates) {
    struct stat st {};
    if (::lstat((state_ / relative).c_str(), &st) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec))));
    if (server_running_ && changed >= fresh_since) {
      ++fresh_;
      continue;
    }
    out_ << "file " << quoted(shown(relative)) << ": no index row names it\n";
    unnamed_.push_back(relative);
  }
}

// Makes the folders `relative` (below the state directory, inside the quarantine) that are
// missing, and refuses any on the way that is a link or no folder: nothing a repair moves or
// writes may leave the data directory.
void quarantine_folders(const fs::path& state, const fs::path& relative) {
  fs::path folder = state;
  for (const auto& part : relative) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(),
                              "Cannot create " + shown(folder.lexically_relative(state).string()));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "Cannot look at " + shown(folder.lexically_relative(state).string()));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
      throw std::runtime_error(
          shown(folder.lexically_relative(state).string()) +
          (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a directory") +
          ": a repair moves nothing out of the data directory; remove or rename it and repair "
          "again");
  }
}

// Moves a file of the store to the same place under the quarantine (a suffix when that is
// taken); returns where it went, relative to the state directory.
std::string Checker::move_aside(const std::string& relative, std::set<fs::path>& dirs) {
  const fs::path from = state_ / relative;
  std::string target = std::string(QUARANTINE) + "/" + relative;
  quarantine_folders(state_, fs::path(target).parent_path());
  for (int n = 1;; ++n) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, (state_ / target).c_str(),
                    RENAME_NOREPLACE) == 0)
      break;
    if (errno == EINVAL && !fs::exists(fs::symlink_status(state_ / target))) {
      // A file system without RENAME_NOREPLACE: no server runs during a repair, so looking first
      // is enough.
      if (::rename(from.c_str(), (state_ / target).c_str()) == 0) break;
    }
    if (errno != EEXIST && errno != EINVAL)
      throw std::system_error(errno, std::generic_category(),
                              "Cannot move " + shown(relative) + " aside");
    target = std::string(QUARANTINE) + "/" + relative + "." + std::to_string(n);
  }
  dirs.insert(from.parent_path());
  dirs.insert((state_ / target).parent_path());
  return target;
}

void Checker::repair(std::ostream& err) {
  if (problems() == 0) return;
  const fs::path quarantine = state_ / QUARANTINE;
  // Checked before anything moves: a quarantine that is a link or no folder stops the repair.
  quarantine_folders(state_, QUARANTINE);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<fs::path> dirs;
  std::string log, report;
  // Moves one thing's files (and bytes kept in the index) aside; false when any could not be.
  auto set_aside = [&](const std::string& what, nlohmann::json entry, const Finding& finding) {
    nlohmann::json moved = nlohmann::json::array();
    std::vector<std::string> places;
    try {
      for (const auto& file : finding.files) {
        const std::string to = move_aside(file, dirs);
        moved.push_back({{"from", shown(file)}, {"to", shown(to)}});
        places.push_back(shown(to));
      }
      if (finding.inline_bytes) {
        const std::string to = std::string(QUARANTINE) + "/inline/" + veldra::random_hex(16);
        quarantine_folders(state_, fs::path(to).parent_path());
        veldra::write_file_in_place(state_ / to, *finding.inline_bytes, O_EXCL);
        dirs.insert((state_ / to).parent_path());
        moved.push_back({{"from", "index"}, {"to", shown(to)}});
        places.push_back(shown(to));
      }
    } catch (const std::exception& error) {
      err << "nimbra-local check: cannot move " << what << " aside: " << error.what() << "\n";
      return false;
    }
    entry["time"] = now;
    entry["problems"] = finding.problems;
    entry["moved"] = std::move(moved);
    log += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string where;
    for (const auto& place : places) where += (where.empty() ? "" : ", ") + place;
    report += "moved aside: " + what + (where.empty() ? " (no file left)" : " to " + where) + "\n";
    return true;
  };
  std::vector<const BadObject*> objects;
  std::vector<const BadPart*> parts;
  std::size_t files = 0;
  for (const auto& bad : bad_objects_)
    if (set_aside(fmt::format("object {} {}", bad.bucket, quoted(bad.key)),
                  {{"bucket", bad.bucket}, {"key", bad.key}}, bad.finding))
      objects.push_back(&bad);
  for (const auto& bad : bad_parts_)
    if (set_aside(fmt::format("part {} of upload {}", bad.number, bad.upload_id),
                  {{"upload", bad.upload_id}, {"part", bad.number}}, bad.finding))
      parts.push_back(&bad);
  for (const auto& file : unnamed_)
    if (set_aside("file " + quoted(shown(file)), {{"file", shown(file)}},
                  Finding{{"no index row names it"}, {file}, std::nullopt}))
      ++files;
  // The moves are on disk before the index forgets the objects: a crash in between leaves rows
  // naming missing files, which the next repair removes.
  for (const auto& dir : dirs)
    if (!sync_directory(dir))
      throw std::system_error(errno, std::generic_category(), "Cannot sync " + dir.string());
  {
    veldra::UniqueFd fd(::open((quarantine / "moved.jsonl").c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || !veldra::write_all(fd.get(), log) || ::fsync(fd.get()) != 0 || !fd.close())
      throw std::system_error(errno, std::generic_category(),
                              "Cannot write " + shown(std::string(QUARANTINE) + "/moved.jsonl"));
  }
  db_.transaction([&] {
    for (const auto* bad : objects)
      db_.query("DELETE FROM objects WHERE bucket=? AND key=?", {bad->bucket, bad->key});
    for (const auto* bad : parts)
      db_.query("DELETE FROM parts WHERE upload_id=? AND part_number=?",
                {bad->upload_id, bad->number});
  });
  out_ << report;
  repaired_ = objects.size() + parts.size() + files;
}

}  // namespace

namespace {

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

veldra::UniqueFd open_marker(const fs::path& state_dir, bool for_writing) {
  const fs::path marker = state_dir / STATE_MARKER;
  // An exclusive lock wants a descriptor open for writing; nothing is written through it.
  veldra::UniqueFd fd(
      ::open(marker.c_str(), (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    throw std::system_error(errno, std::generic_category(), "Cannot open " + marker.string());
  return fd;
}

}  // namespace

veldra::UniqueFd lock_state_directory(const fs::path& state_dir, bool exclusive) {
  auto fd = open_marker(state_dir, exclusive);
  auto lock = whole_file(exclusive ? F_WRLCK : F_RDLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
  if (errno == EAGAIN || errno == EACCES) return {};
  throw std::system_error(errno, std::generic_category(),
                          "Cannot lock " + (state_dir / STATE_MARKER).string());
}

StateHolders state_directory_holders(const fs::path& state_dir) {
  auto fd = open_marker(state_dir, false);
  auto lock = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "Cannot look at the lock of " + (state_dir / STATE_MARKER).string());
  if (lock.l_type == F_UNLCK) return StateHolders::NONE;
  return lock.l_type == F_RDLCK ? StateHolders::SHARED : StateHolders::EXCLUSIVE;
}

int run_check(const CheckOptions& options, std::ostream& out, std::ostream& err) {
  const fs::path& dir = options.data_dir;
  const fs::path state = dir / "nimbra-local";
  std::error_code ec;
  if (!fs::is_regular_file(state / STATE_MARKER, ec)) {
    if (fs::exists(dir / "nimbra.db", ec))
      err << "nimbra-local check: " << dir.string()
          << " is of the first layout; start nimbra-local serve on it once to move it in\n";
    else
      err << "nimbra-local check: " << dir.string()
          << " holds no nimbra-local data (no nimbra-local/.nimbra-local in it)\n";
    return 2;
  }
  try {
    // Servers hold the lock shared (as do other checks): looked at before this check takes it.
    const bool server_running = state_directory_holders(state) == StateHolders::SHARED;
    const auto lock = lock_state_directory(state, options.repair);
    if (!lock) {
      if (options.repair)
        err << "nimbra-local check: a server is serving " << dir.string()
            << " (or a check is reading it); stop it before --repair (a check without --repair "
               "runs beside a server)\n";
      else
        err << "nimbra-local check: a repair is working on " << dir.string()
            << "; check when it has finished\n";
      return 2;
    }
    const fs::path index = state / "nimbra.db";
    if (!fs::is_regular_file(index, ec)) {
      err << "nimbra-local check: " << dir.string() << " holds no object index\n";
      return 2;
    }
    std::unique_ptr<Database> db;
    if (options.repair) {
      db = std::make_unique<Database>(index.string());
    } else {
      // Read only, creating nothing: with the journal of a running (or killed) server present,
      // through it; without one, nothing is writing the index, which is read as a plain file.
      const bool journal = fs::exists(state / "nimbra.db-wal", ec);
      db = std::make_unique<Database>(sqlite_uri(index, !journal), Database::ReadOnly{});
    }
    const auto version = db->query("SELECT version FROM schema_versions WHERE component='objects'");
    const int found = version.empty() ? 0 : static_cast<int>(Database::integer(version[0][0]));
    if (found != object_index_version()) {
      err << fmt::format(
          "nimbra-local check: the object index is of version {}, this check reads version {}; "
          "start this nimbra-local's server on it once first\n",
          found, object_index_version());
      return 2;
    }
    // The check reads blobs kept in files; an index whose blobs are elsewhere is not judged.
    const bool has_blob_store =
        !db->query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='blob_store'").empty();
    const auto blobs =
        has_blob_store ? db->query("SELECT location FROM blob_store") : std::vector<SqlRow>{};
    if (!blobs.empty() && Database::text(blobs[0][0]) != "files") {
      err << fmt::format(
          "nimbra-local check: the objects' bytes are in {}; this check reads blobs kept in "
          "files only\n",
          Database::text(blobs[0][0]));
      return 2;
    }
    Checker checker(state, *db, !options.repair, server_running, out);
    checker.check_objects();
    checker.check_parts();
    checker.find_unnamed_files();
    if (options.repair) checker.repair(err);
    out << fmt::format("checked {} objects and {} parts ({} bytes): {} problems, {} repaired\n",
                       checker.objects(), checker.parts(), checker.bytes(), checker.problems(),
                       checker.repaired());
    if (checker.fresh() > 0)
      err << fmt::format(
          "nimbra-local check: {} files the running server moved in during the last {} seconds "
          "were not judged\n",
          checker.fresh(), FRESH.count());
    if (checker.problems() == 0) return 0;
    if (!options.repair)
      err << "nimbra-local check: with the server stopped, nimbra-local check --repair moves "
             "what is bad aside\n";
    else if (checker.repaired() < checker.problems())
      err << "nimbra-local check: not everything could be moved aside (see above)\n";
    return 1;
  } catch (const std::exception& error) {
    err << "nimbra-local check: " << error.what() << "\n";
    return 2;
  }
}

}  // namespace nimbra_local
