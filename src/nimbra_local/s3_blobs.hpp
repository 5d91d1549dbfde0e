#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbra_local/blob_backend.hpp"

typedef void CURL;

namespace nimbra_local {

// An S3-compatible bucket named by "s3://BUCKET?endpoint=URL&region=R[&prefix=P][&credentials=F]"
// (path-style requests to URL/BUCKET/PREFIX+ID).
struct S3Location {
  std::string bucket;
  std::string endpoint;
  std::string region = "us-east-1";
  std::string prefix;
  std::string credentials_file;
};
// Throws std::invalid_argument, naming what is wrong (never echoing the value: it may hold a
// secret someone put there by mistake).
S3Location parse_s3_location(std::string_view text);

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};
// From the location's credentials file (INI, section [default], aws_access_key_id and
// aws_secret_access_key; refused unless only its owner may read it), else from the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY). Throws std::runtime_error when there are none.
S3Credentials s3_credentials(const S3Location& location);

// Blobs as objects of an S3-compatible store, through libcurl with its SigV4 signing. A put
// streams the body's file with its known length; a get asks for exactly the range it fills; every
// call (all are idempotent: ids are never reused) is retried on a connection failure or a server
// error, with time-outs on connecting and on a stalled transfer. Deletions are queued and sent by
// one background thread owned by this object. Connections are kept in a pool of handles, each
// used by one call at a time; no lock is held during a call.
class S3Blobs : public BlobBackend {
 public:
  struct Options {
    int attempts = 4;
    std::chrono::milliseconds first_backoff{50};
    std::chrono::milliseconds connect_timeout{5000};
    // A transfer that moves nothing for this long is abandoned (and retried).
    std::chrono::seconds stall_timeout{30};
  };
  S3Blobs(S3Location location, S3Credentials credentials, Options options);
  S3Blobs(S3Location location, S3Credentials credentials)
      : S3Blobs(std::move(location), std::move(credentials), Options{}) {}
  // Blocks until the queued deletions are sent (each tried once more; a store that is down
  // leaves them behind).
  ~S3Blobs() override;
  S3Blobs(const S3Blobs&) = delete;
  S3Blobs& operator=(const S3Blobs&) = delete;

  // Makes the bucket when it does not exist; throws CaskError when the store cannot be reached
  // or refuses the credentials.
  void ensure_bucket();

  BlobPlacement put(const std::string& id, int fd, const std::filesystem::path& path,
                    std::uint64_t size) override;
  std::size_t get(const std::string& id, std::uint64_t offset, char* buffer,
                  std::size_t length) override;
  void remove(const std::string& id) override;
  std::string location() const override;

  // Blocks until every deletion queued so far has been tried (tests).
  void wait_for_deletions();

 private:
  struct Answer {
    long status = 0;
    int curl_code = 0;
  };
  // One request for `path` (below the endpoint), tried up to `attempts` times; `prepare` sets the
  // method and callbacks on a fresh handle before each try. Throws CaskError 503 when every try
  // failed to reach the store or met a server error; other statuses are returned.
  Answer call(const std::string& what, const std::string& path,
              const std::function<void(CURL*)>& prepare, int attempts);
  std::string url(const std::string& path) const;
  std::string object_path(const std::string& id) const;
  CURL* take_handle();
  void give_back(CURL* handle);
  void delete_now(const std::string& id, int attempts);
  void run_deleter();

  S3Location location_;
  S3Credentials credentials_;
  Options options_;
  std::string sigv4_;

  std::mutex handles_mutex_;
  std::vector<CURL*> handles_;

  std::mutex deletions_mutex_;
  std::condition_variable deletions_changed_;
  std::deque<std::string> deletions_;
  int deleting_ = 0;
  bool stopping_ = false;
  std::thread deleter_;
};

}  // namespace nimbra_local
