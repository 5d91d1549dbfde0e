/*
 * Implements the pipeline that builds an asset from content held somewhere else. create and update
 * read the project's bucket and prefixes, build the next metadata and manifest documents, and
 * register the version and store both documents through register_and_store. They then pass the
 * file entries to transfer_entries. transfer_entries runs the entries on a thread pool, sending
 * each one through the configured UploadStrategy to its content-addressed key, and collects the
 * outcomes on the calling thread, retrying an entry with renewed credentials when its token has
 * expired. Both strategies use destination_exists to skip content already stored and
 * with_abort_on_failure so that a failed multipart upload is aborted. create and update set
 * asset_id_ before any transfer because the default credential renewal reads it.
 */
#include "client/api/transfer_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "client/api/asset_common.hpp"
#include "client/api/asset_sessions.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/projects.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/validation.hpp"
#include "common/logging.hpp"
#include "common/thread_pool.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::client::api {
namespace {

namespace ja = job_attachments;

// Runs `body` on an open multipart upload and aborts the upload when it fails; the abort's own
// failure is logged and the first failure propagates.
template <typename Body>
void with_abort_on_failure(ja::ObjectStore& store, const std::string& key,
                           const std::string& upload_id, Body&& body) {
  // The catch-all means any exception from the body triggers the abort, not only std::exception
  // ones.
  try {
    body();
  } catch (...) {
    try {
      // The abort sits in its own try so that its failure cannot replace the body's exception,
      // which the bare throw below rethrows.
      store.abort_multipart(key, upload_id);
    } catch (const std::exception& error) {
      logging::logger()->warn("Could not abort the multipart upload of {}: {}", key, error.what());
    }
    throw;
  }
}

// An expired token is recognised either by the classified kind or by the raw service code, so a
// store that leaves the kind unclassified still triggers renewal.
bool is_expired_token(const ja::ObjectStoreError& error) {
  return error.kind() == ja::ObjectStoreErrorKind::EXPIRED_TOKEN || error.code() == "ExpiredToken";
}

}  // namespace

// HEAD is the first check; a successful HEAD means the key exists, with no further call.
bool destination_exists(ja::ObjectStore& store, const std::string& key) {
  try {
    store.head(key);
    return true;
  } catch (const ja::ObjectStoreError& error) {
    // Both the classified NOT_FOUND and a raw "404" code count as absent; returning false lets the
    // caller go on to upload.
    if (error.kind() == ja::ObjectStoreErrorKind::NOT_FOUND || error.code() == "404") return false;
    // Only ACCESS_DENIED falls through to the listing; every other store error is rethrown to the
    // strategy.
    if (error.kind() != ja::ObjectStoreErrorKind::ACCESS_DENIED) throw;
  }
  // Listing rather than HEAD: an asset's write session may write and list but not read.
  ja::ListPage page = store.list(key, 1);
  // The listing is by prefix, so only an exact key match counts; a returned object whose key
  // merely starts with `key` yields false.
  return !page.objects.empty() && page.objects.front().key == key;
}

// ---- Strategies ----

void CaskCopyStrategy::transfer(const std::string& source_key, const std::string& dest_bucket,
                                const std::string& dest_key, std::uint64_t size,
                                const ja::StoreForBucket& client) {
  // The destination store comes from the caller's bucket-to-store function, so a renewed client
  // after token expiry is used here too.
  std::shared_ptr<ja::ObjectStore> store = client(dest_bucket);
  if (destination_exists(*store, dest_key)) return;
  // Sizes up to and including the single-copy limit take one server-side copy and no multipart
  // upload.
  if (size <= SINGLE_COPY_LIMIT) {
    store->copy_object(source_bucket_, source_key, dest_key);
    return;
  }
  // Each part is ceil(size / MAX_PARTS), raised to at least MIN_PART_SIZE and capped at
  // SINGLE_COPY_LIMIT. For a 6 GiB source (6442450944 bytes) the quotient is 644246, so the part
  // size becomes 5242880 and the copy takes 1229 parts.
  const std::uint64_t part_size =
      std::min(SINGLE_COPY_LIMIT, std::max(MIN_PART_SIZE, (size + MAX_PARTS - 1) / MAX_PARTS));
  const std::string upload_id = store->create_multipart(dest_key);
  with_abort_on_failure(*store, dest_key, upload_id, [&] {
    std::vector<ja::CompletedPart> parts;
    int part_number = 1;
    // Part numbers start at 1 and rise by one per range, in source order, as complete_multipart
    // receives them.
    for (std::uint64_t start = 0; start < size; start += part_size, ++part_number) {
      // The byte range is inclusive. The last part ends at size - 1, so with the 6 GiB example
      // part 1229 covers 6438256640 to 6442450943.
      const ja::ByteRange range{start, std::min(start + part_size - 1, size - 1)};
      std::string etag = store->upload_part_copy(dest_key, upload_id, part_number, source_bucket_,
                                                 source_key, range);
      parts.push_back({part_number, std::move(etag)});
    }
    store->complete_multipart(dest_key, upload_id, parts);
  });
}

// A zero chunk size falls back to STREAMING_CHUNK_SIZE and an empty transport falls back to
// vireo::perform, so both defaults also apply to explicit zero or empty arguments.
PresignedUrlUploadStrategy::PresignedUrlUploadStrategy(std::map<std::string, std::string> url_map,
                                                       std::uint64_t chunk_size,
                                                       ja::HttpTransport transport)
    : url_map_(std::move(url_map)),
      chunk_size_(chunk_size ? chunk_size : ja::STREAMING_CHUNK_SIZE),
      transport_(transport ? std::move(transport) : ja::HttpTransport(vireo::perform)) {}

void PresignedUrlUploadStrategy::transfer(const std::string& source_key,
                                          const std::string& dest_bucket,
                                          const std::string& dest_key, std::uint64_t,
                                          const ja::StoreForBucket& client) {
  // The URL is looked up before any store call, so a missing key fails without creating a
  // multipart upload.
  auto url = url_map_.find(source_key);
  if (url == url_map_.end())
    throw std::runtime_error(
        fmt::format("No presigned URL was given for source_key '{}'", source_key));
  std::shared_ptr<ja::ObjectStore> store = client(dest_bucket);
  if (destination_exists(*store, dest_key)) return;

  const std::string upload_id = store->create_multipart(dest_key);
  with_abort_on_failure(*store, dest_key, upload_id, [&] {
    std::vector<ja::CompletedPart> parts;
    auto upload = [&](std::string data) {
      // Part numbers follow the number of parts already stored, so the chunks are numbered 1, 2, 3
      // in the order the body arrives.
      const int number = static_cast<int>(parts.size()) + 1;
      parts.push_back(
          {number, store->upload_part_data(dest_key, upload_id, number, std::move(data))});
    };
    // The GET runs on a reader thread of its own (an HTTP transfer cannot start another one from
    // its body callback on the same thread). The reader fills the one chunk, hands it over and
    // waits until its part is stored: never more than one chunk in memory.
    std::mutex mutex;
    std::condition_variable changed;
    std::string chunk;
    // The reservation keeps appends inside the callback from reallocating as the chunk fills to
    // chunk_size_.
    chunk.reserve(static_cast<std::size_t>(chunk_size_));
    // All three flags are read and written under `mutex`: chunk_full passes a full chunk to this
    // thread, body_done marks the reader's end, and stop_reader tells the reader to give up.
    bool chunk_full = false, body_done = false, stop_reader = false;
    std::exception_ptr read_failure;
    // Written by the reader thread and read only after join, which makes the value visible here.
    int status = 0;

    vireo::HttpRequest request;
    request.method = "GET";
    request.url = url->second;
    // Each call splits its bytes across chunk boundaries. With chunk_size_ 8, a chunk holding 5
    // bytes and 10 incoming bytes, 3 bytes fill the chunk, which is handed over; after it is
    // stored the remaining 7 bytes start a fresh chunk.
    request.on_body = [&](const char* data, std::size_t size) {
      while (size > 0) {
        // The count taken is capped at the room left in the chunk, so a chunk never grows beyond
        // chunk_size_.
        const std::size_t take = std::min<std::size_t>(size, chunk_size_ - chunk.size());
        chunk.append(data, take);
        data += take;
        size -= take;
        if (chunk.size() < chunk_size_) continue;
        std::unique_lock lock(mutex);
        chunk_full = true;
        changed.notify_all();
        // The reader blocks here until its chunk has been stored and replaced, or until it is told
        // to stop.
        changed.wait(lock, [&] { return !chunk_full || stop_reader; });
        // Returning false stops the transfer, so a failed upload on the other thread ends the
        // download early.
        if (stop_reader) return false;
      }
      return true;
    };
    std::thread reader([&] {
      try {
        // Any exception from the transport is kept and rethrown on the uploading thread after
        // join, so the reader thread never ends in an uncaught exception.
        status = transport_(request, vireo::ClientConfig{}).status;
      } catch (...) {
        read_failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      // body_done is set after both success and failure, so the waiting loop below always wakes.
      body_done = true;
      changed.notify_all();
    });
    // Stops the reader at its next piece and joins it, however this ends.
    struct ReaderGuard {
      std::thread& thread;
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& stop;
      // Runs when the lambda leaves through an exception as well. Setting stop releases a reader
      // waiting in on_body, which then returns false, finishes and can be joined.
      ~ReaderGuard() {
        {
          std::lock_guard lock(mutex);
          stop = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
      }
    } guard{reader, mutex, changed, stop_reader};

    // Each turn uploads one full chunk. The loop ends once the reader has finished and no full
    // chunk is waiting.
    while (true) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return chunk_full || body_done; });
        // Leaving with body_done and no full chunk means any partial chunk left over is handled
        // after join.
        if (!chunk_full) break;
      }
      // The reader waits meanwhile: the chunk is this thread's, and is handed over whole.
      upload(std::move(chunk));
      // The chunk is replaced before chunk_full is cleared, because the reader resumes appending
      // as soon as the flag drops and must not touch the moved-from string.
      chunk = std::string();
      chunk.reserve(static_cast<std::size_t>(chunk_size_));
      std::lock_guard lock(mutex);
      chunk_full = false;
      changed.notify_all();
    }
    // Joining here makes read_failure, status and the last partial chunk safe to read. The guard
    // then finds the thread no longer joinable.
    reader.join();
    if (read_failure) std::rethrow_exception(read_failure);
    // The status is checked after the streamed parts were uploaded. Throwing still aborts the
    // whole multipart upload through with_abort_on_failure.
    if (status >= 400)
      throw std::runtime_error(
          fmt::format("HTTP {} downloading source_key '{}'", status, source_key));
    // The final partial chunk becomes the last part, after all full chunks.
    if (!chunk.empty()) upload(std::move(chunk));
    // An empty source is one empty part: a multipart upload needs at least one.
    if (parts.empty()) upload("");
    store->complete_multipart(dest_key, upload_id, parts);
  });
}

// ---- Pipeline ----

TransferFailedError::TransferFailedError(const std::string& key)
    : std::runtime_error(fmt::format("Failed to transfer content for key '{}'", key)) {}

AssetOperationPipeline::AssetOperationPipeline(AssetOperationPipelineConfig config)
    : config_(std::move(config)) {
  // Zero or negative worker counts become 1, so the pool always has at least one thread.
  if (config_.max_workers < 1) config_.max_workers = 1;
}

TransferDiff AssetOperationPipeline::compute_diff(const ja::AssetManifest& existing_manifest,
                                                  const std::vector<FileEntry>& new_entries) {
  // Ordered maps keep the diff deterministic. When new_entries repeats a key, the later entry's
  // hash is the one compared.
  std::map<std::string, std::string> existing, wanted;
  for (const auto& path : existing_manifest.paths)
    if (path.path != ja::METADATA_SENTINEL) existing[path.path] = path.hash;
  for (const auto& entry : new_entries)
    if (entry.key != ja::METADATA_SENTINEL) wanted[entry.key] = entry.hash;
  TransferDiff diff;
  // Example: existing {a: h1, b: h2} against wanted {a: h1, b: h3, c: h4} gives added {c},
  // modified {b}, and an unchanged a that appears nowhere.
  for (const auto& [key, hash] : wanted) {
    auto it = existing.find(key);
    if (it == existing.end())
      diff.added.insert(key);
    else if (it->second != hash)
      diff.modified.insert(key);
  }
  for (const auto& [key, hash] : existing)
    if (!wanted.count(key)) diff.removed.insert(key);
  return diff;
}

ja::AssetMetadata AssetOperationPipeline::updated_metadata(
    const ja::AssetMetadata& existing, const std::string& asset_id, const TransferDiff& diff,
    const std::string& comment, const std::string& user, std::int64_t now) {
  if (!existing.history || existing.history->empty())
    throw std::runtime_error("Cannot update asset: existing metadata has no history events");
  // A last event without a versionId yields an empty string, which fails to parse below.
  const std::string last = existing.history->back().versionId.value_or("");
  const auto dash = last.rfind('-');
  long long last_number = 0;
  try {
    std::size_t used = 0;
    // Only the text after the last dash is parsed, so "asset-x-version-7" gives 7 and the new
    // event becomes "asset-x-version-8". An id without a dash is parsed whole.
    const std::string digits = dash == std::string::npos ? last : last.substr(dash + 1);
    last_number = std::stoll(digits, &used);
    // Trailing non-digits such as "7a" are rejected by comparing the parsed length; the
    // invalid_argument is caught just below and reported as a missing version number.
    if (used != digits.size()) throw std::invalid_argument(digits);
  } catch (const std::exception&) {
    throw std::runtime_error(
        fmt::format("Cannot update asset: the last version id '{}' has no version number", last));
  }

  auto sorted = [](const std::set<std::string>& keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
  };
  ja::Event event;
  event.versionId = fmt::format("{}-version-{}", asset_id, last_number + 1);
  event.comment = comment;
  event.fileChanges = {sorted(diff.added), sorted(diff.modified), sorted(diff.removed)};
  // Attribute changes are always three empty lists, since this path changes only files.
  event.attributeChanges = {std::vector<std::string>{}, std::vector<std::string>{},
                            std::vector<std::string>{}};

  ja::AssetMetadata next;
  next.description = existing.description;
  next.assetName = existing.assetName;
  next.assetId = existing.assetId;
  next.projectId = existing.projectId;
  next.createdBy = existing.createdBy;
  next.createdAt = existing.createdAt;
  // Kept so that the asset stays what its template and attributes say it is.
  next.templateId = existing.templateId;
  next.location = existing.location;
  next.metadataAttributes = existing.metadataAttributes;
  next.updatedBy = user;
  next.updatedAt = now;
  next.history = *existing.history;
  next.history->push_back(std::move(event));
  // A previous file-metadata map is copied, or an empty map is used when there was none. Added
  // keys get a fresh entry stamped `now`, modified keys keep theirs, and removed keys are erased.
  ja::FileMetadataMap files = existing.fileMetadata.value_or(ja::FileMetadataMap{});
  for (const auto& key : diff.added) {
    ja::FileMetadata entry;
    entry.addedAt = now;
    files[key] = entry;
  }
  for (const auto& key : diff.removed) files.erase(key);
  next.fileMetadata = std::move(files);
  return next;
}

AssetOperationPipeline::Documents AssetOperationPipeline::encode_documents(
    const ja::AssetMetadata& metadata, const std::vector<FileEntry>& entries) const {
  Documents documents;
  documents.metadata_text = metadata.encode();
  documents.metadata_hash = ja::hash_data(documents.metadata_text);
  // The manifest lists every entry, not only changed ones, so it describes the version's full
  // content.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries)
    rows.emplace_back(entry.key, entry.hash, static_cast<std::int64_t>(entry.size));
  // get_time() is scaled by 1,000,000 for the manifest's mtime, so two encodings of the same
  // content can differ in manifest hash.
  const std::int64_t mtime_us = static_cast<std::int64_t>(get_time() * 1'000'000);
  ja::AssetManifest manifest = ja::AssetManifest::from_entries(
      rows, documents.metadata_hash, static_cast<std::int64_t>(documents.metadata_text.size()),
      mtime_us);
  documents.manifest_text = manifest.encode();
  documents.manifest_hash = ja::hash_data(documents.manifest_text);
  return documents;
}

std::shared_ptr<vireo::Session> AssetOperationPipeline::fresh_session() const {
  // A configured factory takes precedence. Otherwise a new write session is requested for
  // asset_id_, which create and update set before any transfer.
  if (config_.credential_factory) return config_.credential_factory();
  return get_asset_session(AccessRequestOp::WRITE, AccessLocation::MANIFEST_AND_DATA,
                           config_.project_id, asset_id_, std::nullopt, config_.config);
}

ja::StoreForBucket AssetOperationPipeline::client_of(
    const std::shared_ptr<vireo::Session>& session) const {
  if (config_.cask_client_factory) return config_.cask_client_factory(session);
  std::shared_ptr<vireo::CaskClient> client = get_cask_client(session);
  // The returned function builds a new store object per bucket, all sharing the one Cask client
  // captured by value.
  return [client](const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
    return std::make_shared<ja::CaskObjectStore>(client, bucket);
  };
}

ja::StoreForBucket AssetOperationPipeline::register_and_store(
    const std::string& asset_id, bool is_new, const std::string& bucket,
    const std::string& root_prefix, const std::string& manifest_prefix, const Documents& documents,
    const std::optional<VersionBase>& base) {
  std::shared_ptr<vireo::Session> session =
      get_asset_session(AccessRequestOp::WRITE, AccessLocation::MANIFEST_AND_DATA,
                        config_.project_id, asset_id, std::nullopt, config_.config);
  // A random name keeps each version's manifest key distinct. With prefix "m" the key is
  // "m/<guid>_input"; with an empty prefix it is the bare name.
  const std::string manifest_name = ja::_generate_random_guid() + "_input";
  const std::string manifest_key =
      manifest_prefix.empty() ? manifest_name : manifest_prefix + "/" + manifest_name;

  Json payload = Json::object();
  payload["assetName"] = config_.asset_name;
  payload["manifestObjectKey"] = manifest_key;
  payload["manifestHash"] = documents.manifest_hash;
  Json registered;
  // New assets are posted to the assets collection with their chosen id. Existing ones go through
  // register_version with `base`, which guards against a concurrent version.
  if (is_new) {
    payload["assetId"] = asset_id;
    registered = invoke_asset_operation(payload, config_.config, ResourceOp::POST,
                                        {.project_id = config_.project_id}, Resource::ASSETS);
  } else {
    registered = register_version(payload, config_.project_id, asset_id, base, config_.config);
  }
  // Registration must answer with a non-empty object before anything is written, so a refused
  // registration stores no documents.
  if (!registered.is_object() || registered.empty())
    throw std::runtime_error(fmt::format("The service did not register asset {} in project '{}'.",
                                         asset_id, config_.project_id));

  ja::StoreForBucket client = client_of(session);
  std::shared_ptr<ja::ObjectStore> store = client(bucket);
  // The metadata document is stored under its own hash's content-addressed key, which the manifest
  // references.
  store->put(ja::get_cas_key(root_prefix, documents.metadata_hash), documents.metadata_text);
  store->put(manifest_key, documents.manifest_text);
  // Waits after both documents are stored, and before any content transfer, so the manifest key is
  // ready when transfers begin.
  ensure_consistency(asset_id, config_.project_id, manifest_key, false, config_.config, base);
  return client;
}

std::string AssetOperationPipeline::create(const std::vector<FileEntry>& file_entries) {
  const std::string& project_id = config_.project_id;
  // A non-empty array of known assets with this name means the name is taken; the check runs
  // before any registration or id generation.
  Json known = retrieve_known_assets(config_.config, project_id, config_.asset_name);
  if (known.is_array() && !known.empty())
    throw std::runtime_error(
        fmt::format("Asset name '{}' already exists in project '{}'. Asset names must be unique.",
                    config_.asset_name, project_id));
  std::optional<Json> project = get_project(project_id, config_.config);
  if (!project || !project->is_object() || project->empty())
    throw std::runtime_error(fmt::format("Project '{}' not found.", project_id));
  const std::string bucket = text_member(*project, "caskBucketName");
  const std::string root_prefix = text_member(*project, "rootPrefix");
  const std::string manifest_prefix = text_member(*project, "manifestPrefix");

  std::vector<std::string> keys;
  keys.reserve(file_entries.size());
  for (const auto& entry : file_entries) keys.push_back(entry.key);
  // Template validation sees only the file keys and the configured attributes, and runs before any
  // registration.
  validate_asset_against_template(config_.asset_name, keys, config_.metadata_attributes,
                                  config_.template_id, project, config_.config);

  const std::string asset_id = "asset-" + ja::_generate_random_guid();
  // Stored before registration so that a credential renewal during transfer can request a session
  // for this asset.
  asset_id_ = asset_id;
  const std::int64_t now = get_time_seconds();
  const std::string user = get_user_id(config_.config);
  ja::AssetMetadata metadata =
      ja::AssetMetadata::create_initial(config_.asset_name, asset_id, project_id, keys, user, now,
                                        {.description = config_.description,
                                         .location = config_.location,
                                         .metadata_attributes = config_.metadata_attributes,
                                         .template_id = config_.template_id});
  const Documents documents = encode_documents(metadata, file_entries);

  ja::StoreForBucket client =
      register_and_store(asset_id, true, bucket, root_prefix, manifest_prefix, documents, {});
  // Every entry is transferred, but each strategy skips destinations that already exist, so a
  // rerun moves only missing content.
  transfer_entries(file_entries, bucket, root_prefix, std::move(client));
  return asset_id;
}

std::string AssetOperationPipeline::update(const std::string& asset_id,
                                           const std::vector<FileEntry>& file_entries,
                                           const ja::AssetMetadata& existing_metadata,
                                           const ja::AssetManifest& existing_manifest,
                                           const std::string& comment,
                                           const std::optional<VersionBase>& base) {
  std::optional<Json> project = get_project(config_.project_id, config_.config);
  if (!project || !project->is_object() || project->empty())
    throw std::runtime_error(fmt::format("Project '{}' not found.", config_.project_id));
  const std::string bucket = text_member(*project, "caskBucketName");
  const std::string root_prefix = text_member(*project, "rootPrefix");
  const std::string manifest_prefix = text_member(*project, "manifestPrefix");
  asset_id_ = asset_id;

  const TransferDiff diff = compute_diff(existing_manifest, file_entries);
  ja::AssetMetadata metadata = updated_metadata(existing_metadata, asset_id, diff, comment,
                                                get_user_id(config_.config), get_time_seconds());
  const Documents documents = encode_documents(metadata, file_entries);
  ja::StoreForBucket client =
      register_and_store(asset_id, false, bucket, root_prefix, manifest_prefix, documents, base);

  // Only added and modified keys are transferred; removed keys need no transfer and unchanged
  // content is already stored.
  std::vector<FileEntry> changed;
  for (const auto& entry : file_entries)
    if (diff.added.count(entry.key) || diff.modified.count(entry.key)) changed.push_back(entry);
  transfer_entries(changed, bucket, root_prefix, std::move(client));
  return asset_id;
}

void AssetOperationPipeline::transfer_entries(const std::vector<FileEntry>& entries,
                                              const std::string& bucket,
                                              const std::string& root_prefix,
                                              ja::StoreForBucket client) {
  // With nothing to move, no thread pool is created.
  if (entries.empty()) return;
  auto run = [this, &bucket, &root_prefix](const FileEntry& entry,
                                           const ja::StoreForBucket& store) {
    config_.upload_strategy->transfer(entry.key, bucket, ja::get_cas_key(root_prefix, entry.hash),
                                      entry.size, store);
    if (config_.on_transfer_complete) config_.on_transfer_complete(entry.key, entry.size);
  };

  // Outcomes in completion order: (entry index, its failure or null).
  std::mutex mutex;
  std::condition_variable done;
  // Declared before the pool so that they outlive it: the pool is destroyed first and its running
  // tasks never touch destroyed state.
  std::deque<std::pair<std::size_t, std::exception_ptr>> outcomes;

  // The pool ends (what has not started is dropped, the running tasks finish) before this
  // returns or raises.
  ThreadPool pool({.threads = static_cast<std::size_t>(config_.max_workers),
                   .queue_capacity = entries.size(),
                   .name = "transfer"});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each task captures the client by value and records exactly one outcome, success or failure,
    // so the loop below can count to entries.size().
    pool.submit([&, i, client] {
      std::exception_ptr failure;
      try {
        run(entries[i], client);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      outcomes.emplace_back(i, failure);
      done.notify_one();
    });
  }

  ja::StoreForBucket renewed;
  // Outcomes are taken in completion order. Successes are skipped, and the first non-renewable
  // failure ends the loop.
  for (std::size_t taken = 0; taken < entries.size(); ++taken) {
    std::pair<std::size_t, std::exception_ptr> outcome;
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return !outcomes.empty(); });
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    if (!outcome.second) continue;
    const FileEntry& entry = entries[outcome.first];
    try {
      std::rethrow_exception(outcome.second);
    } catch (const ja::ObjectStoreError& error) {
      // The retry runs on this thread with a client from a new session. If the retry throws, that
      // exception leaves transfer_entries unchanged and unwrapped.
      if (is_expired_token(error)) {
        logging::logger()->info("Credentials expired while transferring '{}': renewing them",
                                entry.key);
        renewed = client_of(fresh_session());
        run(entry, renewed);
        continue;
      }
    } catch (...) {
    }
    // Entries not yet started are dropped and running ones are waited for before raising, so no
    // task is still writing when the error reaches the caller.
    pool.cancel();
    pool.wait();
    try {
      std::rethrow_exception(outcome.second);
    } catch (const std::exception& cause) {
      logging::logger()->error("Failed to transfer content for key '{}': {}", entry.key,
                               cause.what());
      // The original failure is nested inside TransferFailedError, so callers can reach it with
      // std::rethrow_if_nested.
      std::throw_with_nested(TransferFailedError(entry.key));
    }
  }
}

}  // namespace veldra::client::api
