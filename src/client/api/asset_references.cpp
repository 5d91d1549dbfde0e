/*
 * Turns the paths a user gives for a submission into AssetReferences, and walks input directories
 * to list their files and refuse links that lead outside them. Paths are handled in three forms:
 * lexically normal (normalize_path), absolute without link resolution (absolute_path), and with
 * every link followed (resolve_path). scan_directory makes one walk per directory and fills
 * KnownFileStatuses as it goes. DirectoryScans caches those walks by absolute path, so the
 * containment check and apply_asset_references share a single walk. The references serialise to a
 * nested Json form and come back from it with their paths normalised.
 */
#include "client/api/asset_references.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>

#include "client/exceptions.hpp"
#include "common/fd.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;

// At most this many links are followed while resolving one path; past that the path is taken as
// it stands (a link loop then resolves to the loop's entry).
constexpr int MAX_LINK_HOPS = 40;

// Splits on every '/' and keeps empty parts, so there is always one part more than there are
// slashes: "/a//b/" gives "", "a", "", "b", "". Looping while start <= size is what emits the
// final empty part and makes "" give one empty part; callers skip empty parts.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// An empty directory yields the bare name. A directory already ending in '/' (the root) gets no
// second separator, so join("/", "a") is "/a".
std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Expects an absolute path with no trailing slash. The parent of "/a" and of "/" is "/", so ".."
// never climbs above the root.
std::string parent_of(const std::string& absolute) {
  auto slash = absolute.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : absolute.substr(0, slash);
}

// Whether `path` is `root` or lies below it, compared by whole components.
bool within(const std::string& root, const std::string& path) {
  // The separator test after the shared prefix keeps "/data" from counting "/database" as inside
  // it; under root "/" every absolute path is inside.
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string current_directory() {
  std::error_code error;
  auto cwd = fs::current_path(error);
  // Throws, so absolute_path and resolve_path can throw on relative input, while absolute input
  // never reaches here.
  if (error) throw std::system_error(error, "Could not read the working directory");
  return cwd.string();
}

bool is_directory(const std::string& path) {
  std::error_code error;
  // Follows links and reports false on any error, a missing path included, through the error_code
  // overload rather than by throwing.
  return fs::is_directory(path, error);
}

// A std::set iterates in ascending byte order with duplicates already gone, so the array comes out
// sorted.
Json sorted_array(const std::set<std::string>& values) {
  return Json(std::vector<std::string>(values.begin(), values.end()));
}

// Follows the keys one level at a time. A missing key, a non-object on the way or a final value
// that is not an array gives an empty set. Non-string elements are skipped, and normalising can
// merge entries: "a/./b" and "a/b" become one.
std::set<std::string> normalized_set(const Json& dict, std::initializer_list<const char*> keys) {
  const Json* node = &dict;
  for (const char* key : keys) {
    if (!node->is_object() || !node->contains(key)) return {};
    node = &(*node)[key];
  }
  std::set<std::string> out;
  if (!node->is_array()) return out;
  for (const auto& value : *node)
    if (value.is_string()) out.insert(normalize_path(value.get<std::string>()));
  return out;
}

}  // namespace

AssetReferences AssetReferences::union_(const AssetReferences& other) const {
  AssetReferences merged = *this;
  // Set insertion drops paths present on both sides, so the union holds no duplicates.
  merged.input_filenames.insert(other.input_filenames.begin(), other.input_filenames.end());
  merged.input_directories.insert(other.input_directories.begin(), other.input_directories.end());
  merged.output_directories.insert(other.output_directories.begin(),
                                   other.output_directories.end());
  merged.referenced_paths.insert(other.referenced_paths.begin(), other.referenced_paths.end());
  return merged;
}

Json AssetReferences::to_dict() const {
  return Json{{"assetReferences",
               {{"inputs",
                 {{"directories", sorted_array(input_directories)},
                  {"filenames", sorted_array(input_filenames)}}},
                {"outputs", {{"directories", sorted_array(output_directories)}}},
                {"referencedPaths", sorted_array(referenced_paths)}}}};
}

AssetReferences AssetReferences::from_dict(const Json& dict) {
  AssetReferences references;
  // Each member is read on its own, so a document missing one section still yields the others.
  references.input_directories = normalized_set(dict, {"assetReferences", "inputs", "directories"});
  references.input_filenames = normalized_set(dict, {"assetReferences", "inputs", "filenames"});
  references.output_directories =
      normalized_set(dict, {"assetReferences", "outputs", "directories"});
  references.referenced_paths = normalized_set(dict, {"assetReferences", "referencedPaths"});
  return references;
}

std::string normalize_path(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  // Two leading slashes are kept (they may mean something to the system); more collapse to one.
  std::string prefix = leading == 0 ? "" : leading == 2 ? "//" : "/";
  std::vector<std::string> kept;
  for (const auto& part : split(path)) {
    // Empty parts (from repeated or trailing slashes) and "." vanish. A ".." cancels the previous
    // kept name; with nothing to cancel, it is kept only on relative paths. So "../a/../../b"
    // stays "../../b", while "/../a" becomes "/a".
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      kept.push_back(part);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (prefix.empty()) {
      kept.push_back(part);
    }
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  // A path of only slashes keeps its prefix ("///" gives "/"); one that reduces to nothing, such
  // as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string absolute_path(const std::string& path) {
  // Absolute input is only normalised; relative input is joined to the working directory first.
  // Links stay unresolved, so "l/.." drops the link lexically.
  if (!path.empty() && path[0] == '/') return normalize_path(path);
  return normalize_path(join(current_directory(), path));
}

std::string resolve_path(const std::string& path) {
  std::string start = !path.empty() && path[0] == '/' ? path : join(current_directory(), path);
  // Pending components form a queue, and each link met pushes its target's parts in front. A
  // relative target is read against the folder holding the link, because resolved has not yet
  // taken the link's name; an absolute one restarts at "/". Example: "/w/l/../f" with l linking to
  // /x/y becomes "/x/y", then ".." gives "/x" and the result is "/x/f".
  std::deque<std::string> pending;
  for (auto& part : split(start)) pending.push_back(std::move(part));
  std::string resolved = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string candidate = join(resolved, part);
    struct stat info {};
    // If lstat fails (a missing part), the hop limit is reached or the link cannot be read, the
    // component is appended as written.
    if (hops < MAX_LINK_HOPS && ::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      std::error_code error;
      fs::path target = fs::read_symlink(candidate, error);
      if (!error) {
        ++hops;
        auto target_parts = split(target.string());
        pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
        if (target.is_absolute()) resolved = "/";
        continue;
      }
    }
    resolved = candidate;
  }
  return resolved;
}

DirectoryScan scan_directory(const std::string& directory,
                             job_attachments::KnownFileStatuses& statuses) {
  DirectoryScan scan;
  // top keeps the caller's spelling made absolute; resolved_top is where the walk really happens,
  // and every folder is reached through it.
  scan.top = absolute_path(directory);
  scan.resolved_top = resolve_path(directory);
  struct stat top_info {};
  // stat follows links, but resolved_top has none left, so this tests the real directory. A
  // non-directory returns with no listing_error.
  scan.is_directory =
      ::stat(scan.resolved_top.c_str(), &top_info) == 0 && S_ISDIR(top_info.st_mode);
  if (!scan.is_directory) return scan;
  // Every deeper folder is opened relative to this descriptor, so the walk stays under the one
  // directory opened here.
  UniqueFd top_fd(::open(scan.resolved_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd) {
    scan.listing_error = std::error_code(errno, std::generic_category());
    return scan;
  }
  // Folders to list, by their path below the top ("" for the top itself).
  std::vector<std::string> pending{""};
  std::vector<std::pair<std::string, unsigned char>> entries;
  std::vector<std::string> folders;
  while (!pending.empty()) {
    // pending is used as a stack: the folder pushed last is listed next, giving a depth-first
    // walk.
    const std::string below = std::move(pending.back());
    pending.pop_back();
    // The top is dup'ed rather than passed on, because fdopendir hands the descriptor to the
    // listing and closedir closes it, while top_fd must stay open for every later openat.
    // O_NOFOLLOW refuses a last component that is a link.
    UniqueFd folder_fd(below.empty() ? ::dup(top_fd.get())
                                     : ::openat(top_fd.get(), below.c_str(),
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = folder_fd ? ::fdopendir(folder_fd.get()) : nullptr;
    if (!listing) {
      // An unreadable folder is left out, as a walk of the tree would leave it out.
      if (!scan.listing_error) scan.listing_error = std::error_code(errno, std::generic_category());
      continue;
    }
    const int fd = folder_fd.release();  // the listing owns it now
    entries.clear();
    // readdir returns null both at the end and on error, so errno is cleared first, and only a
    // nonzero errno afterwards counts as a failure.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    }
    if (errno != 0 && !scan.listing_error)
      scan.listing_error = std::error_code(errno, std::generic_category());

    // From here each file is named two ways: under resolved_top, where it is really read, and
    // under top, as the user spelled it.
    const std::string resolved_folder =
        below.empty() ? scan.resolved_top : join(scan.resolved_top, below);
    const std::string listed_folder = below.empty() ? scan.top : join(scan.top, below);
    folders.clear();
    // Within a folder the first name in order decides; a folder listed before decides first.
    const bool escaped_before = scan.escape.has_value();
    std::optional<std::string> first_escape_name;
    for (const auto& [name, type] : entries) {
      struct stat info {};
      unsigned char kind = type;
      // Some file systems report no type in the listing. A status read that does not follow links
      // classifies the entry then, and an entry that vanished in between is dropped. Other kinds,
      // such as sockets, stay DT_UNKNOWN and are skipped below.
      if (kind == DT_UNKNOWN) {
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = S_ISDIR(info.st_mode)   ? DT_DIR
               : S_ISREG(info.st_mode) ? DT_REG
               : S_ISLNK(info.st_mode) ? DT_LNK
                                       : DT_UNKNOWN;
      } else if (kind == DT_REG && ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: named all the same, its status read where it is needed.
        info.st_mode = 0;
      }
      // Real subfolders are queued for listing. Linked folders arrive as DT_LNK and are never
      // walked.
      if (kind == DT_DIR) {
        folders.push_back(name);
        continue;
      }
      std::string listed = join(listed_folder, name);
      if (kind == DT_REG) {
        std::string resolved = join(resolved_folder, name);
        if (S_ISREG(info.st_mode)) {
          job_attachments::FileStatus status{resolved, static_cast<std::int64_t>(info.st_size),
                                             info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
          // The status is stored under both spellings when they differ, so later lookups by either
          // form find it without another stat.
          if (listed != resolved) statuses.insert_or_assign(listed, status);
          statuses.insert_or_assign(resolved, std::move(status));
        }
        // The file is listed even when its status could not be read.
        scan.resolved_files.push_back(std::move(resolved));
        scan.listed_files.push_back(std::move(listed));
        continue;
      }
      if (kind != DT_LNK) continue;
      // Only a link can lead outside: anything else below a resolved folder stays inside it.
      std::string resolved = resolve_path(join(resolved_folder, name));
      // Only one escape is kept. An escape from an earlier folder wins outright; within this
      // folder the smallest name wins, since readdir returns names in no set order.
      if (!within(scan.resolved_top, resolved) && !escaped_before &&
          (!first_escape_name || name < *first_escape_name)) {
        first_escape_name = name;
        scan.escape =
            "Asset cannot contain a path that resolves outside of the resolved asset "
            "directory:\n" +
            scan.resolved_top + "\n\nPath in asset:\n" + join(resolved_folder, name) +
            "\nResolves to:\n" + resolved;
      }
      // This status read follows the link. A link to a directory, or to nothing, stops here, so
      // linked folders are checked above but not walked or listed. Because the escape was recorded
      // first, such a link still counts.
      if (::fstatat(fd, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
      char final_path[PATH_MAX];
      // The status is keyed only by the listed path and carries realpath's final path. If realpath
      // fails, no status is stored, but the file is still listed.
      if (::realpath(resolved.c_str(), final_path))
        statuses.insert_or_assign(
            listed, job_attachments::FileStatus{final_path, static_cast<std::int64_t>(info.st_size),
                                                info.st_mtim.tv_sec, info.st_mtim.tv_nsec});
      scan.resolved_files.push_back(std::move(resolved));
      scan.listed_files.push_back(std::move(listed));
    }
    ::closedir(listing);
    // Later names are listed first, as a walk that pops its last pushed folder lists them.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders)
      pending.push_back(below.empty() ? folder : join(below, folder));
  }
  return scan;
}

void check_symlink_containment(const DirectoryScan& scan, const std::string& directory) {
  // The not-a-directory refusal comes first, so a missing path never reports an escape;
  // listing_error is not raised here.
  if (!scan.is_directory)
    throw VeldraMgmtOperationError("Asset path provided is not a directory:\n" + directory);
  if (scan.escape) throw VeldraMgmtOperationError(*scan.escape);
}

const DirectoryScan& DirectoryScans::scan(const std::string& directory) {
  const std::string top = absolute_path(directory);
  auto found = by_top.find(top);
  // Keyed by the lexical absolute path, so "d", "./d" and "/cwd/d" share one walk. std::map keeps
  // each stored walk at a fixed address, so the returned reference stays valid as other
  // directories are added.
  if (found == by_top.end()) found = by_top.emplace(top, scan_directory(top, statuses)).first;
  return found->second;
}

void validate_directory_symlink_containment(const std::string& directory) {
  // A throwaway status map is used, so what this walk reads is not shared with any submission.
  job_attachments::KnownFileStatuses statuses;
  check_symlink_containment(scan_directory(directory, statuses), directory);
}

void check_symlink_containment(DirectoryScans& scans, const std::string& directory) {
  // Example: with l linking to /x/y, "/w/l/.." is cached lexically as the walk of "/w" but
  // resolves to "/x". Since the two differ, the real target is walked and checked on its own.
  const DirectoryScan& scan = scans.scan(directory);
  // The walk is of the directory the lexically normal path names; a given path with ".." after
  // a link names another one, which is checked on its own.
  if (resolve_path(directory) == scan.resolved_top)
    check_symlink_containment(scan, directory);
  else
    validate_directory_symlink_containment(directory);
}

std::pair<std::vector<std::string>, std::vector<std::string>> separate_files_and_directories(
    const std::vector<std::string>& paths) {
  std::pair<std::vector<std::string>, std::vector<std::string>> split_paths;
  for (const auto& path : paths)
    (is_directory(normalize_path(path)) ? split_paths.second : split_paths.first).push_back(path);
  return split_paths;
}

void apply_asset_references(const std::string& path, AssetReferences& references,
                            DirectoryScans* scans) {
  // A missing path fails this test and is added as a file, so nothing here throws for it.
  if (!is_directory(path)) {
    references.input_filenames.insert(absolute_path(path));
    return;
  }
  DirectoryScans own;
  // Without a shared cache, own holds the single walk and is destroyed on return, after the files
  // have been copied out.
  const DirectoryScan& scan = (scans ? *scans : own).scan(path);
  // The directory goes in by its lexical absolute path and its files by their resolved paths; no
  // containment check is made here.
  references.input_directories.insert(scan.top);
  references.input_filenames.insert(scan.resolved_files.begin(), scan.resolved_files.end());
}

}  // namespace veldra::client::api
