#include "client/api/asset_references.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>

#include "client/exceptions.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;

// At most this many links are followed while resolving one path; past that the path is taken as
// it stands (a link loop then resolves to the loop's entry).
constexpr int MAX_LINK_HOPS = 40;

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

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string parent_of(const std::string& absolute) {
  auto slash = absolute.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : absolute.substr(0, slash);
}

// Whether `path` is `root` or lies below it, compared by whole components.
bool within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string current_directory() {
  std::error_code error;
  auto cwd = fs::current_path(error);
  if (error) throw std::system_error(error, "Could not read the working directory");
  return cwd.string();
}

bool is_directory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

Json sorted_array(const std::set<std::string>& values) {
  return Json(std::vector<std::string>(values.begin(), values.end()));
}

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
  return out.empty() ? "." : out;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normalize_path(path);
  return normalize_path(join(current_directory(), path));
}

std::string resolve_path(const std::string& path) {
  std::string start = !path.empty() && path[0] == '/' ? path : join(current_directory(), path);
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

void validate_directory_symlink_containment(const std::string& directory) {
  const std::string root = resolve_path(directory);
  if (!is_directory(root))
    throw VeldraMgmtOperationError("Asset path provided is not a directory:\n" + directory);
  std::vector<std::string> walk{root};
  while (!walk.empty()) {
    std::string current = std::move(walk.back());
    walk.pop_back();
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // An unreadable directory is skipped, as a walk of the tree would skip it.
    for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error))
      entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    // An entry that is no link resolves to its folder's resolution and its own name: the folder
    // is resolved once rather than once per entry, component by component.
    const std::string resolved_current = resolve_path(current);
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      std::string in_asset = normalize_path(join(current, name));
      std::error_code link_error;
      std::string resolved = entry.is_symlink(link_error) || link_error
                                 ? resolve_path(in_asset)
                                 : join(resolved_current, name);
      if (!within(root, resolved))
        throw VeldraMgmtOperationError(
            "Asset cannot contain a path that resolves outside of the resolved asset "
            "directory:\n" +
            root + "\n\nPath in asset:\n" + in_asset + "\nResolves to:\n" + resolved);
      std::error_code kind_error;
      if (entry.is_directory(kind_error) && !entry.is_symlink(kind_error)) walk.push_back(in_asset);
    }
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> separate_files_and_directories(
    const std::vector<std::string>& paths) {
  std::pair<std::vector<std::string>, std::vector<std::string>> split_paths;
  for (const auto& path : paths)
    (is_directory(normalize_path(path)) ? split_paths.second : split_paths.first).push_back(path);
  return split_paths;
}

void apply_asset_references(const std::string& path, AssetReferences& references) {
  if (!is_directory(path)) {
    references.input_filenames.insert(absolute_path(path));
    return;
  }
  const std::string top = absolute_path(path);
  references.input_directories.insert(top);
  std::vector<std::string> walk{top};
  while (!walk.empty()) {
    std::string current = std::move(walk.back());
    walk.pop_back();
    std::optional<std::string> resolved_current;  // resolved once, at the first file
    std::error_code error;
    for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind_error;
      const std::string name = it->path().filename().string();
      std::string full = join(current, name);
      if (it->is_symlink(kind_error)) {
        if (it->is_regular_file(kind_error)) references.input_filenames.insert(resolve_path(full));
      } else if (it->is_directory(kind_error)) {
        walk.push_back(full);
      } else if (it->is_regular_file(kind_error)) {
        // No link: its folder's resolution and its own name.
        if (!resolved_current) resolved_current = resolve_path(current);
        references.input_filenames.insert(join(*resolved_current, name));
      }
    }
  }
}

}  // namespace veldra::client::api
