/*
 * Declares the ObjectStore that works on one bucket through a vireo::CaskClient that it shares
 * with other holders. Every operation of the ObjectStore interface is overridden here: single puts
 * and gets, multipart uploads and part copies, listing, head, presigning, server-side copies, and
 * the batch calls put_files and get_to_sinks. The forward declaration of vireo::CaskClient lets
 * this header name the client without its definition.
 */
#pragma once

#include <memory>
#include <string>

#include "job_attachments/object_store.hpp"

namespace vireo {
class CaskClient;
}

namespace veldra::job_attachments {

// The ObjectStore of one bucket of Cask, through vireo's client (which signs and retries).
class CaskObjectStore : public ObjectStore {
 public:
  // Both the client and the bucket are fixed at construction; no member shown changes them
  // afterwards, so every call of one store addresses the same bucket.
  CaskObjectStore(std::shared_ptr<vireo::CaskClient> client, std::string bucket);

  std::string put(const std::string& key, std::string_view data,
                  const PutOptions& options = {}) override;
  std::string put_file(const std::string& key, const FileSlice& source,
                       const PutOptions& options = {}) override;
  std::string create_multipart(const std::string& key) override;
  // A multipart upload is addressed by key and upload_id through upload_part, upload_part_copy and
  // upload_part_data, and is ended by complete_multipart with the collected parts or by
  // abort_multipart.
  std::string upload_part(const std::string& key, const std::string& upload_id, int part_number,
                          const FileSlice& source, const TransferOptions& options = {}) override;
  std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                 const std::vector<CompletedPart>& parts,
                                 bool if_none_match = false) override;
  void abort_multipart(const std::string& key, const std::string& upload_id) override;
  // max_keys caps one page; passing back a continuation token asks for the page after the one that
  // produced it.
  ListPage list(const std::string& prefix, int max_keys = 1000,
                const std::optional<std::string>& next_token = std::nullopt) override;
  ObjectInfo head(const std::string& key) override;
  std::string get(const std::string& key,
                  const std::optional<ByteRange>& range = std::nullopt) override;
  void get_to_sink(const std::string& key, const ByteSink& sink,
                   const std::optional<ByteRange>& range = std::nullopt,
                   const TransferOptions& options = {}) override;
  // One thread drives the whole batch (vireo's transfers over libcurl's multi interface).
  std::vector<BatchResult> put_files(const std::vector<PutFileItem>& items) override;
  std::vector<BatchResult> get_to_sinks(const std::vector<GetItem>& items) override;
  std::string presign_get(const std::string& key, std::chrono::seconds expires_in) override;
  std::string copy_object(const std::string& source_bucket, const std::string& source_key,
                          const std::string& key) override;
  std::string upload_part_copy(const std::string& key, const std::string& upload_id,
                               int part_number, const std::string& source_bucket,
                               const std::string& source_key, const ByteRange& range) override;
  std::string upload_part_data(const std::string& key, const std::string& upload_id,
                               int part_number, std::string data,
                               const TransferOptions& options = {}) override;

  // The reference stays valid only as long as the store lives.
  const std::string& bucket() const { return bucket_; }

 private:
  // Shared ownership: the client outlives this store as long as any other holder keeps it.
  std::shared_ptr<vireo::CaskClient> client_;
  std::string bucket_;
};

}  // namespace veldra::job_attachments
