/*
 * Reads manifests, metadata and an object's asset-root metadata from the object store, and turns
 * store failures into the engine's own error types. get_manifest_from_cask goes through the cache
 * under context.cache_dir when one is set. The two path-grouping functions fetch manifests and add
 * their entries to one group per local root, so manifests that share a root are merged.
 * merge_asset_manifests joins manifests of one hash algorithm into one, and a later entry for a
 * path replaces an earlier one.
 */
#include "job_attachments/download.hpp"

// Manifest and metadata fetchers, through the manifest cache; merging manifests.

#include <unordered_map>

#include "common/text.hpp"
#include "job_attachments/caches/caches.hpp"
#include "job_attachments/download/download_internal.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments::download_internal {

std::string guidance_for_get(const ObjectStoreError& error) {
  return cask_error_guidance(CaskAccess::READ, error.status(), error.what());
}

// Raises the engine's error for a failed object-store read.
[[noreturn]] void raise_read_error(const ObjectStoreError& error, const std::string& action,
                                   const std::string& bucket, const std::string& key,
                                   const std::string& suffix) {
  // A nonzero status becomes a client error that carries the status, bucket, key, READ guidance
  // and suffix. A status of 0 falls through to the checks on the error's kind.
  if (error.status() != 0)
    throw JobAttachmentsCaskClientError(
        action, error.status(), bucket, key,
        fmt::format("{} {}{}", guidance_for_get(error), error.what(), suffix));
  // Local I/O failures become AssetSyncError, and any other failure becomes the core error.
  if (error.kind() == ObjectStoreErrorKind::LOCAL_IO) throw AssetSyncError(error.what());
  throw JobAttachmentCaskVireoCoreError(action, error.what());
}

}  // namespace veldra::job_attachments::download_internal

namespace veldra::job_attachments {
using namespace download_internal;

// ---------------------------------------------------------------------------------------------
// Fetchers.

std::string get_string_from_cask_obj(const std::string& obj_key, const std::string& cask_bucket,
                                     ObjectStore& session) {
  std::string text;
  try {
    text = session.get(obj_key);
  } catch (const ObjectStoreError& error) {
    raise_read_error(error, "downloading binary file", cask_bucket, obj_key);
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  // Objects that are not UTF-8 text are refused here, before they reach a decoder.
  if (!veldra::is_valid_utf8(text))
    throw AssetSyncError(fmt::format("The object {} is not UTF-8 text", obj_key));
  return text;
}

AssetManifest get_manifest_from_cask(const std::string& manifest_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context) {
  return timed_step(context, "get_manifest_from_cask", [&] {
    // An empty cache_dir turns caching off, and every call reads from the store.
    if (context.cache_dir.empty())
      return decode_manifest(get_string_from_cask_obj(manifest_key, cask_bucket, session));
    CaskObjectCache cache(context.cache_dir);
    cache.enter();
    if (auto entry = cache.get_entry(manifest_key)) {
      log()->info("Retrieved asset manifest from cache");
      return decode_manifest(entry->object);
    }
    std::string text = get_string_from_cask_obj(manifest_key, cask_bucket, session);
    // The text is decoded before put_entry, so a manifest that fails to decode is never cached.
    AssetManifest manifest = decode_manifest(text);
    cache.put_entry({.cask_key = manifest_key, .object = std::move(text)});
    log()->info("Retrieved asset manifest from cask");
    return manifest;
  });
}

AssetMetadata get_metadata_from_cask(const std::string& metadata_key,
                                     const std::string& cask_bucket, ObjectStore& session,
                                     const EngineContext& context) {
  return timed_step(context, "get_metadata_from_cask", [&] {
    return decode_metadata(get_string_from_cask_obj(metadata_key, cask_bucket, session));
  });
}

std::optional<std::string> _get_asset_root_from_cask(const std::string& manifest_key,
                                                     const std::string& cask_bucket,
                                                     ObjectStore& session) {
  ObjectInfo info;
  try {
    info = session.head(manifest_key);
  } catch (const ObjectStoreError& error) {
    if (error.status() != 0) {
      const std::string guidance =
          cask_error_guidance(error.status() == 403 ? CaskAccess::LIST : CaskAccess::READ,
                              error.status(), error.what());
      throw JobAttachmentsCaskClientError("checking if object exists", error.status(), cask_bucket,
                                          manifest_key,
                                          fmt::format("{} {}", guidance, error.what()));
    }
    throw JobAttachmentCaskVireoCoreError(
        "checking for the existence of an object in the Cask bucket", error.what());
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
  // Returns the object's "asset-root" metadata value, or nullopt when the key is absent.
  if (auto it = info.metadata.find("asset-root"); it != info.metadata.end()) return it->second;
  return std::nullopt;
}

namespace {
// A linear search that keeps roots in first-seen order and appends an empty group the first time a
// root is seen. The reference is used at once by the caller.
ManifestPathGroup& group_of(ObjectsByRoot& groups, const std::string& root) {
  for (auto& [name, group] : groups)
    if (name == root) return group;
  return groups.emplace_back(root, ManifestPathGroup{}).second;
}
}  // namespace

ObjectsByRoot get_job_input_paths_by_asset_root(const ProjectSettings& cask_settings,
                                                const Attachments& attachments,
                                                ObjectStore& session,
                                                const EngineContext& context) {
  ObjectsByRoot groups;
  for (const auto& properties : attachments.manifests) {
    // Attachments without an input manifest add no group.
    if (!properties.inputManifestPath) continue;
    AssetManifest manifest = get_manifest_from_cask(*properties.inputManifestPath,
                                                    cask_settings.caskBucketName, session, context);
    // A second manifest with the same rootPath adds its entries to the existing group.
    group_of(groups, properties.rootPath).add_manifest_to_group(manifest);
  }
  return groups;
}

ObjectsByRoot get_paths_from_single_manifest_by_asset_root(
    const ProjectSettings& cask_settings, const std::string& root, const std::string& manifest_key,
    const std::optional<std::set<std::string>>& paths_to_include,
    const std::set<std::string>& paths_to_filter, ObjectStore& session,
    const EngineContext& context) {
  AssetManifest manifest =
      get_manifest_from_cask(manifest_key, cask_settings.caskBucketName, session, context);
  ObjectsByRoot groups;
  group_of(groups, root).add_manifest_to_group(manifest, paths_to_include, paths_to_filter);
  return groups;
}

// ---------------------------------------------------------------------------------------------
// Helpers.

std::optional<AssetManifest> merge_asset_manifests(const std::vector<AssetManifest>& manifests) {
  if (manifests.empty()) return std::nullopt;
  // A single manifest is returned as it stands, with no hash check.
  if (manifests.size() == 1) return manifests.front();
  const HashAlgorithm first = manifests.front().hashAlg;
  std::vector<ManifestPath> merged;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& manifest : manifests) {
    if (manifest.hashAlg != first)
      throw std::domain_error(fmt::format(
          "Merging manifests with different hash algorithms is not supported.  {} does not "
          "match {}",
          to_string(manifest.hashAlg), to_string(first)));
    for (const auto& entry : manifest.paths) {
      // position maps each path to its slot in merged. A later manifest's entry replaces the
      // earlier one in its first slot: [a, b] then [b'] gives [a, b'].
      auto [it, fresh] = position.emplace(entry.path, merged.size());
      if (fresh)
        merged.push_back(entry);
      else
        merged[it->second] = entry;
    }
  }
  std::int64_t total = 0;
  // The total is summed over the merged entries rather than adding up the totalSize values, so a
  // replaced path is counted once.
  for (const auto& entry : merged) total += entry.size;
  AssetManifest result(first, std::move(merged), total);
  // The version is taken from the first manifest only.
  result.manifestVersion = manifests.front().manifestVersion;
  return result;
}

}  // namespace veldra::job_attachments
