/*
 * Path helpers for the client: forward-slash paths relative to a root, dropping system files from
 * listings, choosing a shared root folder for a set of inputs, and checking a configured portal
 * executable before use. They work on absolute, lexically normal paths from absolute_normal, so
 * "." and ".." parts and trailing separators do not change comparisons. The portal check throws
 * VeldraMgmtOperationError at the first failed test and logs only on success. Outside Windows, it
 * also walks every folder on the way to the file, as given and as resolved, looking for folders
 * other users may write.
 */
#include "client/utils/path_utils.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "client/exceptions.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace veldra::client::utils {
namespace fs = std::filesystem;
namespace {

// Absolute and lexically normal, without a trailing separator.
fs::path absolute_normal(const fs::path& path) {
  // For example, "/a/b/../c/" normalizes to "/a/c/", whose empty file name is dropped to give
  // "/a/c"; the root "/" is kept as is.
  fs::path normal = fs::absolute(path).lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

#ifndef _WIN32
// Why another user could put a program of their own at `path` (absolute, normal), through a
// folder on its way: a folder anyone may write lets anyone rename or replace what lies in it.
// The sticky bit narrows that to each entry's owner, so a sticky folder owned by root (/tmp) is
// accepted when the entry below it on the way is the user's or root's: nobody else can have
// made it or swap it. Folders are looked at through links (they are passed through), entries as
// themselves.
std::optional<std::string> writable_folder_problem(const fs::path& path) {
  // The effective user id: in a sticky folder, entries owned by this id or by root are accepted.
  const uid_t me = ::geteuid();
  fs::path folder = path.root_path();
  // Walks down from the root; at each step `folder` is the part already passed and `entry` the
  // next component inside it.
  for (const auto& part : path.relative_path()) {
    const fs::path entry = folder / part;
    struct stat info {};
    // stat follows links, so a linked folder is judged by its target; a folder that cannot be
    // examined raises nothing.
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWOTH)) {
      const std::string shown = folder.string();
      if (!(info.st_mode & S_ISVTX))
        return fmt::format(
            "{} (writable by all users, without the sticky bit: anyone may rename or replace "
            "what lies in it)",
            shown);
      if (info.st_uid != 0)
        return fmt::format(
            "{} (writable by all users, sticky but not owned by root: its owner may replace "
            "what lies in it)",
            shown);
      // lstat judges the entry itself rather than a link's target; an entry that does not exist
      // raises nothing.
      struct stat own {};
      if (::lstat(entry.c_str(), &own) == 0 && own.st_uid != me && own.st_uid != 0)
        return fmt::format(
            "{} (writable by all users and sticky: {} in it belongs to another user, who may "
            "have put it there)",
            shown, entry.string());
    }
    folder = entry;
  }
  return std::nullopt;
}
#endif

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The longest common leading run of whole components; nullopt when the roots differ.
std::optional<fs::path> common_path(const std::vector<fs::path>& paths) {
  // For example, /data/a/x and /data/b give /data, while paths with different roots give nullopt.
  if (paths.empty()) return std::nullopt;
  fs::path common = paths.front();
  for (const auto& path : paths) {
    if (path.root_path() != common.root_path()) return std::nullopt;
    fs::path shared;
    auto a = common.begin(), b = path.begin();
    // Components are compared whole, so /data/ab and /data/a share only /data.
    for (; a != common.end() && b != path.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common;
}

}  // namespace

std::string path_relative_to_root(const std::string& path, const std::string& root) {
  fs::path absolute_path = absolute_normal(path);
  fs::path relative = absolute_path.lexically_relative(absolute_normal(root));
  // An empty result means no relative form exists, as between different drives, and the absolute
  // path is used.
  if (relative.empty()) {
    logging::logger()->debug(
        "Could not compute relative path: path is on mount '{}', start on mount '{}' - using "
        "absolute path instead",
        absolute_path.root_name().string(), absolute_normal(root).root_name().string());
    return forward_slashes(absolute_path.string());
  }
  std::string text = relative.string();
  // The path is the root itself, which gives an empty string.
  if (text == ".") return "";
  // A path outside the root, whose relative form climbs with "..", is returned in absolute form
  // instead.
  if (text.starts_with("..")) return forward_slashes(absolute_path.string());
  return forward_slashes(text);
}

// A name is dropped when its file name is .DS_Store or its text ends with the asset name plus
// ".json"; with asset "scene", both "scene.json" and "myscene.json" are dropped.
std::vector<std::string> filter_system_files(const std::vector<std::string>& file_names,
                                             const std::string& asset_name) {
  std::vector<std::string> kept;
  const std::string suffix = asset_name + ".json";
  for (const auto& name : file_names) {
    if (fs::path(name).filename() == ".DS_Store") continue;
    if (name.ends_with(suffix)) continue;
    kept.push_back(name);
  }
  return kept;
}

std::string predictable_root_path(const std::set<std::string>& input_files,
                                  const std::set<std::string>& input_directories,
                                  const std::optional<std::string>& metadata_file) {
  // A single directory, or the folder of a single file, is the root only when no metadata file is
  // given.
  if (input_directories.size() == 1 && !metadata_file)
    return absolute_normal(*input_directories.begin()).string();
  if (input_files.size() == 1 && !metadata_file)
    return absolute_normal(*input_files.begin()).parent_path().string();
  // With no inputs at all, the system temporary directory is used.
  if (input_directories.empty() && input_files.empty()) return fs::temp_directory_path().string();

  std::vector<fs::path> paths;
  for (const auto& directory : input_directories) paths.push_back(absolute_normal(directory));
  for (const auto& file : input_files) paths.push_back(absolute_normal(file));
  if (metadata_file) paths.push_back(absolute_normal(*metadata_file));
  auto common = common_path(paths);
  // Inputs whose components share nothing also fall back to the temporary directory.
  if (!common || common->empty()) return fs::temp_directory_path().string();
  std::error_code ec;
  // When the common path is itself a file, as when the metadata file is also the only input file,
  // its folder is returned.
  if (fs::is_regular_file(*common, ec)) return common->parent_path().string();
  return common->string();
}

std::string expected_portal_executable_name() {
#if defined(_WIN32)
  return "VeldraPortal.exe";
#elif defined(__APPLE__)
  return "Veldra Portal";
#else
  return "veldra-portal";
#endif
}

void validate_portal_desktop_path(const std::string& executable_path) {
  if (executable_path.empty())
    throw VeldraMgmtOperationError("Portal desktop path is not configured.");
  std::error_code ec;
  // Only the given path itself must not be a link; links among its folders are resolved below, and
  // the folders on both ways are checked.
  if (fs::is_symlink(executable_path, ec))
    throw VeldraMgmtOperationError(
        fmt::format("Path is a symbolic link (not allowed): {}", executable_path));
  // Resolves links and ".." in the existing part of the path; an error from either call is
  // reported as an invalid path.
  fs::path resolved = fs::weakly_canonical(fs::absolute(executable_path, ec), ec);
  if (ec) throw VeldraMgmtOperationError(fmt::format("Invalid executable path: {}", ec.message()));
  const std::string shown = resolved.string();
  fs::file_status status = fs::status(resolved, ec);
  if (!fs::exists(status))
    throw VeldraMgmtOperationError(fmt::format("Executable does not exist: {}", shown));
  if (!fs::is_regular_file(status))
    throw VeldraMgmtOperationError(fmt::format("Path is not a regular file: {}", shown));
#ifndef _WIN32
  // access tests whether the real user may execute the file.
  if (::access(resolved.c_str(), X_OK) != 0)
    throw VeldraMgmtOperationError(fmt::format("File is not executable: {}", shown));
  // Only the others-write bit of the file is tested; group write passes.
  if ((status.permissions() & fs::perms::others_write) != fs::perms::none)
    throw VeldraMgmtOperationError(
        fmt::format("Executable must not be writable by other users. Found: {}", shown));
  // The folders on the way, as given (links included) and as resolved.
  for (const auto& way : {absolute_normal(executable_path), resolved})
    if (auto problem = writable_folder_problem(way))
      throw VeldraMgmtOperationError(fmt::format(
          "Executable must not lie in a folder that other users may write. Found: {}", *problem));
#endif
  // The name of the resolved file, not of the path as given, must match the platform's expected
  // name.
  const std::string expected = expected_portal_executable_name();
  const std::string name = resolved.filename().string();
  if (!ascii_iequals(name, expected))
    throw VeldraMgmtOperationError(
        fmt::format("Executable name must be '{}'. Found: {}", expected, name));
  logging::logger()->info("Successfully validated executable path: {}", shown);
}

}  // namespace veldra::client::utils
