#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "vireo/service_client.hpp"

namespace vireo {

struct ObjectBody {
  std::string data;               // the bytes, or
  std::optional<FileRange> file;  // a part of a file, streamed
  std::uint64_t size() const { return file ? file->length : data.size(); }
};

struct HeadObjectResult {
  std::uint64_t content_length = 0;
  std::string etag;
  std::map<std::string, std::string> metadata;  // X-Nimbra-Meta-* without the prefix, lower case
};

struct CompletedPart {
  int part_number;
  std::string etag;
};

// Gets the byte counts of a transfer; answering false cancels it.
using TransferProgress = std::function<bool(std::uint64_t bytes)>;

// One object of a batch write: put_object's arguments.
struct PutObjectItem {
  std::string key;
  ObjectBody body;
  bool if_none_match = false;
  std::map<std::string, std::string> metadata;
  TransferProgress progress;
  const veldra::CancelToken* cancel = nullptr;
};

// One object of a batch read: get_object's arguments.
struct GetObjectItem {
  std::string key;
  std::function<bool(const char*, std::size_t)> sink;
  std::optional<std::string> range;
  const veldra::CancelToken* cancel = nullptr;
  std::function<void(int)> on_body_start;
};

// How one object of a batch ended: its ETag (writes), or what the single call would have raised.
struct BatchOutcome {
  std::string etag;
  std::exception_ptr failure;
};

// The Cask object store of a session (path-style requests below "<endpoint>/cask").
class CaskClient {
 public:
  explicit CaskClient(std::shared_ptr<Session> session, ClientConfig config = {});

  // `if_none_match`: fail with 412 PreconditionFailed when the key exists. A transfer ends with
  // CancelledError when `progress` answers false or `cancel` is cancelled.
  std::string put_object(const std::string& bucket, const std::string& key, const ObjectBody& body,
                         bool if_none_match = false,
                         const std::map<std::string, std::string>& metadata = {},
                         const TransferProgress& progress = {},
                         const veldra::CancelToken* cancel = nullptr);
  // Several writes (reads) at once, all driven by the calling thread, each retried and ending on
  // its own as put_object (get_object) would: the outcomes follow the items' order.
  std::vector<BatchOutcome> put_objects(const std::string& bucket,
                                        const std::vector<PutObjectItem>& items);
  std::vector<BatchOutcome> get_objects(const std::string& bucket,
                                        const std::vector<GetObjectItem>& items);
  std::string copy_object(const std::string& source_bucket, const std::string& source_key,
                          const std::string& bucket, const std::string& key);
  HeadObjectResult head_object(const std::string& bucket, const std::string& key);
  // Streams the object (or `range` "bytes=a-b") to `sink`; returns the answer's headers. With
  // `on_body_start` (run before every attempt's first piece) a failed attempt is retried.
  HttpResponse get_object(const std::string& bucket, const std::string& key,
                          const std::function<bool(const char*, std::size_t)>& sink,
                          const std::optional<std::string>& range = std::nullopt,
                          const veldra::CancelToken* cancel = nullptr,
                          const std::function<void(int)>& on_body_start = {});
  std::string get_object_bytes(const std::string& bucket, const std::string& key,
                               const std::optional<std::string>& range = std::nullopt);
  nlohmann::json list_objects_v2(
      const std::string& bucket, const std::string& prefix, int max_keys = 1000,
      const std::optional<std::string>& continuation_token = std::nullopt);

  std::string create_multipart_upload(const std::string& bucket, const std::string& key);
  std::string upload_part(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int part_number, const ObjectBody& body,
                          const TransferProgress& progress = {},
                          const veldra::CancelToken* cancel = nullptr);
  std::string upload_part_copy(const std::string& bucket, const std::string& key,
                               const std::string& upload_id, int part_number,
                               const std::string& source_bucket, const std::string& source_key,
                               const std::string& source_range);
  std::string complete_multipart_upload(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id,
                                        const std::vector<CompletedPart>& parts,
                                        bool if_none_match = false);
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id);

  // A URL that reads the object without credentials for `expires_in` seconds (at most a week).
  std::string generate_presigned_url(const std::string& bucket, const std::string& key,
                                     long long expires_in = 3600);

  // The transfer manager's download: the object into `file_path` (written to a temporary name
  // beside it and renamed when complete), in parallel ranged GETs when it is large. Progress gets
  // byte counts; answering false, or `cancel` being cancelled, stops the download, removes the
  // partial file and raises CancelledError.
  std::uint64_t download_file(const std::string& bucket, const std::string& key,
                              const std::string& file_path, const TransferProgress& progress = {},
                              const veldra::CancelToken* cancel = nullptr);

  ServiceClient& service() { return client_; }

  static constexpr std::uint64_t MULTIPART_DOWNLOAD_THRESHOLD = 16ull << 20;
  static constexpr std::uint64_t DOWNLOAD_CHUNK = 8ull << 20;
  static constexpr int DOWNLOAD_THREADS = 4;

 private:
  // Sends the requests at once; one outcome each, in order (an ETag or the failure).
  std::vector<BatchOutcome> send_batch(const std::vector<ServiceRequest>& requests);

  ServiceClient client_;
};

}  // namespace vireo
