#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/api/asset_common.hpp"
#include "common/ini.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/object_store.hpp"
#include "job_attachments/streaming_hashers.hpp"
#include "vireo/session.hpp"

// Creating or updating an asset whose content is not on the local disk: objects of another
// bucket of the store, or bytes behind presigned URLs. The caller has already hashed the content
// (streaming_hashers.hpp); the pipeline registers the version exactly as the local flow does and
// then moves each file's bytes into content-addressed storage with an upload strategy. The bytes
// are read twice because the destination key depends on the hash.
namespace veldra::client::api {

// One file of the asset: its path inside the asset, XXH128 hex digest and size.
struct FileEntry {
  std::string key;
  std::string hash;
  std::uint64_t size = 0;
};

// Moves one file's bytes to `dest_key` of `dest_bucket`, reaching the store through `client`.
// Implementations are called from several threads at once.
class UploadStrategy {
 public:
  virtual ~UploadStrategy() = default;
  virtual void transfer(const std::string& source_key, const std::string& dest_bucket,
                        const std::string& dest_key, std::uint64_t size,
                        const job_attachments::StoreForBucket& client) = 0;
};

// Server-side copies from an object of `source_bucket` whose key is the file key. The
// credentials must reach both buckets.
class CaskCopyStrategy : public UploadStrategy {
 public:
  static constexpr std::uint64_t SINGLE_COPY_LIMIT = 5368709120;  // 5 GiB
  static constexpr std::uint64_t MIN_PART_SIZE = 5242880;         // 5 MiB
  static constexpr std::uint64_t MAX_PARTS = 10000;

  explicit CaskCopyStrategy(std::string source_bucket) : source_bucket_(std::move(source_bucket)) {}
  // Nothing when the destination exists; one copy up to SINGLE_COPY_LIMIT bytes; above it,
  // ranged part copies of max(MIN_PART_SIZE, ceil(size / MAX_PARTS)) bytes, the multipart upload
  // aborted on any failure.
  void transfer(const std::string& source_key, const std::string& dest_bucket,
                const std::string& dest_key, std::uint64_t size,
                const job_attachments::StoreForBucket& client) override;

 private:
  std::string source_bucket_;
};

// Uploads what a presigned URL serves, one chunk in memory at a time and nothing on local disk.
class PresignedUrlUploadStrategy : public UploadStrategy {
 public:
  // `url_map`: file key -> presigned URL. `transport`: the HTTP seam (vireo::perform by default).
  explicit PresignedUrlUploadStrategy(
      std::map<std::string, std::string> url_map,
      std::uint64_t chunk_size = job_attachments::STREAMING_CHUNK_SIZE,
      job_attachments::HttpTransport transport = {});
  // A key missing from the map fails before any store call; nothing happens when the
  // destination exists; otherwise a multipart upload of the URL's body in chunks (parts in
  // order), aborted on any failure. A failure status raises std::runtime_error
  // "HTTP {status} downloading source_key '{key}'" (the URL is never shown).
  void transfer(const std::string& source_key, const std::string& dest_bucket,
                const std::string& dest_key, std::uint64_t size,
                const job_attachments::StoreForBucket& client) override;

 private:
  std::map<std::string, std::string> url_map_;
  std::uint64_t chunk_size_;
  job_attachments::HttpTransport transport_;
};

// Whether the destination already exists: a NOT_FOUND answer means no; credentials that may not
// read (ACCESS_DENIED) ask a one-key listing instead; other failures propagate.
bool destination_exists(job_attachments::ObjectStore& store, const std::string& key);

struct TransferDiff {
  std::set<std::string> added, modified, removed;
};

using CredentialFactory = std::function<std::shared_ptr<vireo::Session>()>;
using CaskClientFactory =
    std::function<job_attachments::StoreForBucket(const std::shared_ptr<vireo::Session>&)>;

struct AssetOperationPipelineConfig {
  std::string project_id;                           // required
  std::string asset_name;                           // required
  std::shared_ptr<UploadStrategy> upload_strategy;  // required
  const IniConfig* config = nullptr;                // passed to every service call
  int max_workers = 4;
  std::string description = "A new asset";
  // Called with (key, size) after each file's transfer, from the transfer threads and from the
  // calling thread: it must be safe to call concurrently.
  std::function<void(const std::string& key, std::uint64_t size)> on_transfer_complete;
  // A fresh session when the credentials expire; by default a new write session for the asset's
  // manifests and data.
  CredentialFactory credential_factory;
  // The object-store client of a session; by default Cask through the session's client.
  CaskClientFactory cask_client_factory;
  std::optional<job_attachments::Location> location;
  std::optional<std::vector<job_attachments::Attribute>> metadata_attributes;
  std::optional<std::string> template_id;
};

// The failure of one entry's transfer: the message names the key, the cause is nested.
class TransferFailedError : public std::runtime_error {
 public:
  explicit TransferFailedError(const std::string& key);
};

class AssetOperationPipeline {
 public:
  explicit AssetOperationPipeline(AssetOperationPipelineConfig config);

  // A new asset of `file_entries`; returns its id. The name must be free in the project
  // ("Asset name '{name}' already exists in project '{project}'. Asset names must be unique."),
  // the project must exist ("Project '{project}' not found.") and the template checks pass,
  // all before registration. After registration a failure leaves the asset registered with its
  // manifest and metadata stored; a rerun transfers only what is still missing.
  std::string create(const std::vector<FileEntry>& file_entries);

  // A new version whose content is exactly `file_entries`; only added and modified entries are
  // transferred. Returns the asset id. With the `base` the existing documents were read from, the
  // version is registered only while that version is current (AssetChangedError otherwise,
  // before anything is stored).
  std::string update(const std::string& asset_id, const std::vector<FileEntry>& file_entries,
                     const job_attachments::AssetMetadata& existing_metadata,
                     const job_attachments::AssetManifest& existing_manifest,
                     const std::string& comment = "",
                     const std::optional<VersionBase>& base = std::nullopt);

  // Keys added, modified (hash changed) and removed; the metadata document's entry of the
  // existing manifest is not content and never appears.
  static TransferDiff compute_diff(const job_attachments::AssetManifest& existing_manifest,
                                   const std::vector<FileEntry>& new_entries);

  // The next version's metadata: the existing identity, creator and history plus one event
  // "{asset id}-version-{n+1}" (n from the last event's id) with the file changes; file metadata
  // gains an entry (added at `now`) per added key and loses the removed ones. std::runtime_error
  // "Cannot update asset: existing metadata has no history events" without history.
  static job_attachments::AssetMetadata updated_metadata(
      const job_attachments::AssetMetadata& existing, const std::string& asset_id,
      const TransferDiff& diff, const std::string& comment, const std::string& user,
      std::int64_t now);

  // Transfers the entries to `get_cas_key(root_prefix, hash)` of `bucket` on `max_workers`
  // threads through `client`. An entry failing with ExpiredToken runs again at once on this
  // thread with a client built from a fresh session (its failure propagates unchanged); any
  // other failure cancels the entries not started, waits for the running ones and raises
  // TransferFailedError with the cause nested.
  void transfer_entries(const std::vector<FileEntry>& entries, const std::string& bucket,
                        const std::string& root_prefix, job_attachments::StoreForBucket client);

 private:
  struct Documents {
    std::string metadata_text, metadata_hash, manifest_text, manifest_hash;
  };
  Documents encode_documents(const job_attachments::AssetMetadata& metadata,
                             const std::vector<FileEntry>& entries) const;
  // Write session, manifest key, registration, documents, consistency wait; returns the client.
  job_attachments::StoreForBucket register_and_store(const std::string& asset_id, bool is_new,
                                                     const std::string& bucket,
                                                     const std::string& root_prefix,
                                                     const std::string& manifest_prefix,
                                                     const Documents& documents,
                                                     const std::optional<VersionBase>& base);
  std::shared_ptr<vireo::Session> fresh_session() const;
  job_attachments::StoreForBucket client_of(const std::shared_ptr<vireo::Session>& session) const;

  AssetOperationPipelineConfig config_;
  std::string asset_id_;  // of the operation under way (for the default credential factory)
};

}  // namespace veldra::client::api
