// One suite for the engines' object-store interface, run against every implementation through
// nimbra-local: the Cask adapter, the adapter under the credential-refresh wrapper, and a store
// that offers only the single-object calls (so the interface's default batches run too).
#include <fcntl.h>

#include <atomic>
#include <functional>
#include <tuple>

#include "common/fd.hpp"
#include "e2e/platform_fixture.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/object_store.hpp"
#include "support/file_size_limit.hpp"

namespace veldra::testing {
namespace {

namespace ja = veldra::job_attachments;
using Kind = ja::ObjectStoreErrorKind;

// name identifies the backend in parameterized test names, through the instantiation's name
// lambda, and in failure output, through PrintTo.
struct Backend {
  std::string name;
  // A store of `bucket` acting with `session`'s credentials.
  std::function<std::shared_ptr<ja::ObjectStore>(std::shared_ptr<vireo::Session> session,
                                                 const vireo::ClientConfig& config,
                                                 const std::string& bucket)>
      make;
};

// Test names and failure messages show the backend by its name.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// The shared store the other backends build on: a Cask client for the given session and config,
// bound to one bucket.
std::shared_ptr<ja::ObjectStore> cask_store(std::shared_ptr<vireo::Session> session,
                                            const vireo::ClientConfig& config,
                                            const std::string& bucket) {
  return std::make_shared<ja::CaskObjectStore>(
      std::make_shared<vireo::CaskClient>(std::move(session), config), bucket);
}

// Forwards every single-object call and nothing else: its batches are the interface's defaults.
class SingleCallsOnly : public ja::ObjectStore {
 public:
  // put_files and get_to_sinks are not overridden, so batch calls on this store run the
  // ObjectStore base class's versions over the forwarded single calls.
  explicit SingleCallsOnly(std::shared_ptr<ja::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string put(const std::string& key, std::string_view data,
                  const ja::PutOptions& options) override {
    return inner_->put(key, data, options);
  }
  std::string put_file(const std::string& key, const ja::FileSlice& source,
                       const ja::PutOptions& options) override {
    return inner_->put_file(key, source, options);
  }
  std::string create_multipart(const std::string& key) override {
    return inner_->create_multipart(key);
  }
  std::string upload_part(const std::string& key, const std::string& upload_id, int part_number,
                          const ja::FileSlice& source,
                          const ja::TransferOptions& options) override {
    return inner_->upload_part(key, upload_id, part_number, source, options);
  }
  std::string complete_multipart(const std::string& key, const std::string& upload_id,
                                 const std::vector<ja::CompletedPart>& parts,
                                 bool if_none_match) override {
    return inner_->complete_multipart(key, upload_id, parts, if_none_match);
  }
  void abort_multipart(const std::string& key, const std::string& upload_id) override {
    inner_->abort_multipart(key, upload_id);
  }
  ja::ListPage list(const std::string& prefix, int max_keys,
                    const std::optional<std::string>& next_token) override {
    return inner_->list(prefix, max_keys, next_token);
  }
  ja::ObjectInfo head(const std::string& key) override { return inner_->head(key); }
  std::string get(const std::string& key, const std::optional<ja::ByteRange>& range) override {
    return inner_->get(key, range);
  }
  void get_to_sink(const std::string& key, const ja::ByteSink& sink,
                   const std::optional<ja::ByteRange>& range,
                   const ja::TransferOptions& options) override {
    inner_->get_to_sink(key, sink, range, options);
  }
  std::string presign_get(const std::string& key, std::chrono::seconds expires_in) override {
    return inner_->presign_get(key, expires_in);
  }

 private:
  std::shared_ptr<ja::ObjectStore> inner_;
};

// The three implementations every TEST_P runs against.
const Backend BACKENDS[] = {
    {"cask", cask_store},
    {"cask_with_credential_refresh",
     [](std::shared_ptr<vireo::Session> session, const vireo::ClientConfig& config,
        const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
       // The wrapper receives a factory rather than a store. The lambda captures session, config
       // and bucket by value, so the factory can build a new store whenever it is called.
       return std::make_shared<ja::CredentialRefreshingStore>(
           [=] { return cask_store(session, config, bucket); });
     }},
    {"single_calls_only",
     [](std::shared_ptr<vireo::Session> session, const vireo::ClientConfig& config,
        const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
       return std::make_shared<SingleCallsOnly>(cask_store(std::move(session), config, bucket));
     }},
};

// Deterministic bytes of a given size; the seed is added before the shift, so different seeds give
// different content.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

class object_store : public PlatformTest, public ::testing::WithParamInterface<Backend> {
 protected:
  // With no session given, the store acts with the fixture's own credentials; a scoped session
  // gives a store limited to that session's rights.
  std::shared_ptr<ja::ObjectStore> store(std::shared_ptr<vireo::Session> session = nullptr) {
    return GetParam().make(session ? session : session_, config_, bucket_);
  }
  // The kind of the ObjectStoreError a call raises; fails the test for any other outcome.
  template <typename Call>
  std::optional<Kind> kind_of(Call&& call) {
    // A call that succeeds returns nullopt, and so does any other exception after the added
    // failure, so an EXPECT_EQ against a Kind also fails when no error was raised.
    try {
      call();
    } catch (const ja::ObjectStoreError& error) {
      return error.kind();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not an ObjectStoreError: " << error.what();
    }
    return std::nullopt;
  }
  // The kind of a batch item's error (nothing for success); fails the test for any other
  // error than an ObjectStoreError.
  static std::optional<Kind> kind_of_result(const ja::BatchResult& result) {
    // A batch item without an error is a success and gives nullopt.
    if (!result.error) return std::nullopt;
    try {
      std::rethrow_exception(result.error);
    } catch (const ja::ObjectStoreError& error) {
      return error.kind();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not an ObjectStoreError: " << error.what();
    }
    return std::nullopt;
  }
  // True only when the item's error is a veldra::Cancelled; success and every other error give
  // false.
  static bool is_cancelled(const ja::BatchResult& result) {
    try {
      if (result.error) std::rethrow_exception(result.error);
    } catch (const veldra::Cancelled&) {
      return true;
    } catch (...) {
    }
    return false;
  }
  TempDir files_;
};

TEST_P(object_store, put_head_get_and_conditional_writes) {
  auto s = store();
  const std::string body = pattern(200'000, 1);
  // The metadata value holds a non-ASCII character, which the head below must return unchanged.
  auto etag = s->put("a/one", body, {.metadata = {{"asset-root", "/data/é"}}});
  EXPECT_FALSE(etag.empty());
  auto info = s->head("a/one");
  EXPECT_EQ(info.size, body.size());
  EXPECT_EQ(info.etag, etag);
  EXPECT_EQ(info.metadata["asset-root"], "/data/é");
  EXPECT_EQ(s->get("a/one"), body);
  // ByteRange bounds are inclusive: {10, 19} is 10 bytes, equal to substr(10, 10).
  EXPECT_EQ(s->get("a/one", ja::ByteRange{10, 19}), body.substr(10, 10));

  // if_none_match on an existing key is refused, not silently ignored.
  EXPECT_EQ(kind_of([&] { s->put("a/one", "again", {.if_none_match = true}); }),
            Kind::PRECONDITION_FAILED);
  EXPECT_EQ(s->get("a/one"), body);  // the refused write changed nothing
  s->put("a/one", "replaced");       // unconditional writes replace
  EXPECT_EQ(s->get("a/one"), "replaced");

  EXPECT_EQ(kind_of([&] { s->head("a/missing"); }), Kind::NOT_FOUND);
  EXPECT_EQ(kind_of([&] { s->get("a/missing"); }), Kind::NOT_FOUND);
  // After the replacement the object is 8 bytes long, so a range starting at byte 100 lies wholly
  // past its end.
  EXPECT_EQ(kind_of([&] { s->get("a/one", ja::ByteRange{100, 200}); }), Kind::PERMANENT);
}

TEST_P(object_store, streamed_puts_read_a_file_range) {
  auto s = store();
  const std::string content = pattern(3 << 20, 2);
  write_text(files_ / "source", content);
  std::uint64_t reported = 0;
  // The FileSlice is path, offset and length: 2 MiB read from byte 1000 of the file.
  s->put_file("b/slice", {files_ / "source", 1000, 2 << 20},
              {.transfer = {.progress = [&](std::uint64_t n) {
                 reported += n;
                 return true;
               }}});
  // Progress reports add up to exactly the slice length, not the file size.
  EXPECT_EQ(reported, 2u << 20);
  EXPECT_EQ(s->get("b/slice"), content.substr(1000, 2 << 20));
  EXPECT_EQ(kind_of([&] { s->put_file("b/none", {files_ / "absent", 0, 10}); }), Kind::LOCAL_IO);
  // A file shorter than the range asked for is the caller's fault, never a short object.
  EXPECT_EQ(kind_of([&] {
              // Starting 5 bytes before the end, the file can supply only 5 of the 10 bytes asked
              // for.
              s->put_file("b/short", {files_ / "source", content.size() - 5, 10});
            }),
            Kind::LOCAL_IO);
  // The refused short write created no object.
  EXPECT_EQ(kind_of([&] { s->head("b/short"); }), Kind::NOT_FOUND);
}

TEST_P(object_store, multipart_uploads_assemble_in_part_order) {
  auto s = store();
  const std::string first = pattern(5 << 20, 3), second = pattern(1 << 20, 4);
  write_text(files_ / "big", first + second);
  auto upload = s->create_multipart("c/assembled");
  // Part 2 is uploaded before part 1; completion orders parts by number, not by upload order.
  auto e2 = s->upload_part("c/assembled", upload, 2, {files_ / "big", first.size(), second.size()});
  auto e1 = s->upload_part("c/assembled", upload, 1, {files_ / "big", 0, first.size()});
  // A wrong ETag for part 2 is refused, and the same upload can still be completed afterwards.
  EXPECT_EQ(kind_of([&] {
              s->complete_multipart("c/assembled", upload, {{1, e1}, {2, "\"x\""}});
            }),
            Kind::PERMANENT);
  // if_none_match succeeds here because the key does not exist yet.
  s->complete_multipart("c/assembled", upload, {{1, e1}, {2, e2}}, true);
  EXPECT_EQ(s->get("c/assembled"), first + second);

  // Conditional completion over a taken key; then the abandoned upload is aborted.
  auto again = s->create_multipart("c/assembled");
  auto p = s->upload_part("c/assembled", again, 1, {files_ / "big", 0, 100});
  // The key now exists, so conditional completion is refused with the same kind as a conditional
  // put.
  EXPECT_EQ(kind_of([&] {
              s->complete_multipart("c/assembled", again, {{1, p}}, true);
            }),
            Kind::PRECONDITION_FAILED);
  s->abort_multipart("c/assembled", again);
  // After the abort, the upload id is unknown to both upload_part and complete_multipart.
  EXPECT_EQ(kind_of([&] {
              s->upload_part("c/assembled", again, 2, {files_ / "big", 0, 10});
            }),
            Kind::NOT_FOUND);
  EXPECT_EQ(kind_of([&] {
              s->complete_multipart("c/assembled", again, {{1, p}});
            }),
            Kind::NOT_FOUND);
  // Neither the refused completion nor the abort touched the object already stored.
  EXPECT_EQ(s->get("c/assembled"), first + second);
}

// The uploader tells a file that changed after it was hashed by the code of the store's refusal:
// every adapter keeps it, for a single put, a batch item and a completed multipart upload.
TEST_P(object_store, bytes_other_than_a_content_key_names_are_refused_as_bad_digest) {
  auto s = store();
  // XXH128 of 100000 bytes 'x' (xxhsum -H2); the bytes sent are 'y's.
  const std::string key = "root/Data/0fe996a84987456bd8b99a30e426ac41.xxh128";
  write_text(files_ / "changed", std::string(100'000, 'y'));
  // Turns a failure into kind, code and HTTP status. A missing error becomes a TRANSIENT "no
  // error" tuple with status 0, which never equals bad_digest.
  auto refusal = [](const std::exception_ptr& failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ja::ObjectStoreError& error) {
      return std::make_tuple(error.kind(), error.code(), error.status());
    }
    return std::make_tuple(Kind::TRANSIENT, std::string("no error"), 0);
  };
  const auto bad_digest = std::make_tuple(Kind::PERMANENT, std::string("BadDigest"), 400);
  // Catches any exception as an exception_ptr, so single calls and batch items are checked by the
  // same refusal.
  auto failure_of = [](auto&& call) -> std::exception_ptr {
    try {
      call();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  EXPECT_EQ(refusal(failure_of([&] {
              s->put_file(key, {files_ / "changed", 0, 100'000});
            })),
            bad_digest);
  // The batch form must report the same refusal on its one item.
  auto batch = s->put_files({{key, {files_ / "changed", 0, 100'000}, {.if_none_match = true}}});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(refusal(batch[0].error), bad_digest);
  auto upload = s->create_multipart(key);
  auto part = s->upload_part(key, upload, 1, {files_ / "changed", 0, 100'000});
  EXPECT_EQ(refusal(failure_of([&] {
              s->complete_multipart(key, upload, {{1, part}}, true);
            })),
            bad_digest);
  // Aborting the refused upload leaves the key without an object, as head then shows.
  s->abort_multipart(key, upload);
  EXPECT_EQ(kind_of([&] { s->head(key); }), Kind::NOT_FOUND);
}

TEST_P(object_store, listing_pages_through_a_prefix) {
  auto s = store();
  // Object k has i bytes, so d/k4 holds 4 bytes.
  for (int i = 0; i < 5; ++i) s->put("d/k" + std::to_string(i), std::string(i, 'x'));
  // The key contains a literal '%', so listing "d%" must match only this object and not act as a
  // pattern.
  s->put("d%/other", "y");
  s->put("e/k", "z");
  // A page of 2 out of 5 keys returns the keys in order and a token for the rest.
  auto page = s->list("d/", 2);
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "d/k0");
  ASSERT_TRUE(page.next_token);
  // Continuing from the token gives the remaining 3 keys and no further token.
  auto rest = s->list("d/", 10, page.next_token);
  ASSERT_EQ(rest.objects.size(), 3u);
  EXPECT_EQ(rest.objects[2].key, "d/k4");
  EXPECT_EQ(rest.objects[2].size, 4u);
  EXPECT_FALSE(rest.next_token);
  EXPECT_EQ(s->list("d%").objects.size(), 1u);  // no wildcards
  EXPECT_TRUE(s->list("nothing/").objects.empty());
}

// The engines read objects through streamed reads only: the bytes in order, a range, and a stop
// (a sink that answers false, a cancelled token) that passes through as the caller's own error.
TEST_P(object_store, streamed_reads_deliver_in_order_and_stop_when_asked) {
  auto s = store();
  const std::string body = pattern(20 << 20, 5);
  s->put("f/large", body);
  std::string received;
  int restarts = 0;
  // restart clears what was received, so a read started again does not deliver its bytes twice; a
  // single successful read calls restart once.
  ja::ByteSink sink{.restart =
                        [&] {
                          ++restarts;
                          received.clear();
                        },
                    .write =
                        [&](const char* data, std::size_t size) {
                          received.append(data, size);
                          return true;
                        }};
  s->get_to_sink("f/large", sink);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(received == body);
  // The same sink is reused; its restart clears the earlier 20 MiB before the 10 ranged bytes
  // arrive.
  s->get_to_sink("f/large", sink, ja::ByteRange{10, 19});
  EXPECT_EQ(received, body.substr(10, 10));

  // A sink whose write returns false stops the read with Cancelled, not an ObjectStoreError.
  EXPECT_THROW(s->get_to_sink("f/large", {.write = [](const char*, std::size_t) { return false; }}),
               veldra::Cancelled);
  veldra::CancelToken cancel;
  cancel.cancel();
  // A token cancelled before the call also ends the read with Cancelled.
  EXPECT_THROW(s->get_to_sink("f/large", sink, std::nullopt, {.cancel = &cancel}),
               veldra::Cancelled);
  EXPECT_EQ(kind_of([&] { s->get_to_sink("f/missing", sink); }), Kind::NOT_FOUND);
}

TEST_P(object_store, presigned_urls_read_without_credentials) {
  auto s = store();
  s->put("g/shared", "for an hour");
  auto url = s->presign_get("g/shared", std::chrono::hours(1));
  // vireo::perform sends the URL with no session, so only the signature in the URL grants access.
  auto answer = vireo::perform({.method = "GET", .url = url}, config_);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "for an hour");
  // An expiry of 8 days is refused as PERMANENT.
  EXPECT_EQ(kind_of([&] { s->presign_get("g/shared", std::chrono::hours(24 * 8)); }),
            Kind::PERMANENT);
}

TEST_P(object_store, credentials_outside_their_scope_are_denied) {
  store()->put("h/theirs", "not yours");
  auto reader = store(
      scoped_session({{"bucket", bucket_}, {"prefixes", {"h/mine/"}}, {"actions", {"read"}}}));
  EXPECT_EQ(kind_of([&] { reader->get("h/theirs"); }), Kind::ACCESS_DENIED);
  // The write is inside the allowed prefix but is still denied, because the scope grants only
  // read.
  EXPECT_EQ(kind_of([&] { reader->put("h/mine/x", "x"); }), Kind::ACCESS_DENIED);
}

TEST_P(object_store, expired_credentials_are_their_own_kind) {
  store()->put("i/k", "v");
  // The session lasts 60 seconds and the clock moves 61 seconds, so its credentials have expired
  // before the first call.
  auto expiring = scoped_session(nullptr, 60);
  advance_clock(61);
  EXPECT_EQ(kind_of([&] { store(expiring)->get("i/k"); }), Kind::EXPIRED_TOKEN);
  write_text(files_ / "source", "v");
  // Batch calls report the expiry on the item instead of throwing it.
  auto puts = store(expiring)->put_files({{.key = "i/new", .source = {files_ / "source", 0, 1}}});
  EXPECT_EQ(kind_of_result(puts.at(0)), Kind::EXPIRED_TOKEN);
  auto gets = store(expiring)->get_to_sinks({{.key = "i/k", .sink = {}}});
  EXPECT_EQ(kind_of_result(gets.at(0)), Kind::EXPIRED_TOKEN);
}

TEST_P(object_store, service_failures_after_the_retries_are_transient) {
  auto s = store();
  // Three throttling answers to GET are enough for the store's retries to run out on the single
  // get below.
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 503},
                {"code", "SlowDown"},
                {"count", 3}});
  EXPECT_EQ(kind_of([&] { s->get("j/any"); }), Kind::TRANSIENT);
}

// A batch write ends item by item: the failures of some (a taken key, a short file, a stop) leave
// the others written, and many writes go in one call.
TEST_P(object_store, batch_writes_end_each_item_on_its_own) {
  auto s = store();
  s->put("m/taken", "first");
  const std::string content = pattern(50'000, 6);
  write_text(files_ / "source", content);
  veldra::CancelToken stopped;
  stopped.cancel();
  std::uint64_t reported = 0;
  std::vector<ja::PutFileItem> items = {
      {.key = "m/a", .source = {files_ / "source", 0, 1000}},
      {.key = "m/taken", .source = {files_ / "source", 0, 10}, .options = {.if_none_match = true}},
      {.key = "m/short", .source = {files_ / "source", content.size() - 5, 10}},
      {.key = "m/stopped", .source = {files_ / "source", 0, 10}},
      {.key = "m/b",
       .source = {files_ / "source", 7, content.size() - 7},
       .options = {.if_none_match = true}},
  };
  // Only item 3 carries the cancelled token, and only item 4 reports progress, so each item's
  // outcome can be told apart.
  items[3].options.transfer.cancel = &stopped;
  items[4].options.transfer.progress = [&](std::uint64_t n) {
    reported += n;
    return true;
  };
  auto results = s->put_files(items);
  ASSERT_EQ(results.size(), items.size());
  EXPECT_EQ(kind_of_result(results[0]), std::nullopt);
  EXPECT_FALSE(results[0].etag.empty());
  EXPECT_EQ(kind_of_result(results[1]), Kind::PRECONDITION_FAILED);
  EXPECT_EQ(kind_of_result(results[2]), Kind::LOCAL_IO);
  EXPECT_TRUE(is_cancelled(results[3]));
  EXPECT_EQ(kind_of_result(results[4]), std::nullopt);
  // Item 4 sends the file from byte 7 to its end: 50000 - 7 = 49993 bytes.
  EXPECT_EQ(reported, content.size() - 7);
  EXPECT_EQ(s->get("m/a"), content.substr(0, 1000));
  EXPECT_EQ(s->get("m/b"), content.substr(7));
  EXPECT_EQ(s->get("m/taken"), "first");
  EXPECT_EQ(kind_of([&] { s->head("m/short"); }), Kind::NOT_FOUND);
  EXPECT_EQ(kind_of([&] { s->head("m/stopped"); }), Kind::NOT_FOUND);

  // More writes in one call than a connection pool would hold at once, each from an open file.
  UniqueFd fd(::open((files_ / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::vector<ja::PutFileItem> many;
  for (int i = 0; i < 60; ++i)
    many.push_back({.key = "n/" + std::to_string(i),
                    .source = {files_ / "source", static_cast<std::uint64_t>(i), 4096, fd.get()},
                    .options = {.if_none_match = true}});
  for (const auto& result : s->put_files(many)) EXPECT_EQ(kind_of_result(result), std::nullopt);
  EXPECT_EQ(s->list("n/").objects.size(), 60u);
  // Object n/59 holds the 4096 bytes from offset 59.
  EXPECT_EQ(s->get("n/59"), content.substr(59, 4096));
  // An empty batch returns an empty result list.
  EXPECT_TRUE(s->put_files({}).empty());
}

// A batch read delivers each object to its own sink; a missing key, a sink that stops and a
// cancelled token end only their own item.
TEST_P(object_store, batch_reads_end_each_item_on_its_own) {
  auto s = store();
  const std::string large = pattern(20 << 20, 7), small = pattern(4096, 8);
  s->put("o/large", large);
  s->put("o/small", small);
  s->put("o/empty", "");
  struct Received {
    std::string bytes;
    int restarts = 0;
  };
  // One slot per item; item 3's sink writes nowhere, so received[3] is never used.
  std::vector<Received> received(6);
  auto sink = [&](std::size_t i) {
    return ja::ByteSink{.restart =
                            [&, i] {
                              ++received[i].restarts;
                              received[i].bytes.clear();
                            },
                        .write =
                            [&, i](const char* data, std::size_t size) {
                              received[i].bytes.append(data, size);
                              return true;
                            }};
  };
  veldra::CancelToken stopped;
  stopped.cancel();
  std::vector<ja::GetItem> items = {
      {.key = "o/large", .sink = sink(0)},
      {.key = "o/missing", .sink = sink(1)},
      {.key = "o/small", .sink = sink(2), .range = ja::ByteRange{100, 199}},
      {.key = "o/small", .sink = {.write = [](const char*, std::size_t) { return false; }}},
      {.key = "o/small", .sink = sink(4), .options = {.cancel = &stopped}},
      {.key = "o/empty", .sink = sink(5)},
  };
  auto results = s->get_to_sinks(items);
  ASSERT_EQ(results.size(), items.size());
  EXPECT_EQ(kind_of_result(results[0]), std::nullopt);
  EXPECT_TRUE(received[0].bytes == large);
  EXPECT_EQ(received[0].restarts, 1);
  EXPECT_EQ(kind_of_result(results[1]), Kind::NOT_FOUND);
  EXPECT_EQ(kind_of_result(results[2]), std::nullopt);
  EXPECT_EQ(received[2].bytes, small.substr(100, 100));
  EXPECT_TRUE(is_cancelled(results[3]));
  EXPECT_TRUE(is_cancelled(results[4]));
  // The pre-cancelled item delivers no bytes to its sink.
  EXPECT_TRUE(received[4].bytes.empty());
  EXPECT_EQ(kind_of_result(results[5]), std::nullopt);
  // An empty object is a success that delivers no bytes.
  EXPECT_TRUE(received[5].bytes.empty());
}

// Throttling answers are retried per item inside a batch; once the retries run out only the items
// that met them fail.
TEST_P(object_store, batch_items_are_retried_on_their_own) {
  auto s = store();
  write_text(files_ / "source", "some bytes");
  std::vector<ja::PutFileItem> items;
  for (int i = 0; i < 4; ++i)
    items.push_back({.key = "p/" + std::to_string(i), .source = {files_ / "source", 0, 10}});
  // The two throttling answers to PUT are absorbed by per-item retries, so every write succeeds.
  inject_fault({{"service", "cask"},
                {"method", "PUT"},
                {"status", 503},
                {"code", "SlowDown"},
                {"count", 2}});
  for (const auto& result : s->put_files(items)) EXPECT_EQ(kind_of_result(result), std::nullopt);
  EXPECT_EQ(s->list("p/").objects.size(), 4u);

  // Three throttling answers use up the retries of the one read, which then ends as TRANSIENT.
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 503},
                {"code", "SlowDown"},
                {"count", 3}});
  std::string got;
  auto results = s->get_to_sinks({{.key = "p/0",
                                   .sink = {.restart = [&] { got.clear(); },
                                            .write =
                                                [&](const char* data, std::size_t size) {
                                                  got.append(data, size);
                                                  return true;
                                                }}}});
  EXPECT_EQ(kind_of_result(results.at(0)), Kind::TRANSIENT);
}

// Each backend's name becomes the suffix of its tests' names.
INSTANTIATE_TEST_SUITE_P(backends, object_store, ::testing::ValuesIn(BACKENDS),
                         [](const auto& info) { return info.param.name; });

// The wrapper itself: one renewal for an expired token, then the call again.
class credential_refresh : public PlatformTest {};

TEST_F(credential_refresh, renews_once_and_retries_the_call) {
  auto admin = cask_store(session_, config_, bucket_);
  admin->put("k/v", "fresh");
  auto expiring = scoped_session(nullptr, 60);
  advance_clock(61);
  int built = 0;
  // built counts the factory calls: the first store it makes has expired credentials, every later
  // one acts as administrator.
  ja::CredentialRefreshingStore refreshing([&] {
    // The first store has the expired credentials, every later one the administrator's.
    return cask_store(built++ == 0 ? expiring : session_, config_, bucket_);
  });
  // The first get meets EXPIRED_TOKEN, and the wrapper renews once and repeats the call.
  EXPECT_EQ(refreshing.get("k/v"), "fresh");
  EXPECT_EQ(refreshing.renewals(), 1);
  // The renewed store is kept, so a second get needs no renewal.
  EXPECT_EQ(refreshing.get("k/v"), "fresh");
  EXPECT_EQ(refreshing.renewals(), 1);

  // Other kinds pass through without a renewal.
  try {
    // NOT_FOUND passes straight through and does not count as a renewal.
    refreshing.head("k/missing");
    ADD_FAILURE();
  } catch (const ja::ObjectStoreError& error) {
    EXPECT_EQ(error.kind(), Kind::NOT_FOUND);
  }
  EXPECT_EQ(refreshing.renewals(), 1);

  // A store whose renewal expires too fails with the second EXPIRED_TOKEN, not a loop.
  ja::CredentialRefreshingStore always_expired(
      [&] { return cask_store(expiring, config_, bucket_); });
  try {
    always_expired.get("k/v");
    ADD_FAILURE();
  } catch (const ja::ObjectStoreError& error) {
    EXPECT_EQ(error.kind(), Kind::EXPIRED_TOKEN);
  }
  // One renewal is tried, and the renewed store's own EXPIRED_TOKEN is thrown instead of renewing
  // again.
  EXPECT_EQ(always_expired.renewals(), 1);
}

// Batches renew once for all their expired items and make only those again; a read whose sink
// already got bytes is not made again.
TEST_F(credential_refresh, batches_renew_once_for_their_expired_items) {
  TempDir files;
  write_text(files / "source", "batched");
  auto expiring = scoped_session(nullptr, 60);
  advance_clock(61);
  int built = 0;
  ja::CredentialRefreshingStore refreshing(
      [&] { return cask_store(built++ == 0 ? expiring : session_, config_, bucket_); });
  std::vector<ja::PutFileItem> items;
  for (int i = 0; i < 5; ++i)
    items.push_back({.key = "q/" + std::to_string(i), .source = {files / "source", 0, 7}});
  // All five writes fail with the expired credentials, and a single renewal serves all of them
  // again.
  for (const auto& result : refreshing.put_files(items)) EXPECT_FALSE(result.error);
  EXPECT_EQ(refreshing.renewals(), 1);

  // first is captured by value in a mutable lambda, so only the wrapper's first store gets the
  // expired session.
  ja::CredentialRefreshingStore reads([&, first = true]() mutable {
    auto session = first ? expiring : session_;
    first = false;
    return cask_store(session, config_, bucket_);
  });
  std::vector<std::string> got(5);
  std::vector<ja::GetItem> gets;
  for (int i = 0; i < 5; ++i)
    gets.push_back({.key = "q/" + std::to_string(i),
                    .sink = {.restart = [&, i] { got[i].clear(); },
                             .write =
                                 [&, i](const char* data, std::size_t size) {
                                   got[i].append(data, size);
                                   return true;
                                 }}});
  for (const auto& result : reads.get_to_sinks(gets)) EXPECT_FALSE(result.error);
  // All five reads share one renewal, and each sink ends up with the full 7 bytes.
  EXPECT_EQ(reads.renewals(), 1);
  for (const auto& bytes : got) EXPECT_EQ(bytes, "batched");
}

}  // namespace
}  // namespace veldra::testing
