/*
 * Downloads a plan of manifest entries grouped by local root. The plan is objects_by_root, a list
 * of (root, ManifestPathGroup) pairs that a subclass constructor fills. download sums the totals
 * and works out the room each root needs. It checks storage and every entry path before any
 * transfer. It then hands each root's per-algorithm entry lists to download_files_of_run inside
 * finish_download_run. SingleManifestDownloader builds the plan from one manifest, and
 * set_root_path lets a caller move or merge a root before download.
 */
#include "job_attachments/download.hpp"

// The downloaders: a plan of entries by local root, checked before the first byte moves.

#include <algorithm>

#include "job_attachments/download/download_internal.hpp"

namespace veldra::job_attachments {
using namespace download_internal;

// ---------------------------------------------------------------------------------------------
// Downloaders.

Downloader::Downloader(EngineContext engine_context, ProjectSettings settings,
                       std::shared_ptr<ObjectStore> store, DownloadContext context,
                       CreateDownloadSession create)
    : context(std::move(engine_context)),
      cask_settings(std::move(settings)),
      session(std::move(store)),
      download_context(std::move(context)),
      create_download_session(std::move(create)) {}

// One root name can appear in more than one pair, and each pair adds to out[root]. The sort and
// unique after each append keep one sorted copy of each path: {b, a} then {a} gives {a, b}.
std::map<std::string, std::vector<std::string>> Downloader::get_object_paths_by_root() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [root, group] : objects_by_root) {
    auto& paths = out[root];
    auto more = group.get_all_paths();
    paths.insert(paths.end(), more.begin(), more.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  return out;
}

DownloadSummaryStatistics Downloader::download(FileConflictResolution file_conflict_resolution,
                                               ProgressCallback on_downloading_files) {
  std::int64_t total_bytes = 0, total_files = 0;
  std::vector<std::pair<std::string, std::int64_t>> required;
  for (const auto& [root, group] : objects_by_root) {
    total_bytes += group.total_bytes;
    total_files += static_cast<std::int64_t>(group.get_all_paths().size());
    // Files a SKIP run (a retry) finds in place need no room: only what will arrive counts.
    std::int64_t needed = group.total_bytes;
    // Only SKIP subtracts files already in place; every other choice asks for the group's whole
    // total_bytes.
    if (file_conflict_resolution == FileConflictResolution::SKIP)
      for (const auto& [algorithm, entries] : group.files_by_hash_alg)
        for (const auto& entry : entries)
          if (holds_regular_file(fs::path(root) / entry.path)) needed -= entry.size;
    // The result is clamped so that a root never asks for negative room. If total_bytes is 100 and
    // two entries of 60 are already in place, needed is -20, which is reported as 0.
    required.emplace_back(root, std::max<std::int64_t>(needed, 0));
  }
  ProgressTracker tracker(ProgressStatus::DOWNLOAD_IN_PROGRESS, total_files, total_bytes,
                          std::move(on_downloading_files));
  _check_available_storage(required, context);
  // Every root is checked before the first byte moves.
  for (const auto& [root, group] : objects_by_root)
    for (const auto& [algorithm, entries] : group.files_by_hash_alg) {
      std::vector<std::string> relative;
      for (const auto& entry : entries) relative.push_back(entry.path);
      // This runs for every root and algorithm list before finish_download_run below, so no list
      // is fetched until all of them have passed.
      _ensure_paths_within_directory(root, relative);
    }
  // The lambda fills these two, and finish_download_run reads them after the lambda returns or is
  // cancelled, so they live out here.
  std::map<std::string, std::vector<std::string>> paths_by_root;
  std::vector<FailedDownload> failed;
  return finish_download_run(
      tracker,
      [&] {
        for (const auto& [root, group] : objects_by_root)
          for (const auto& [algorithm, entries] : group.files_by_hash_alg) {
            // Passing &failed makes files that did not arrive pile up here instead of raising
            // inside the run. Later roots still download, and finish_download_run reports all of
            // the failures together.
            auto paths = download_files_of_run(context, entries, algorithm, root, cask_settings,
                                               session, &tracker, file_conflict_resolution,
                                               download_context, create_download_session, &failed);
            auto& collected = paths_by_root[root];
            collected.insert(collected.end(), paths.begin(), paths.end());
          }
      },
      paths_by_root, failed);
}

SingleManifestDownloader::SingleManifestDownloader(
    EngineContext engine_context, ProjectSettings settings, const std::string& manifest_key,
    const std::string& download_root, std::shared_ptr<ObjectStore> store,
    const std::optional<std::set<std::string>>& paths_to_download,
    const std::set<std::string>& paths_to_filter, DownloadContext context,
    CreateDownloadSession create)
    : Downloader(std::move(engine_context), std::move(settings), std::move(store),
                 std::move(context), std::move(create)) {
  // The manifest read below dereferences session, so a missing store is refused first.
  if (!session) throw AssetSyncError("No object-store session to read the manifest with");
  // this->context is the engine context member. The parameter named context is the
  // DownloadContext, which has already been moved into the base.
  objects_by_root = get_paths_from_single_manifest_by_asset_root(
      cask_settings, download_root, manifest_key, paths_to_download, paths_to_filter, *session,
      this->context);
}

void SingleManifestDownloader::set_root_path(const std::string& original_root,
                                             const std::string& new_root) {
  // new_root is made absolute and normalized, and a trailing slash is dropped except for "/"
  // itself. With /work as the current directory, "out/" becomes "/work/out".
  std::string normal = fs::absolute(new_root).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  auto find = [&](const std::string& root) {
    return std::find_if(objects_by_root.begin(), objects_by_root.end(),
                        [&](const auto& item) { return item.first == root; });
  };
  // original_root is matched exactly as given; it is not normalized.
  auto original = find(original_root);
  if (original == objects_by_root.end())
    throw std::invalid_argument(
        fmt::format("The root path {} was not found in output manifests.", original_root));
  if (original_root == normal) return;
  auto existing = find(normal);
  // No group has the new name, so the pair is renamed where it stands.
  if (existing == objects_by_root.end()) {
    original->first = normal;
    return;
  }
  // Separators and colons in the old root become underscores, so "C:\a/b" gives the prefix
  // "C__a_b".
  std::string prefix = original_root;
  std::replace_if(
      prefix.begin(), prefix.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  std::set<std::string> taken;
  for (const auto& path : existing->second.get_all_paths()) taken.insert(path);
  ManifestPathGroup moved = original->second;
  for (auto& [algorithm, entries] : moved.files_by_hash_alg)
    for (auto& entry : entries)
      if (taken.count(entry.path)) entry.path = prefix + "_" + entry.path;
  existing->second.combine_with_group(moved);
  // moved is a copy, so the old pair is erased only after its entries have been merged.
  objects_by_root.erase(original);
}

}  // namespace veldra::job_attachments
