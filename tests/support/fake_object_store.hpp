/*
 * An in-memory object store for tests. Each FakeStore implements the ObjectStore interface over
 * one bucket of a FakeWorld that it shares with other stores, so copies across buckets and
 * multipart uploads all see the same objects. Most calls (not list, get or presign_get) first go
 * through FakeWorld::record, which logs a line that tests query with calls_named and lets the fail
 * hook throw. A multipart upload lives in FakeWorld::uploads from create_multipart until
 * complete_multipart assembles its parts into a bucket object or abort_multipart drops it.
 */
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job_attachments/object_store.hpp"

namespace veldra::testing {

namespace ja = job_attachments;

// Buckets of objects in memory, shared by the FakeStore of each bucket. An object holds its bytes,
// or only a size for large ones whose byte i is i % 251 (never materialised: copies of such
// objects move sizes, not bytes). Every call is recorded; `fail` may throw before any call.
class FakeWorld {
 public:
  // size holds for both kinds of object; for an object with bytes it equals the length of data.
  struct Object {
    std::optional<std::string> data;  // absent: the i % 251 pattern
    std::uint64_t size = 0;
  };
  // One multipart upload in progress, keyed by its id; offsets is filled only by upload_part_copy,
  // for the order check in complete_multipart.
  struct Upload {
    std::string bucket, key;
    std::map<int, Object> parts;  // part number -> piece (pattern pieces record offsets)
    std::map<int, std::uint64_t> offsets;
  };

  // Replaces any object already under the key; the size is read before the move because the move
  // may leave data empty.
  void put_data(const std::string& bucket, const std::string& key, std::string data) {
    std::lock_guard lock(mutex);
    const auto size = data.size();
    buckets[bucket][key] = {std::move(data), size};
  }
  void put_pattern(const std::string& bucket, const std::string& key, std::uint64_t size) {
    std::lock_guard lock(mutex);
    buckets[bucket][key] = {std::nullopt, size};
  }
  // Returns a copy taken under the lock, so the caller can read it after the mutex is released; a
  // missing bucket or key gives nullopt.
  std::optional<Object> find(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mutex);
    auto b = buckets.find(bucket);
    if (b == buckets.end()) return std::nullopt;
    auto o = b->second.find(key);
    if (o == b->second.end()) return std::nullopt;
    return o->second;
  }
  std::vector<std::string> calls_named(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& call : calls)
      if (call.starts_with(prefix)) out.push_back(call);
    return out;
  }
  // The hook is copied under the lock and called after it is released, so a hook may call back
  // into the world (calls_named, find) without deadlocking on the non-recursive mutex. The call is
  // logged before the hook runs, so a call the hook makes throw still appears in calls.
  void record(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      hook = fail;
    }
    if (hook) hook(call);
  }

  // Guards every member below; FakeStore locks it around uploads and buckets only after calling
  // record or find, which take it themselves.
  std::mutex mutex;
  std::map<std::string, std::map<std::string, Object>> buckets;
  // Uploads by id, from create_multipart until complete_multipart or abort_multipart erases them.
  std::map<std::string, Upload> uploads;
  std::vector<std::string> calls;
  // Optional; throwing from it fails that store call before the call touches any object.
  std::function<void(const std::string& call)> fail;
  // Counter behind create_multipart's ids, so the first id is upload-1.
  int next_upload = 0;
};

// The period of 251 is prime, so the pattern never lines up with power-of-two chunk or part sizes.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>(i % 251); }

class FakeStore : public ja::ObjectStore {
 public:
  FakeStore(std::shared_ptr<FakeWorld> world, std::string bucket)
      : world_(std::move(world)), bucket_(std::move(bucket)) {}

  // The options are ignored and the etag is always the fixed text etag.
  std::string put(const std::string& key, std::string_view data,
                  const ja::PutOptions& = {}) override {
    world_->record("put " + bucket_ + "/" + key);
    world_->put_data(bucket_, key, std::string(data));
    return "etag";
  }
  // File slices are not handled here: the call is recorded, then fails with a PERMANENT error.
  std::string put_file(const std::string& key, const ja::FileSlice&,
                       const ja::PutOptions& = {}) override {
    world_->record("put_file " + key);
    throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::PERMANENT, "not in the fake");
  }
  std::string create_multipart(const std::string& key) override {
    world_->record("create " + bucket_ + "/" + key);
    std::lock_guard lock(world_->mutex);
    // The id is taken under the world's lock, so concurrent creates get distinct ids.
    const std::string id = "upload-" + std::to_string(++world_->next_upload);
    world_->uploads[id] = {bucket_, key, {}, {}};
    return id;
  }
  std::string upload_part(const std::string& key, const std::string&, int, const ja::FileSlice&,
                          const ja::TransferOptions& = {}) override {
    world_->record("upload_part " + key);
    throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::PERMANENT, "not in the fake");
  }
  std::string upload_part_data(const std::string& key, const std::string& upload_id,
                               int part_number, std::string data,
                               const ja::TransferOptions& = {}) override {
    // The record holds the key, the part number and the byte count, not the bytes.
    world_->record(fmt::format("upload_part_data {} {} {}", key, part_number, data.size()));
    std::lock_guard lock(world_->mutex);
    // A later upload of the same part number replaces the earlier piece; an unknown upload id
    // throws std::out_of_range.
    world_->uploads.at(upload_id).parts[part_number] = {std::string(data), data.size()};
    return fmt::format("etag-{}", part_number);
  }
  std::string upload_part_copy(const std::string& key, const std::string& upload_id,
                               int part_number, const std::string& source_bucket,
                               const std::string& source_key, const ja::ByteRange& range) override {
    world_->record(fmt::format("upload_part_copy {} {} {}/{} bytes={}-{}", key, part_number,
                               source_bucket, source_key, range.first, range.last));
    auto source = world_->find(source_bucket, source_key);
    // A missing source, or a range that reaches past its end, answers as NoSuchKey with 404. The
    // range is inclusive: bytes=0-99 of a 100-byte object passes, but 0-100 does not.
    if (!source || range.last >= source->size)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "NoSuchKey", "404", 404);
    std::lock_guard lock(world_->mutex);
    auto& upload = world_->uploads.at(upload_id);
    ja::ByteRange r = range;
    // The range is inclusive, so 100-199 gives a piece of 100 bytes; a pattern source yields a
    // piece that holds only that size.
    FakeWorld::Object piece{std::nullopt, r.last - r.first + 1};
    if (source->data) piece.data = source->data->substr(r.first, piece.size);
    upload.parts[part_number] = piece;
    // The offset is kept for both kinds of source; complete_multipart checks it only for pattern
    // pieces.
    upload.offsets[part_number] = r.first;
    return fmt::format("etag-{}", part_number);
  }
  std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                 const std::vector<ja::CompletedPart>& parts,
                                 bool = false) override {
    world_->record(fmt::format("complete {} {}", key, parts.size()));
    std::lock_guard lock(world_->mutex);
    auto& upload = world_->uploads.at(upload_id);
    FakeWorld::Object whole{std::string(), 0};
    bool pattern = false;
    // Parts are taken in the caller's order. Each must have been uploaded (at throws otherwise)
    // and must carry the etag this fake returned for it.
    for (const auto& part : parts) {
      const auto& piece = upload.parts.at(part.part_number);
      if (part.etag != fmt::format("etag-{}", part.part_number))
        throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::PERMANENT, "InvalidPart");
      if (!piece.data) {
        // A pattern piece must continue the object where the previous one ended.
        if (upload.offsets.at(part.part_number) != whole.size)
          throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::PERMANENT, "InvalidPartOrder");
        pattern = true;
      } else {
        whole.data->append(*piece.data);
      }
      // whole.size counts every piece, so it is the offset the next pattern piece must start at.
      // For example, copies of bytes 0-99 and 100-199 listed in that order match 0 and then 100,
      // giving a 200-byte pattern object; listed the other way round, the first offset of 100
      // differs from 0 and fails with InvalidPartOrder.
      whole.size += piece.size;
    }
    // Any pattern piece turns the result into a pattern object of the summed size, and the bytes
    // appended from data pieces are dropped.
    if (pattern) whole.data.reset();
    // This replaces any object under the key and ends the upload, so completing the same id again
    // throws std::out_of_range.
    world_->buckets[bucket_][key] = whole;
    world_->uploads.erase(upload_id);
    return "etag";
  }
  void abort_multipart(const std::string& key, const std::string& upload_id) override {
    world_->record("abort " + key);
    std::lock_guard lock(world_->mutex);
    world_->uploads.erase(upload_id);
  }
  ja::ListPage list(const std::string&, int = 1000,
                    const std::optional<std::string>& = std::nullopt) override {
    return {};
  }
  ja::ObjectInfo head(const std::string& key) override {
    world_->record("head " + bucket_ + "/" + key);
    auto object = world_->find(bucket_, key);
    if (!object) throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "404", "404", 404);
    // Only the size is filled in.
    return {.key = key, .size = object->size};
  }
  std::string get(const std::string& key, const std::optional<ja::ByteRange>& = {}) override {
    auto object = world_->find(bucket_, key);
    // Pattern objects have no bytes to return, so they answer NOT_FOUND just like missing keys.
    if (!object || !object->data)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "404", "404", 404);
    return *object->data;
  }
  // Streams in pieces of `piece` bytes (odd-sized on purpose, so chunks never line up).
  void get_to_sink(const std::string& key, const ja::ByteSink& sink,
                   const std::optional<ja::ByteRange>& = std::nullopt,
                   const ja::TransferOptions& = {}) override {
    world_->record("get " + bucket_ + "/" + key);
    auto object = world_->find(bucket_, key);
    if (!object) throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "404", "404", 404);
    // restart, when set, is called once before any write.
    if (sink.restart) sink.restart();
    constexpr std::uint64_t piece = 3'000'017;
    std::string buffer;
    for (std::uint64_t at = 0; at < object->size; at += piece) {
      // A 7,000,000-byte object goes out as 3,000,017, then 3,000,017, then 999,966 bytes.
      const std::uint64_t n = std::min(piece, object->size - at);
      if (object->data) {
        buffer = object->data->substr(at, n);
      } else {
        buffer.resize(n);
        // The absolute offset at + i is used, so the pattern carries on across chunk boundaries.
        for (std::uint64_t i = 0; i < n; ++i) buffer[i] = pattern_byte(at + i);
      }
      // A false return from write ends the stream without an error.
      if (!sink.write(buffer.data(), buffer.size())) return;
    }
  }
  std::string presign_get(const std::string& key, std::chrono::seconds) override {
    return "https://fake/" + bucket_ + "/" + key + "?sig=SECRET";
  }
  std::string copy_object(const std::string& source_bucket, const std::string& source_key,
                          const std::string& key) override {
    world_->record("copy " + source_bucket + "/" + source_key + " " + bucket_ + "/" + key);
    auto source = world_->find(source_bucket, source_key);
    if (!source)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::NOT_FOUND, "NoSuchKey", "404", 404);
    std::lock_guard lock(world_->mutex);
    // The whole Object is copied, so a pattern source stays a pattern object of the same size.
    world_->buckets[bucket_][key] = *source;
    return "etag";
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::string bucket_;
};

}  // namespace veldra::testing
