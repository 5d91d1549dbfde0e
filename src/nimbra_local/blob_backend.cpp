/*
 * Implements the local-file blob backend and chooses a backend from a --blobs value. Local blobs
 * are files named by id under the state directory: put hands the body's own file to the committer,
 * get reads ranges with pread, and remove unlinks.
 */
#include "nimbra_local/blob_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"
#include "nimbra_local/object_store.hpp"
#include "nimbra_local/s3_blobs.hpp"

namespace nimbra_local {
namespace fs = std::filesystem;

BlobPlacement LocalBlobs::put(const std::string& id, int fd, const fs::path& path,
                              std::uint64_t /*size*/) {
  // Nothing is copied here. The committer later syncs fd and moves path to the id's file, so the
  // size is not needed.
  return {fd, path, state_dir_ / id};
}

std::size_t LocalBlobs::get(const std::string& id, std::uint64_t offset, char* buffer,
                            std::size_t length) {
  veldra::UniqueFd fd(::open((state_dir_ / id).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) throw BlobMissing(id);
    throw CaskError(500, "InternalError",
                    fmt::format("Cannot read the stored object: {}", std::strerror(errno)));
  }
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so the loop reads on at offset + got and retries
  // EINTR. It stops at end of file, so offset 90 and length 20 on a 100-byte blob return 10.
  while (got < length) {
    const ssize_t n =
        ::pread(fd.get(), buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw CaskError(500, "InternalError",
                      fmt::format("Cannot read the stored object: {}", std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void LocalBlobs::remove(const std::string& id) {
  // Failures of unlink and rmdir are ignored, so a missing blob is no error. rmdir removes only an
  // empty directory, so it fails while other parts remain.
  const fs::path path = state_dir_ / id;
  ::unlink(path.c_str());
  // A finished upload's directory goes with its last part.
  if (id.starts_with("parts/")) ::rmdir(path.parent_path().c_str());
}

void check_blob_location(const std::string& blobs) {
  if (blobs.empty() || blobs == "files") return;
  if (blobs.starts_with("s3://")) {
    // Called only to validate: the parse throws on a value it cannot read, and its result is
    // dropped.
    parse_s3_location(blobs);
    return;
  }
  // Not echoed: a value meant as a location may hold a secret.
  throw std::invalid_argument("--blobs takes files or s3://BUCKET?endpoint=URL&region=REGION");
}

std::unique_ptr<BlobBackend> open_blob_backend(const std::string& blobs,
                                               const fs::path& state_dir) {
  check_blob_location(blobs);
  if (blobs.empty() || blobs == "files") return std::make_unique<LocalBlobs>(state_dir);
  const S3Location location = parse_s3_location(blobs);
  auto store = std::make_unique<S3Blobs>(location, s3_credentials(location));
  // Makes the bucket when missing, so an unreachable store fails when the backend is opened.
  store->ensure_bucket();
  return store;
}

}  // namespace nimbra_local
