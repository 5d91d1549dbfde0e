/*
 * Adapts vireo's CaskClient to the object-store calls of job attachments, bound to one bucket.
 * Each method forwards its arguments to one client call wrapped in translated(), which turns
 * vireo's exceptions into ObjectStoreError with a kind chosen by classify(). Byte ranges become
 * HTTP Range headers, and file slices become vireo file bodies. The batch methods put_files and
 * get_to_sinks report failures per item: each item's failure is translated into an exception_ptr
 * in its BatchResult, at the same position as its item. presign_get maps its own errors instead of
 * using translated().
 */
#include "job_attachments/cask_object_store.hpp"

#include <fmt/format.h>

#include "vireo/cask.hpp"
#include "vireo/errors.hpp"

namespace veldra::job_attachments {
namespace {

using Kind = ObjectStoreErrorKind;

// Order matters: ExpiredToken is tested first, so an expired token reported with status 403 is
// EXPIRED_TOKEN, not ACCESS_DENIED, and a 404 is NOT_FOUND before any retry check. For example,
// status 403 with another code gives ACCESS_DENIED, and a status that vireo counts as retryable
// gives TRANSIENT.
Kind classify(const vireo::RequestError& error) {
  const auto& code = error.code();
  const int status = error.status();
  if (code == "ExpiredToken") return Kind::EXPIRED_TOKEN;
  if (status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" || code == "NoSuchUpload")
    return Kind::NOT_FOUND;
  if (status == 412 || code == "PreconditionFailed") return Kind::PRECONDITION_FAILED;
  if (status == 401 || status == 403) return Kind::ACCESS_DENIED;
  if (vireo::is_retryable(status, code)) return Kind::TRANSIENT;  // the retries ran out
  return Kind::PERMANENT;
}

// Runs one call of vireo's client and turns its failures into ObjectStoreError; a cancellation
// (veldra::Cancelled) passes through unchanged.
template <typename Call>
auto translated(Call&& call) {
  try {
    return call();
  } catch (const vireo::RequestError& error) {
    throw ObjectStoreError(classify(error), error.what(), error.code(), error.status());
  } catch (const vireo::LocalIoError& error) {
    throw ObjectStoreError(Kind::LOCAL_IO, error.what(), "", 0, error.error_number());
  } catch (const vireo::NetworkError& error) {
    // No answer at all after the retries: the store is not there (refused, reset, timed out).
    throw ObjectStoreError(Kind::TRANSIENT, error.what(), std::string(UNREACHABLE_CODE));
  } catch (const vireo::CoreError& error) {
    // Credentials that cannot be found or refreshed, a malformed answer.
    throw ObjectStoreError(Kind::PERMANENT, error.what());
  }
}

// A failure of one item of a batch, as translated() would have raised it.
std::exception_ptr translated_failure(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    // The failure is rethrown inside translated, so a batch item fails with the same
    // ObjectStoreError a single call would raise. catch (...) hands back whatever comes out,
    // whether translated or passed through unchanged. The lambda names int only to give translated
    // a return type, since it always throws.
    translated([&]() -> int { std::rethrow_exception(failure); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::optional<std::string> range_header(const std::optional<ByteRange>& range) {
  if (!range) return std::nullopt;
  // HTTP byte ranges include both ends: first 0 and last 1023 give "bytes=0-1023", the first 1024
  // bytes.
  return fmt::format("bytes={}-{}", range->first, range->last);
}

vireo::ObjectBody body_of(const FileSlice& source) {
  // The slice is handed to vireo as a path, offset, length and descriptor, not as bytes read here.
  return {.file = vireo::FileRange{source.path.string(), source.offset, source.length, source.fd}};
}

}  // namespace

CaskObjectStore::CaskObjectStore(std::shared_ptr<vireo::CaskClient> client, std::string bucket)
    : client_(std::move(client)), bucket_(std::move(bucket)) {}

std::string CaskObjectStore::put(const std::string& key, std::string_view data,
                                 const PutOptions& options) {
  return translated([&] {
    // The view is copied into an owned std::string, which is the type the body's data field holds.
    return client_->put_object(bucket_, key, {.data = std::string(data)}, options.if_none_match,
                               options.metadata, options.transfer.progress,
                               options.transfer.cancel);
  });
}

std::string CaskObjectStore::put_file(const std::string& key, const FileSlice& source,
                                      const PutOptions& options) {
  return translated([&] {
    return client_->put_object(bucket_, key, body_of(source), options.if_none_match,
                               options.metadata, options.transfer.progress,
                               options.transfer.cancel);
  });
}

std::string CaskObjectStore::create_multipart(const std::string& key) {
  return translated([&] { return client_->create_multipart_upload(bucket_, key); });
}

std::string CaskObjectStore::upload_part(const std::string& key, const std::string& upload_id,
                                         int part_number, const FileSlice& source,
                                         const TransferOptions& options) {
  return translated([&] {
    return client_->upload_part(bucket_, key, upload_id, part_number, body_of(source),
                                options.progress, options.cancel);
  });
}

std::string CaskObjectStore::complete_multipart(const std::string& key,
                                                const std::string& upload_id,
                                                const std::vector<CompletedPart>& parts,
                                                bool if_none_match) {
  std::vector<vireo::CompletedPart> completed;
  completed.reserve(parts.size());
  // Parts are passed in the caller's order. The conversion sits outside translated because it
  // raises no store error.
  for (const auto& part : parts) completed.push_back({part.part_number, part.etag});
  return translated([&] {
    return client_->complete_multipart_upload(bucket_, key, upload_id, completed, if_none_match);
  });
}

void CaskObjectStore::abort_multipart(const std::string& key, const std::string& upload_id) {
  translated([&] {
    client_->abort_multipart_upload(bucket_, key, upload_id);
    // The lambda returns 0 so translated has a value to pass back; the result is discarded.
    return 0;
  });
}

ListPage CaskObjectStore::list(const std::string& prefix, int max_keys,
                               const std::optional<std::string>& next_token) {
  auto answer =
      translated([&] { return client_->list_objects_v2(bucket_, prefix, max_keys, next_token); });
  ListPage page;
  // A missing Contents array gives an empty page, and a missing Size or ETag becomes 0 or empty. A
  // missing Key, or a truncated page with no NextContinuationToken, throws a json error, which is
  // reported as a PERMANENT ObjectStoreError naming the prefix.
  try {
    for (const auto& item : answer.value("Contents", nlohmann::json::array()))
      page.objects.push_back({.key = item.at("Key").get<std::string>(),
                              .size = item.value("Size", std::uint64_t{0}),
                              .etag = item.value("ETag", std::string())});
    // next_token is set only when the page is truncated; otherwise it stays nullopt.
    if (answer.value("IsTruncated", false))
      page.next_token = answer.at("NextContinuationToken").get<std::string>();
  } catch (const nlohmann::json::exception& error) {
    throw ObjectStoreError(Kind::PERMANENT,
                           fmt::format("The listing of {} is malformed: {}", prefix, error.what()));
  }
  return page;
}

ObjectInfo CaskObjectStore::head(const std::string& key) {
  auto result = translated([&] { return client_->head_object(bucket_, key); });
  return {.key = key,
          .size = result.content_length,
          .etag = result.etag,
          .metadata = std::move(result.metadata)};
}

std::string CaskObjectStore::get(const std::string& key, const std::optional<ByteRange>& range) {
  std::optional<std::string> header;
  // Without a range no header is sent, so the whole object is fetched.
  if (range) header = fmt::format("bytes={}-{}", range->first, range->last);
  return translated([&] { return client_->get_object_bytes(bucket_, key, header); });
}

void CaskObjectStore::get_to_sink(const std::string& key, const ByteSink& sink,
                                  const std::optional<ByteRange>& range,
                                  const TransferOptions& options) {
  std::optional<std::string> header;
  if (range) header = fmt::format("bytes={}-{}", range->first, range->last);
  std::function<void(int)> restart;
  // The wrapper discards the int that vireo passes and calls the sink's restart; when the sink has
  // no restart, an empty function is passed.
  if (sink.restart) restart = [&](int) { sink.restart(); };
  translated([&] {
    return client_->get_object(bucket_, key, sink.write, header, options.cancel, restart);
  });
}

std::vector<BatchResult> CaskObjectStore::put_files(const std::vector<PutFileItem>& items) {
  std::vector<vireo::PutObjectItem> puts;
  puts.reserve(items.size());
  for (const auto& item : items)
    puts.push_back({.key = item.key,
                    .body = body_of(item.source),
                    .if_none_match = item.options.if_none_match,
                    .metadata = item.options.metadata,
                    .progress = item.options.transfer.progress,
                    .cancel = item.options.transfer.cancel});
  // One call sends every put. Results are matched to items by index, each carrying the etag and,
  // on failure, the translated exception in place of a throw.
  auto outcomes = client_->put_objects(bucket_, puts);
  std::vector<BatchResult> results(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    results[i] = {std::move(outcomes[i].etag), translated_failure(outcomes[i].failure)};
  return results;
}

std::vector<BatchResult> CaskObjectStore::get_to_sinks(const std::vector<GetItem>& items) {
  std::vector<vireo::GetObjectItem> gets;
  gets.reserve(items.size());
  for (const auto& item : items) {
    std::function<void(int)> restart;
    // The lambda keeps a reference to the restart function stored in items, which the caller holds
    // for the whole get_objects call.
    if (item.sink.restart) restart = [&restart_sink = item.sink.restart](int) { restart_sink(); };
    gets.push_back({.key = item.key,
                    .sink = item.sink.write,
                    .range = range_header(item.range),
                    .cancel = item.options.cancel,
                    .on_body_start = std::move(restart)});
  }
  auto outcomes = client_->get_objects(bucket_, gets);
  std::vector<BatchResult> results(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    results[i].error = translated_failure(outcomes[i].failure);
  return results;
}

std::string CaskObjectStore::presign_get(const std::string& key, std::chrono::seconds expires_in) {
  try {
    // expires_in is passed as whole seconds. A rejected argument and any vireo core error both
    // become PERMANENT.
    return client_->generate_presigned_url(bucket_, key, expires_in.count());
  } catch (const std::invalid_argument& error) {
    throw ObjectStoreError(Kind::PERMANENT, error.what());
  } catch (const vireo::CoreError& error) {
    throw ObjectStoreError(Kind::PERMANENT, error.what());
  }
}

std::string CaskObjectStore::copy_object(const std::string& source_bucket,
                                         const std::string& source_key, const std::string& key) {
  // Copies from any source bucket into this store's bucket under key; only the destination is
  // bound to bucket_.
  return translated([&] { return client_->copy_object(source_bucket, source_key, bucket_, key); });
}

std::string CaskObjectStore::upload_part_copy(const std::string& key, const std::string& upload_id,
                                              int part_number, const std::string& source_bucket,
                                              const std::string& source_key,
                                              const ByteRange& range) {
  // The source bytes copied are first through last, both included, in the same Range form as
  // reads.
  const std::string header = fmt::format("bytes={}-{}", range.first, range.last);
  return translated([&] {
    return client_->upload_part_copy(bucket_, key, upload_id, part_number, source_bucket,
                                     source_key, header);
  });
}

std::string CaskObjectStore::upload_part_data(const std::string& key, const std::string& upload_id,
                                              int part_number, std::string data,
                                              const TransferOptions& options) {
  return translated([&] {
    // The data is moved into the body, so the part is sent from memory without another copy.
    return client_->upload_part(bucket_, key, upload_id, part_number, {.data = std::move(data)},
                                options.progress, options.cancel);
  });
}

}  // namespace veldra::job_attachments
