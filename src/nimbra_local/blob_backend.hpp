#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace nimbra_local {

// A blob that is not there (never stored, or deleted).
struct BlobMissing : std::runtime_error {
  explicit BlobMissing(const std::string& id) : std::runtime_error("No blob " + id) {}
};

// What the object store's committer still does for a new blob, with its batch and before the
// index names the blob: sync the data of `fd`, move `from` to `to`, sync `to`'s directory. Empty
// (no descriptor) for a store that holds the blob once put() returns.
struct BlobPlacement {
  int fd = -1;
  std::filesystem::path from;
  std::filesystem::path to;
  explicit operator bool() const { return fd >= 0; }
};

// Where object bytes live: immutable blobs under ids the object store makes up (fresh for every
// blob, so a put never overwrites). A blob is put once, read by ranges and deleted; which key maps
// to which blobs, and everything conditional, lives in the object index. Ids are relative paths
// of lower-case hex names ("objects/NAME", "parts/UPLOAD/NAME").
//
// Errors: a store that cannot be reached, or answers with a server failure after the retries,
// throws CaskError 503 (the client request may be retried); a failure of the local disk throws
// the CaskError of the file system (507 for a full disk).
class BlobBackend {
 public:
  virtual ~BlobBackend() = default;
  // Stores the `size` bytes at the start of `fd` (the finished body, a file at `path` that stays
  // the caller's) as blob `id`. Returns what is left for the committer; the local files leave all
  // of it (the body's own file becomes the blob).
  virtual BlobPlacement put(const std::string& id, int fd, const std::filesystem::path& path,
                            std::uint64_t size) = 0;
  // Up to `length` bytes of blob `id` from `offset`: fewer only at its end, 0 from its end on.
  // Throws BlobMissing when there is no such blob.
  virtual std::size_t get(const std::string& id, std::uint64_t offset, char* buffer,
                          std::size_t length) = 0;
  // Deletes blob `id` (a missing one is no error). Never waits for the network: a remote store
  // deletes in the background, so this may run under the object store's locks.
  virtual void remove(const std::string& id) = 0;
  // The directory where each blob is the file named by its id (read by descriptor: sendfile,
  // copy_file_range), or null for a remote store.
  virtual const std::filesystem::path* directory() const { return nullptr; }
  // Where the blobs are, as recorded in the index: "files", or "s3://BUCKET/PREFIX". No secret.
  virtual std::string location() const = 0;
};

// The default: blobs as files under the state directory (objects/, parts/UPLOAD/).
class LocalBlobs : public BlobBackend {
 public:
  explicit LocalBlobs(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}
  BlobPlacement put(const std::string& id, int fd, const std::filesystem::path& path,
                    std::uint64_t size) override;
  std::size_t get(const std::string& id, std::uint64_t offset, char* buffer,
                  std::size_t length) override;
  void remove(const std::string& id) override;
  const std::filesystem::path* directory() const override { return &state_dir_; }
  std::string location() const override { return "files"; }

 private:
  std::filesystem::path state_dir_;
};

// The blob backend a `--blobs` value names: empty or "files" for the local files under
// `state_dir`, "s3://BUCKET?endpoint=URL&region=R[&prefix=P][&credentials=FILE]" for an
// S3-compatible store (the bucket is made when missing). Throws std::invalid_argument for a value
// it cannot read, CaskError when the store cannot be reached.
std::unique_ptr<BlobBackend> open_blob_backend(const std::string& blobs,
                                               const std::filesystem::path& state_dir);
// Reads a `--blobs` value without opening anything: throws std::invalid_argument as above.
void check_blob_location(const std::string& blobs);

}  // namespace nimbra_local
