#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "job_attachments/object_store.hpp"
#include "vireo/http.hpp"

// Content hashes of remote objects, computed while the bytes stream past: nothing is written to
// disk and nothing beyond the transport's own buffer is held, so any size hashes in constant
// memory. Used to learn the content-addressed key of content that is copied or uploaded from
// somewhere other than the local disk.
namespace veldra::job_attachments {

inline constexpr std::uint64_t STREAMING_CHUNK_SIZE = 33554432;  // 32 MiB

// What a streamed hash learns about one object.
struct HashedObject {
  std::string key;
  std::string hash;  // XXH128, 32 lower-case hex digits
  std::uint64_t size = 0;
};

// Called with (bytes read so far, total size) after every chunk of `chunk_size` bytes and after
// the last, shorter one. May be called from any thread that runs a hasher.
using StreamProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The URL with its query string and fragment (and any user information) cut: scheme, host and
// path only. A presigned URL's signature never reaches a message or a log through this.
std::string redact_url(std::string_view url);

// One HTTP exchange; the hasher's seam for tests (vireo::perform by default).
using HttpTransport =
    std::function<vireo::HttpResponse(const vireo::HttpRequest&, const vireo::ClientConfig&)>;

class PresignedUrlHasher {
 public:
  explicit PresignedUrlHasher(std::uint64_t chunk_size = STREAMING_CHUNK_SIZE,
                              HttpTransport transport = {});

  // GETs `url` and hashes its body as it arrives; returns (hex digest, size). A 4xx or 5xx answer
  // raises std::runtime_error "HTTP {status} for URL: {url}" with the URL redacted; an answer
  // without Content-Length, or whose body does not match it, raises std::runtime_error. Transport
  // failures raise vireo's errors, whose texts never carry the URL.
  std::pair<std::string, std::uint64_t> hash_url(const std::string& url,
                                                 const StreamProgress& progress = {}) const;

 private:
  std::uint64_t chunk_size_;
  HttpTransport transport_;
};

// The object store of a bucket (one client, any bucket).
using StoreForBucket = std::function<std::shared_ptr<ObjectStore>(const std::string& bucket)>;

class CaskStreamingHasher {
 public:
  explicit CaskStreamingHasher(StoreForBucket client,
                               std::uint64_t chunk_size = STREAMING_CHUNK_SIZE);

  // Hashes the object as it streams from the store; returns (hex digest, size). The size is the
  // object's length as the store reports it. The store's errors pass unchanged; a body that does
  // not match that length raises std::runtime_error.
  std::pair<std::string, std::uint64_t> hash_object(const std::string& bucket,
                                                    const std::string& key,
                                                    const StreamProgress& progress = {}) const;

 private:
  StoreForBucket client_;
  std::uint64_t chunk_size_;
};

}  // namespace veldra::job_attachments
