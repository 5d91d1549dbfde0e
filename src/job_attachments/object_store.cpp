/*
 * Provides the ObjectStore defaults and a wrapper that renews expired credentials. The base class
 * rejects copies and in-memory part uploads with a PERMANENT error. It streams a read into a sink
 * in 8 MiB ranged gets, and runs each batch call one item at a time, catching each failure into
 * that item's result. CredentialRefreshingStore builds its store from a factory and runs each call
 * on the current store. On an EXPIRED_TOKEN failure it renews once, shared by all threads under
 * one mutex, and retries once. Streamed reads go again only while their sink has received nothing.
 */
#include "job_attachments/object_store.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/logging.hpp"

namespace veldra::job_attachments {

// A value outside the enumerators falls back to "PERMANENT".
std::string_view kind_name(ObjectStoreErrorKind kind) {
  switch (kind) {
    case ObjectStoreErrorKind::NOT_FOUND:
      return "NOT_FOUND";
    case ObjectStoreErrorKind::PRECONDITION_FAILED:
      return "PRECONDITION_FAILED";
    case ObjectStoreErrorKind::EXPIRED_TOKEN:
      return "EXPIRED_TOKEN";
    case ObjectStoreErrorKind::ACCESS_DENIED:
      return "ACCESS_DENIED";
    case ObjectStoreErrorKind::TRANSIENT:
      return "TRANSIENT";
    case ObjectStoreErrorKind::LOCAL_IO:
      return "LOCAL_IO";
    case ObjectStoreErrorKind::PERMANENT:
      return "PERMANENT";
  }
  return "PERMANENT";
}

ObjectStoreError::ObjectStoreError(ObjectStoreErrorKind kind, const std::string& what,
                                   std::string code, int status, int error_number)
    : std::runtime_error(what),
      kind_(kind),
      code_(std::move(code)),
      status_(status),
      error_number_(error_number) {}

// The default for stores without server-side copy; the PERMANENT kind means `with_renewal` passes
// the error on without renewing.
std::string ObjectStore::copy_object(const std::string&, const std::string&, const std::string&) {
  throw ObjectStoreError(ObjectStoreErrorKind::PERMANENT, "This object store cannot copy objects");
}

std::string ObjectStore::upload_part_copy(const std::string&, const std::string&, int,
                                          const std::string&, const std::string&,
                                          const ByteRange&) {
  throw ObjectStoreError(ObjectStoreErrorKind::PERMANENT, "This object store cannot copy parts");
}

std::string ObjectStore::upload_part_data(const std::string&, const std::string&, int, std::string,
                                          const TransferOptions&) {
  throw ObjectStoreError(ObjectStoreErrorKind::PERMANENT,
                         "This object store cannot upload parts from memory");
}

void ObjectStore::get_to_sink(const std::string& key, const ByteSink& sink,
                              const std::optional<ByteRange>& range,
                              const TransferOptions& options) {
  // 8ull << 20 is 8,388,608 bytes per ranged get.
  constexpr std::uint64_t PIECE = 8ull << 20;
  std::uint64_t first = 0, end = 0;  // [first, end)
  // The inclusive range becomes half-open: {0, 99} reads bytes 0 to 99, with `end` 100. Without a
  // range, the size from `head` bounds the read.
  if (range) {
    first = range->first;
    end = range->last + 1;
  } else {
    end = head(key).size;
  }
  // Called once before any bytes arrive, also for an empty object.
  if (sink.restart) sink.restart();
  if (first == end && !range) {
    std::string data = get(key);  // an empty object: one read tells absent from empty
    if (!data.empty() && sink.write && !sink.write(data.data(), data.size()))
      throw Cancelled("The transfer was cancelled");
    return;
  }
  // For a 20,971,520-byte object without a range, the gets are [0, 8388607], [8388608, 16777215]
  // and [16777216, 20971519]; `min` clips the last one. The token is checked before each piece, so
  // cancelling stops at the next piece boundary.
  for (std::uint64_t at = first; at < end; at += PIECE) {
    if (options.cancel && options.cancel->cancelled())
      throw Cancelled("The transfer was cancelled");
    std::string data = get(key, ByteRange{at, std::min(end, at + PIECE) - 1});
    // An empty piece ends the read without an error, even when fewer bytes came than `head` or the
    // range promised.
    if (data.empty()) break;
    // A sink that returns false stops the transfer, and that is reported as cancellation.
    if (sink.write && !sink.write(data.data(), data.size()))
      throw Cancelled("The transfer was cancelled");
  }
}

// Results line up with items by index. One item's failure does not stop the rest; a failed item
// keeps its default etag and holds the captured exception.
std::vector<BatchResult> ObjectStore::put_files(const std::vector<PutFileItem>& items) {
  std::vector<BatchResult> results(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      results[i].etag = put_file(items[i].key, items[i].source, items[i].options);
    } catch (...) {
      results[i].error = std::current_exception();
    }
  }
  return results;
}

// Same per-item shape as `put_files`; a successful item's result has no error and no etag.
std::vector<BatchResult> ObjectStore::get_to_sinks(const std::vector<GetItem>& items) {
  std::vector<BatchResult> results(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      get_to_sink(items[i].key, items[i].sink, items[i].range, items[i].options);
    } catch (...) {
      results[i].error = std::current_exception();
    }
  }
  return results;
}

// Rethrows only to test the type; a null pointer or any other exception type counts as not
// expired.
bool is_expired_token(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ObjectStoreError& failure) {
    return failure.kind() == ObjectStoreErrorKind::EXPIRED_TOKEN;
  } catch (...) {
    return false;
  }
}

// The first store is built here, so a factory failure escapes the constructor.
CredentialRefreshingStore::CredentialRefreshingStore(Factory make)
    : make_(std::move(make)), store_(make_()) {}

// Hands out a shared reference, so the caller's store stays alive even if another thread replaces
// `store_` meanwhile.
std::shared_ptr<ObjectStore> CredentialRefreshingStore::current() const {
  std::lock_guard lock(mutex_);
  return store_;
}

// Callers pass the store they failed on. Only one thread runs `make_` at a time, with the mutex
// released so `current()` is not blocked; the others wait and then check again. Example: threads A
// and B both fail on S1. A builds S2 and stores it; B wakes, sees S2 differs from S1 and returns
// S2. `renewals_` rises by one.
std::shared_ptr<ObjectStore> CredentialRefreshingStore::renew(
    const std::shared_ptr<ObjectStore>& stale) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Another thread renewed since this one took the stale store: use its result.
    if (store_ != stale) return store_;
    if (!renewing_) break;
    renewed_.wait(lock);
  }
  renewing_ = true;
  lock.unlock();
  std::shared_ptr<ObjectStore> fresh;
  try {
    fresh = make_();
  } catch (...) {
    // Waiters woken here still find `store_` equal to `stale`, so one of them runs the factory
    // itself; only this caller sees the error.
    lock.lock();
    renewing_ = false;  // a waiting thread tries for itself
    renewed_.notify_all();
    throw;
  }
  lock.lock();
  store_ = std::move(fresh);
  // Counts successful renewals only.
  ++renewals_;
  renewing_ = false;
  renewed_.notify_all();
  return store_;
}

int CredentialRefreshingStore::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

// Retries once: a second EXPIRED_TOKEN from the renewed store, or any other error kind on the
// first try, propagates. The retry runs on the store that `renew` returned, not on a fresh
// `current()`.
template <typename Call>
auto CredentialRefreshingStore::with_renewal(const char* operation, Call&& call) {
  auto store = current();
  try {
    return call(*store);
  } catch (const ObjectStoreError& error) {
    if (error.kind() != ObjectStoreErrorKind::EXPIRED_TOKEN) throw;
  }
  logging::logger()->info("Cask credentials expired, refreshing for {}", operation);
  auto renewed = renew(store);
  logging::logger()->info("Retrying {} with refreshed credentials", operation);
  return call(*renewed);
}

std::string CredentialRefreshingStore::put(const std::string& key, std::string_view data,
                                           const PutOptions& options) {
  return with_renewal("put_object",
                      [&](ObjectStore& store) { return store.put(key, data, options); });
}

std::string CredentialRefreshingStore::put_file(const std::string& key, const FileSlice& source,
                                                const PutOptions& options) {
  return with_renewal("put_object",
                      [&](ObjectStore& store) { return store.put_file(key, source, options); });
}

std::string CredentialRefreshingStore::create_multipart(const std::string& key) {
  return with_renewal("create_multipart_upload",
                      [&](ObjectStore& store) { return store.create_multipart(key); });
}

std::string CredentialRefreshingStore::upload_part(const std::string& key,
                                                   const std::string& upload_id, int part_number,
                                                   const FileSlice& source,
                                                   const TransferOptions& options) {
  return with_renewal("upload_part", [&](ObjectStore& store) {
    return store.upload_part(key, upload_id, part_number, source, options);
  });
}

std::string CredentialRefreshingStore::complete_multipart(const std::string& key,
                                                          const std::string& upload_id,
                                                          const std::vector<CompletedPart>& parts,
                                                          bool if_none_match) {
  return with_renewal("complete_multipart_upload", [&](ObjectStore& store) {
    return store.complete_multipart(key, upload_id, parts, if_none_match);
  });
}

void CredentialRefreshingStore::abort_multipart(const std::string& key,
                                                const std::string& upload_id) {
  with_renewal("abort_multipart_upload", [&](ObjectStore& store) {
    store.abort_multipart(key, upload_id);
    // Gives the lambda a return value, since `with_renewal` returns whatever `call` returns.
    return 0;
  });
}

ListPage CredentialRefreshingStore::list(const std::string& prefix, int max_keys,
                                         const std::optional<std::string>& next_token) {
  return with_renewal("list_objects_v2",
                      [&](ObjectStore& store) { return store.list(prefix, max_keys, next_token); });
}

ObjectInfo CredentialRefreshingStore::head(const std::string& key) {
  return with_renewal("head_object", [&](ObjectStore& store) { return store.head(key); });
}

std::string CredentialRefreshingStore::get(const std::string& key,
                                           const std::optional<ByteRange>& range) {
  return with_renewal("get_object", [&](ObjectStore& store) { return store.get(key, range); });
}

// Kept out of `with_renewal` because expiry may strike after bytes have reached the sink. The
// wrapping sink records any write, and only a failure before the first write is retried, so the
// caller's sink never receives the same bytes twice. The retry passes the caller's own sink.
void CredentialRefreshingStore::get_to_sink(const std::string& key, const ByteSink& sink,
                                            const std::optional<ByteRange>& range,
                                            const TransferOptions& options) {
  auto store = current();
  bool delivered = false;
  // A missing caller `write` counts as accepted, as in the base class, which skips writing when
  // `sink.write` is empty.
  ByteSink watched{.restart = sink.restart, .write = [&](const char* data, std::size_t size) {
                     delivered = true;
                     return !sink.write || sink.write(data, size);
                   }};
  try {
    store->get_to_sink(key, watched, range, options);
    return;
  } catch (const ObjectStoreError& error) {
    if (error.kind() != ObjectStoreErrorKind::EXPIRED_TOKEN || delivered) throw;
  }
  logging::logger()->info("Cask credentials expired, refreshing for get_object");
  auto renewed = renew(store);
  logging::logger()->info("Retrying get_object with refreshed credentials");
  renewed->get_to_sink(key, sink, range, options);
}

// Retries, in one batch on one renewed store, only the items that are resendable and failed with
// EXPIRED_TOKEN; their new results go back to their original indexes. Every other result,
// including other failures, is returned unchanged. Example: of five items, 1 and 3 expired, so
// `second[0]` replaces `results[1]` and `second[1]` replaces `results[3]`.
template <typename Item, typename Resendable, typename Call>
std::vector<BatchResult> CredentialRefreshingStore::resend_expired(
    const char* operation, const std::shared_ptr<ObjectStore>& stale,
    const std::vector<Item>& items, std::vector<BatchResult> results, Resendable&& resendable,
    Call&& call) {
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (resendable(i) && is_expired_token(results[i].error)) again.push_back(i);
  if (again.empty()) return results;
  logging::logger()->info("Cask credentials expired, refreshing for {}", operation);
  auto renewed = renew(stale);
  logging::logger()->info("Retrying {} with refreshed credentials", operation);
  std::vector<Item> retried;
  retried.reserve(again.size());
  for (std::size_t index : again) retried.push_back(items[index]);
  // The retried batch is not checked again: an item that expires a second time keeps that error.
  auto second = call(*renewed, retried);
  for (std::size_t n = 0; n < again.size(); ++n) results[again[n]] = std::move(second[n]);
  return results;
}

std::vector<BatchResult> CredentialRefreshingStore::put_files(
    const std::vector<PutFileItem>& items) {
  auto store = current();
  return resend_expired(
      "put_object", store, items, store->put_files(items), [](std::size_t) { return true; },
      [](ObjectStore& renewed, const std::vector<PutFileItem>& retried) {
        return renewed.put_files(retried);
      });
}

std::vector<BatchResult> CredentialRefreshingStore::get_to_sinks(
    const std::vector<GetItem>& items) {
  auto store = current();
  // Whether each item's sink got anything: only those that got nothing can go again.
  std::unique_ptr<bool[]> delivered(new bool[items.size()]());
  // Only the copies get the watching sinks, so a retry sends the caller's original items, whose
  // sinks write directly.
  std::vector<GetItem> watched = items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Captures `delivered` and `items` by reference and `i` by value. Both outlive every call,
    // since `resend_expired` finishes before this method returns.
    watched[i].sink.write = [&, i](const char* data, std::size_t size) {
      delivered[i] = true;
      return !items[i].sink.write || items[i].sink.write(data, size);
    };
  }
  return resend_expired(
      "get_object", store, items, store->get_to_sinks(watched),
      [&](std::size_t i) { return !delivered[i]; },
      [](ObjectStore& renewed, const std::vector<GetItem>& retried) {
        return renewed.get_to_sinks(retried);
      });
}

std::string CredentialRefreshingStore::presign_get(const std::string& key,
                                                   std::chrono::seconds expires_in) {
  // Goes through `with_renewal` like the plain calls, so an expired signing credential is renewed
  // once and tried again.
  return with_renewal("generate_presigned_url",
                      [&](ObjectStore& store) { return store.presign_get(key, expires_in); });
}

}  // namespace veldra::job_attachments
