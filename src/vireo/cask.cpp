/*
 * Builds and sends object-storage requests through a ServiceClient bound to the "cask" service,
 * addressing each object as /bucket/key. Single calls return the header or JSON field their
 * callers need. put_objects and get_objects send a batch through send_many and return one outcome
 * per item in the same order. A multipart upload takes create_multipart_upload's id through
 * upload_part or upload_part_copy, whose ETags go to complete_multipart_upload, or it ends with
 * abort_multipart_upload. download_file sizes the object with a HEAD, fills a fresh partial file
 * in one GET or in parallel ranges, and renames it over the target only after every piece is
 * written and synced.
 */
#include "vireo/cask.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/fd.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "vireo/errors.hpp"

namespace vireo {
namespace {

// The key is appended as given; copy_object and generate_presigned_url encode the path themselves
// where they put it into a header or URL.
std::string object_path(const std::string& bucket, const std::string& key) {
  return "/" + bucket + "/" + key;
}

// The payload is marked unsigned, and a set file takes precedence over in-memory data.
void apply_body(ServiceRequest& request, const ObjectBody& body) {
  request.unsigned_payload = true;
  if (body.file)
    request.body_file = body.file;
  else
    request.body = body.data;
}

// Downloads reach the file in pieces of at least this size: fewer system calls, and the page
// cache filled in large runs rather than libcurl's 16 KiB.
constexpr std::size_t FILE_WRITE_PIECE = 1 << 20;

// Writes all of [data, data + length) at `offset`; LocalIoError names `path` on failure.
void write_all_at(int fd, const char* data, std::size_t length, std::uint64_t offset,
                  const std::string& path) {
  // errno is read straight after the failed write, before anything else can change it.
  if (!veldra::write_all_at(fd, data, length, offset))
    throw LocalIoError(errno, "Cannot write " + path);
}

// No callback gives an empty function, so no hook is installed. A callback returning false throws
// CancelledError from inside the hook, which is how an upload is stopped mid-body.
std::function<void(std::uint64_t)> upload_progress(const TransferProgress& progress) {
  if (!progress) return {};
  return [progress](std::uint64_t bytes) {
    if (!progress(bytes)) throw CancelledError(TRANSFER_CANCELLED);
  };
}

}  // namespace

CaskClient::CaskClient(std::shared_ptr<Session> session, ClientConfig config)
    : client_(std::move(session), "cask", std::move(config)) {}

namespace {

// Shared by put_object and put_objects, so a single put and a batched put send identical requests.
ServiceRequest put_request(const std::string& bucket, const PutObjectItem& item) {
  ServiceRequest request{
      .operation = "PutObject", .method = "PUT", .path = object_path(bucket, item.key)};
  apply_body(request, item.body);
  // With "*" the put only succeeds when no object exists under the key.
  if (item.if_none_match) request.headers["if-none-match"] = "*";
  // Values are percent-encoded on the wire, so any text survives the header.
  for (const auto& [name, value] : item.metadata)
    request.headers["x-nimbra-meta-" + veldra::ascii_lower(name)] = uri_encode(value);
  request.on_upload_progress = upload_progress(item.progress);
  request.cancel = item.cancel;
  return request;
}

// The range text goes out unchanged, and the body is handed to the item's sink as it arrives.
ServiceRequest get_request(const std::string& bucket, const GetObjectItem& item) {
  ServiceRequest request{
      .operation = "GetObject", .method = "GET", .path = object_path(bucket, item.key)};
  if (item.range) request.headers["range"] = *item.range;
  request.on_body = item.sink;
  request.on_body_start = item.on_body_start;
  request.cancel = item.cancel;
  return request;
}

}  // namespace

std::string CaskClient::put_object(const std::string& bucket, const std::string& key,
                                   const ObjectBody& body, bool if_none_match,
                                   const std::map<std::string, std::string>& metadata,
                                   const TransferProgress& progress,
                                   const veldra::CancelToken* cancel) {
  return client_
      .send(put_request(bucket, {.key = key,
                                 .body = body,
                                 .if_none_match = if_none_match,
                                 .metadata = metadata,
                                 .progress = progress,
                                 .cancel = cancel}))
      .header("etag");
}

std::vector<BatchOutcome> CaskClient::send_batch(const std::vector<ServiceRequest>& requests) {
  // Outcomes keep request order. Each copies its failure, and only successful items have their
  // ETag read.
  auto answers = client_.send_many(requests);
  std::vector<BatchOutcome> outcomes(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    outcomes[i].failure = answers[i].failure;
    if (!answers[i].failure) outcomes[i].etag = answers[i].response.header("etag");
  }
  return outcomes;
}

std::vector<BatchOutcome> CaskClient::put_objects(const std::string& bucket,
                                                  const std::vector<PutObjectItem>& items) {
  std::vector<ServiceRequest> requests;
  requests.reserve(items.size());
  for (const auto& item : items) requests.push_back(put_request(bucket, item));
  return send_batch(requests);
}

std::vector<BatchOutcome> CaskClient::get_objects(const std::string& bucket,
                                                  const std::vector<GetObjectItem>& items) {
  std::vector<ServiceRequest> requests;
  requests.reserve(items.size());
  for (const auto& item : items) requests.push_back(get_request(bucket, item));
  return send_batch(requests);
}

std::string CaskClient::copy_object(const std::string& source_bucket, const std::string& source_key,
                                    const std::string& bucket, const std::string& key) {
  ServiceRequest request{
      .operation = "CopyObject", .method = "PUT", .path = object_path(bucket, key)};
  request.headers["x-nimbra-copy-source"] = uri_encode_path(object_path(source_bucket, source_key));
  auto answer = client_.send_json(request);
  // The ETag is read through a JSON pointer, with empty text when the reply lacks it.
  return answer.value("/CopyObjectResult/ETag"_json_pointer, std::string());
}

HeadObjectResult CaskClient::head_object(const std::string& bucket, const std::string& key) {
  auto response =
      client_.send({.operation = "HeadObject", .method = "HEAD", .path = object_path(bucket, key)});
  HeadObjectResult result;
  // A response without content-length counts as 0 bytes; stoull throws on a value that is not a
  // number.
  result.content_length = std::stoull(
      response.header("content-length").empty() ? "0" : response.header("content-length"));
  result.etag = response.header("etag");
  for (const auto& [name, value] : response.headers)
    if (name.starts_with("x-nimbra-meta-")) result.metadata[name.substr(14)] = value;
  return result;
}

HttpResponse CaskClient::get_object(const std::string& bucket, const std::string& key,
                                    const std::function<bool(const char*, std::size_t)>& sink,
                                    const std::optional<std::string>& range,
                                    const veldra::CancelToken* cancel,
                                    const std::function<void(int)>& on_body_start) {
  return client_.send(get_request(bucket, {.key = key,
                                           .sink = sink,
                                           .range = range,
                                           .cancel = cancel,
                                           .on_body_start = on_body_start}));
}

std::string CaskClient::get_object_bytes(const std::string& bucket, const std::string& key,
                                         const std::optional<std::string>& range) {
  ServiceRequest request{
      .operation = "GetObject", .method = "GET", .path = object_path(bucket, key)};
  if (range) request.headers["range"] = *range;
  // Unlike get_object, this keeps the whole object in memory and returns it.
  return client_.send(request).body;
}

nlohmann::json CaskClient::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                           int max_keys,
                                           const std::optional<std::string>& continuation_token) {
  ServiceRequest request{.operation = "ListObjectsV2", .method = "GET", .path = "/" + bucket};
  // max-keys caps one page. The continuation token from a previous reply fetches the next page and
  // is left out for the first.
  request.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(max_keys)}};
  if (continuation_token) request.query.emplace_back("continuation-token", *continuation_token);
  return client_.send_json(request);
}

std::string CaskClient::create_multipart_upload(const std::string& bucket, const std::string& key) {
  ServiceRequest request{
      .operation = "CreateMultipartUpload", .method = "POST", .path = object_path(bucket, key)};
  // The bare uploads parameter marks this POST as starting an upload. A reply without UploadId
  // gives empty text.
  request.query = {{"uploads", ""}};
  return client_.send_json(request).value("UploadId", std::string());
}

std::string CaskClient::upload_part(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id, int part_number,
                                    const ObjectBody& body, const TransferProgress& progress,
                                    const veldra::CancelToken* cancel) {
  ServiceRequest request{
      .operation = "UploadPart", .method = "PUT", .path = object_path(bucket, key)};
  // partNumber and uploadId tie the part to the upload; the returned ETag must be kept with its
  // number for complete_multipart_upload.
  request.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  apply_body(request, body);
  request.on_upload_progress = upload_progress(progress);
  request.cancel = cancel;
  return client_.send(request).header("etag");
}

std::string CaskClient::upload_part_copy(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, int part_number,
                                         const std::string& source_bucket,
                                         const std::string& source_key,
                                         const std::string& source_range) {
  ServiceRequest request{
      .operation = "UploadPartCopy", .method = "PUT", .path = object_path(bucket, key)};
  request.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  request.headers["x-nimbra-copy-source"] = uri_encode_path(object_path(source_bucket, source_key));
  // The range is passed through unchanged, so the caller formats it.
  request.headers["x-nimbra-copy-source-range"] = source_range;
  return client_.send_json(request).value("/CopyPartResult/ETag"_json_pointer, std::string());
}

std::string CaskClient::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                                  const std::string& upload_id,
                                                  const std::vector<CompletedPart>& parts,
                                                  bool if_none_match) {
  nlohmann::json body = {{"Parts", nlohmann::json::array()}};
  // Parts are listed in the order given, each number with its ETag.
  for (const auto& part : parts)
    body["Parts"].push_back({{"PartNumber", part.part_number}, {"ETag", part.etag}});
  ServiceRequest request{
      .operation = "CompleteMultipartUpload", .method = "POST", .path = object_path(bucket, key)};
  request.query = {{"uploadId", upload_id}};
  request.headers["content-type"] = "application/json";
  request.body = body.dump();
  // With "*" completion only succeeds when the key holds no object.
  if (if_none_match) request.headers["if-none-match"] = "*";
  return client_.send_json(request).value("ETag", std::string());
}

void CaskClient::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id) {
  ServiceRequest request{
      .operation = "AbortMultipartUpload", .method = "DELETE", .path = object_path(bucket, key)};
  request.query = {{"uploadId", upload_id}};
  client_.send(request);
}

std::string CaskClient::generate_presigned_url(const std::string& bucket, const std::string& key,
                                               long long expires_in) {
  const auto& endpoint = client_.endpoint();
  // The endpoint's base path is included, so the signature covers the path actually requested.
  const std::string path = endpoint.base_path + object_path(bucket, key);
  // Signed with the session's current credentials and region at the present time; expires_in
  // passes straight through.
  auto query = presign_query(endpoint.host, path, client_.session()->credentials(),
                             client_.session()->region(), client_.signing_service(), expires_in,
                             std::chrono::system_clock::now());
  std::string url = endpoint.scheme + "://" + endpoint.host + uri_encode_path(path);
  // The first pair follows ?, the rest follow &, and names and values are each percent-encoded.
  for (std::size_t i = 0; i < query.size(); ++i)
    url += (i ? "&" : "?") + uri_encode(query[i].first) + "=" + uri_encode(query[i].second);
  return url;
}

std::uint64_t CaskClient::download_file(const std::string& bucket, const std::string& key,
                                        const std::string& file_path,
                                        const TransferProgress& progress,
                                        const veldra::CancelToken* cancel) {
  // The HEAD size decides between one request and ranges, and it is also the value returned.
  const std::uint64_t size = head_object(bucket, key).content_length;
  // A name of its own, so that two downloads of one file never write into each other.
  const std::string partial = file_path + ".part-" + veldra::random_hex(6);
  // O_EXCL makes the open fail rather than reuse an existing file of that name.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw LocalIoError(errno, "Cannot write " + partial);

  // Range tasks report from several threads; the mutex keeps progress calls one at a time.
  std::mutex progress_mutex;
  std::atomic<bool> stop{false};
  auto report = [&](std::uint64_t bytes) {
    // Once stop is set or the token is cancelled, false goes back through on_body.
    if (stop || (cancel && cancel->cancelled())) return false;
    if (!progress) return true;
    std::lock_guard lock(progress_mutex);
    return progress(bytes);
  };
  // Fetches [first, last] into the file at the same offset, gathering the pieces into writes of
  // FILE_WRITE_PIECE; a retried attempt starts over.
  auto fetch = [&](std::uint64_t first, std::uint64_t last, bool ranged) {
    std::uint64_t offset = first;  // where `pending` goes in the file
    std::string pending;
    auto flush = [&] {
      // Writes the buffered bytes at offset and moves offset past them.
      write_all_at(fd, pending.data(), pending.size(), offset, partial);
      offset += pending.size();
      pending.clear();
    };
    ServiceRequest request{
        .operation = "GetObject", .method = "GET", .path = object_path(bucket, key)};
    // The single-request path sends no range header, so an empty object needs no valid range.
    if (ranged) request.headers["range"] = fmt::format("bytes={}-{}", first, last);
    request.cancel = cancel;
    request.on_body_start = [&](int) {
      offset = first;
      pending.clear();
    };
    request.on_body = [&](const char* data, std::size_t length) {
      // Reserved once per fetch, so appends do not reallocate.
      if (pending.capacity() < FILE_WRITE_PIECE) pending.reserve(FILE_WRITE_PIECE);
      // Flushed before it would overgrow: with 900 KiB pending and 200 KiB arriving, the 900 KiB
      // are written first.
      if (pending.size() + length > FILE_WRITE_PIECE) flush();
      // A chunk of a whole piece or more skips the buffer. Any pending bytes were flushed just
      // above, so file order holds.
      if (length >= FILE_WRITE_PIECE) {
        write_all_at(fd, data, length, offset, partial);
        offset += length;
      } else {
        pending.append(data, length);
      }
      return report(length);
    };
    client_.send(request);
    // Writes whatever remains after the last chunk.
    flush();
  };

  std::exception_ptr failure;
  try {
    if (size < MULTIPART_DOWNLOAD_THRESHOLD) {
      // The guard keeps size - 1 from wrapping on an empty object.
      fetch(0, size ? size - 1 : 0, false);
    } else {
      // Ranges in order on a pool owned by this call; the first failure stops the rest.
      std::mutex failure_mutex;
      veldra::ThreadPool pool({.threads = DOWNLOAD_THREADS, .name = "download"});
      // With a size of 2.5 chunks the ranges are [0, C-1], [C, 2C-1] and [2C, size-1]. stop also
      // ends submission early.
      for (std::uint64_t first = 0; first < size && !stop; first += DOWNLOAD_CHUNK) {
        const std::uint64_t last = std::min(size, first + DOWNLOAD_CHUNK) - 1;
        (void)pool.submit([&, first, last] {
          // Tasks queued before a failure do nothing once stop is set.
          if (stop) return;
          try {
            fetch(first, last, true);
          } catch (...) {
            std::lock_guard lock(failure_mutex);
            // Only the first failure is kept; later ones are dropped.
            if (!failure) failure = std::current_exception();
            stop = true;
          }
        });
      }
      // Waits for every task before the locals they reference go out of scope.
      pool.wait();
    }
  } catch (...) {
    // Catches failures of the single-request path or of creating the pool.
    failure = std::current_exception();
  }
  // Synced only after a download with no failure, so the renamed file's data has been flushed to
  // disk.
  if (!failure && ::fsync(fd) != 0)
    failure = std::make_exception_ptr(LocalIoError(errno, "Cannot write " + partial));
  // Closed in every case; a close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && !failure)
    failure = std::make_exception_ptr(LocalIoError(errno, "Cannot write " + partial));
  // rename replaces an existing file_path in one step, so readers see either the old file or the
  // complete new one.
  if (!failure && ::rename(partial.c_str(), file_path.c_str()) != 0)
    failure = std::make_exception_ptr(LocalIoError(errno, "Cannot write " + file_path));
  if (failure) {
    ::unlink(partial.c_str());
    std::rethrow_exception(failure);
  }
  return size;
}

}  // namespace vireo
