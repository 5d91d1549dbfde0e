// Cask through real sockets: vireo's client against nimbra-local.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/platform_fixture.hpp"
#include "support/file_size_limit.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// Fills size bytes with a multiply-shift sequence, so the same size and seed always give the same
// bytes and different seeds give different ones. The product is taken in size_t before the shift,
// so it does not wrap for these sizes. Example with seed 0 and i = 1: 2654435761 >> 13 is 324027,
// whose low byte kept by the char cast is 187. With seed 1 and i = 0: 1 >> 13 is 0.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

// Adds nothing to PlatformTest. It gives the Cask tests one fixture name, so each test gets the
// fixture's server, bucket_, session and client helpers.
class cask : public PlatformTest {};

TEST_F(cask, objects_round_trip_with_metadata_ranges_and_listing) {
  auto client = cask_client();
  const std::string body = pattern(100'000, 1);
  // The key mixes non-ASCII letters, a literal "+%20", a "/../" segment and a space. A round trip
  // only succeeds if the client encodes every character and the server keeps the key verbatim,
  // without decoding "%20" or resolving "..".
  const std::string key = "root/Data/é ü+%20/../odd key.bin";
  std::string etag =
      client.put_object(bucket_, key, {.data = body}, false, {{"asset-root", "/data/100%20 é"}});
  EXPECT_FALSE(etag.empty());

  auto head = client.head_object(bucket_, key);
  EXPECT_EQ(head.content_length, body.size());
  EXPECT_EQ(head.etag, etag);
  EXPECT_EQ(head.metadata["asset-root"], "/data/100%20 é");
  EXPECT_EQ(client.get_object_bytes(bucket_, key), body);
  // Ranges are inclusive: bytes=10-19 returns 10 bytes starting at offset 10.
  EXPECT_EQ(client.get_object_bytes(bucket_, key, "bytes=10-19"), body.substr(10, 10));
  // An open-ended range starting at 99990 returns the last 10 of the 100000 bytes.
  EXPECT_EQ(client.get_object_bytes(bucket_, key, "bytes=99990-"), body.substr(99990));
  // A suffix range, bytes=-5, returns the final 5 bytes.
  EXPECT_EQ(client.get_object_bytes(bucket_, key, "bytes=-5"), body.substr(body.size() - 5));
  // The start, 200000, lies past the 100000-byte object, so the range cannot be satisfied and the
  // answer is 416.
  EXPECT_EQ(error_of([&] { client.get_object_bytes(bucket_, key, "bytes=200000-"); }),
            (std::pair<std::string, int>{"InvalidRange", 416}));
  // For HEAD the expected error code is just "404", while a GET of the same missing key reports
  // NoSuchKey below.
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "root/Data/missing"); }),
            (std::pair<std::string, int>{"404", 404}));
  EXPECT_EQ(error_of([&] { client.get_object_bytes(bucket_, "root/Data/missing"); }),
            (std::pair<std::string, int>{"NoSuchKey", 404}));
  EXPECT_EQ(error_of([&] { client.get_object_bytes("no-such-bucket", "k"); }),
            (std::pair<std::string, int>{"NoSuchBucket", 404}));

  for (int i = 0; i < 5; ++i)
    client.put_object(bucket_, "list/k" + std::to_string(i), {.data = "x"});
  // "list%/other" does not start with "list/", so it must stay out of both pages below and only
  // match the "list%" prefix.
  client.put_object(bucket_, "list%/other", {.data = "y"});
  // With a page size of 2 over five matching keys, the first page holds 2 keys, is truncated and
  // carries a continuation token.
  auto page = client.list_objects_v2(bucket_, "list/", 2);
  EXPECT_EQ(page["KeyCount"], 2);
  EXPECT_TRUE(page["IsTruncated"]);
  // The token resumes after the first page, so the remaining 3 keys arrive on one page of up to
  // 10. Keys come in lexical order, which puts list/k4 last at index 2.
  auto rest = client.list_objects_v2(bucket_, "list/", 10,
                                     page["NextContinuationToken"].get<std::string>());
  EXPECT_EQ(rest["KeyCount"], 3);
  EXPECT_FALSE(rest["IsTruncated"]);
  EXPECT_EQ(rest["Contents"][2]["Key"], "list/k4");
  EXPECT_EQ(client.list_objects_v2(bucket_, "list%", 10)["KeyCount"], 1);  // "%" is no wildcard
  // Keys never become paths: nothing outside the data directory was touched.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "odd key.bin"));

  // The copy's ETag must equal the source's, because the bytes are identical.
  auto copy_etag = client.copy_object(bucket_, key, bucket_, "copies/one");
  EXPECT_EQ(client.get_object_bytes(bucket_, "copies/one"), body);
  EXPECT_EQ(copy_etag, etag);
}

// A content-addressed key holds exactly the bytes that hash to it, however they arrive (a put, a
// completed multipart upload, a copy): other bytes are refused with 400 BadDigest and the store
// keeps nothing of them, the object already there included. A name of an algorithm the store
// cannot check is refused; keys outside a Data folder, and plain names in one, take any bytes.
TEST_F(cask, content_addressed_keys_take_only_the_bytes_that_hash_to_them) {
  auto client = cask_client();
  // Digests computed with xxhsum -H2.
  const std::string X(100'000, 'x'), Y(100'000, 'y'), SMALL = "content-addressed";
  const std::string MULTI = std::string(5 << 20, 'p') + std::string(1 << 20, 'q');
  // Builds a content-addressed key of the form root/Data/<hash>.xxh128.
  auto key = [](const std::string& hash) { return "root/Data/" + hash + ".xxh128"; };
  const std::string X_KEY = key("0fe996a84987456bd8b99a30e426ac41");
  const std::string Y_KEY = key("7de0c3d68dc1e11699c40765e2a60af8");
  const std::string SMALL_KEY = key("e56df2870af7b2766f7075ea7544309a");
  const std::string MULTI_KEY = key("3fb02125ca7e5a6b86af23177ba991a9");
  // stored is the pair the test expects when a put succeeds without an error: an empty code and
  // 200.
  const std::pair<std::string, int> bad_digest{"BadDigest", 400}, stored{"", 200};

  // Puts: the ETag is the XXH128 of the body.
  EXPECT_EQ(client.put_object(bucket_, X_KEY, {.data = X}), "\"0fe996a84987456bd8b99a30e426ac41\"");
  EXPECT_EQ(client.put_object(bucket_, SMALL_KEY, {.data = SMALL}),
            "\"e56df2870af7b2766f7075ea7544309a\"");
  // One refused or accepted put per case: a name for SCOPED_TRACE, a target key, a body and the
  // expected code and status.
  struct Case {
    std::string name, key, body;
    std::pair<std::string, int> answer;
  };
  const std::vector<Case> cases = {
      {"other bytes to a free key", Y_KEY, X, bad_digest},
      {"other bytes over the object", X_KEY, Y, bad_digest},
      {"same size, one byte changed", X_KEY, X.substr(0, 99'999) + "z", bad_digest},
      {"a small body kept in the index", key("99aa06d3014798d86001c324468d497f"), SMALL,
       bad_digest},
      {"an unknown algorithm",
       "root/Data/0fe996a84987456bd8b99a30e426ac41.sha256",
       X,
       {"InvalidDigest", 400}},
      {"an unknown algorithm of a short hash", "root/Data/0fe996.md5", X, {"InvalidDigest", 400}},
      {"a hash-named key outside a Data folder", "root/Manifests/" + Y_KEY.substr(10), X, stored},
      {"a plain name in a Data folder", "root/Data/notes", X, stored},
      {"a name no XXH128 has (upper-case hex)", "root/Data/0FE996A84987456BD8B99A30E426AC41.xxh128",
       Y, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { client.put_object(bucket_, c.key, {.data = c.body}); }), c.answer);
    // Accepted puts need no further check. For refused ones, the state after the refusal is
    // checked next.
    if (c.answer == stored) continue;
    // A refused overwrite of X_KEY must leave the earlier X bytes in place. A refused write to any
    // other key must leave nothing there.
    if (c.key == X_KEY)
      EXPECT_EQ(client.get_object_bytes(bucket_, X_KEY), X);
    else
      EXPECT_EQ(error_of([&] { client.head_object(bucket_, c.key); }).second, 404);
  }

  // Copies: checked against the bytes they copy.
  EXPECT_EQ(error_of([&] { client.copy_object(bucket_, "root/Data/notes", bucket_, Y_KEY); }),
            bad_digest);
  // The refused copy left no object under Y_KEY.
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, Y_KEY); }).second, 404);
  // Y is first stored under a key outside any Data folder, which takes any bytes. It is then
  // copied to Y_KEY, where its hash matches.
  client.put_object(bucket_, "staging/y", {.data = Y});
  EXPECT_EQ(client.copy_object(bucket_, "staging/y", bucket_, Y_KEY),
            "\"7de0c3d68dc1e11699c40765e2a60af8\"");
  EXPECT_EQ(client.get_object_bytes(bucket_, Y_KEY), Y);

  // Multipart: the assembled bytes are checked at completion; a refused completion stores
  // nothing and leaves the upload to be aborted.
  auto upload_of = [&](char last) {
    // Each call starts its own upload of two parts: 5 MiB of 'p' (5 << 20 = 5242880 bytes) and
    // then 1 MiB of the given character. Only 'q' reproduces MULTI and so its digest.
    const std::string upload = client.create_multipart_upload(bucket_, MULTI_KEY);
    std::vector<vireo::CompletedPart> parts{
        {1, client.upload_part(bucket_, MULTI_KEY, upload, 1, {.data = MULTI.substr(0, 5 << 20)})},
        {2,
         client.upload_part(bucket_, MULTI_KEY, upload, 2, {.data = std::string(1 << 20, last)})}};
    // Returns the upload id with the parts and their ETags, so the caller can complete or abort
    // that exact upload.
    return std::make_pair(upload, parts);
  };
  // With 'r' as the last megabyte, the assembled bytes no longer hash to MULTI_KEY.
  auto [wrong, wrong_parts] = upload_of('r');
  EXPECT_EQ(
      error_of([&] { client.complete_multipart_upload(bucket_, MULTI_KEY, wrong, wrong_parts); }),
      bad_digest);
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, MULTI_KEY); }).second, 404);
  // The refused completion left the upload open, so it is aborted here before the second attempt
  // under the same key.
  client.abort_multipart_upload(bucket_, MULTI_KEY, wrong);
  auto [right, right_parts] = upload_of('q');
  // The trailing true makes the completion conditional. It succeeds because the refused attempt
  // stored nothing under MULTI_KEY.
  EXPECT_EQ(client.complete_multipart_upload(bucket_, MULTI_KEY, right, right_parts, true),
            "\"3fb02125ca7e5a6b86af23177ba991a9\"");
  EXPECT_EQ(client.get_object_bytes(bucket_, MULTI_KEY), MULTI);
  EXPECT_EQ(client.head_object(bucket_, MULTI_KEY).etag, "\"3fb02125ca7e5a6b86af23177ba991a9\"");
  // A name the store cannot check is refused before any part is sent.
  EXPECT_EQ(
      error_of([&] { client.create_multipart_upload(bucket_, "root/Data/3fb02125ca7e5a6b.md5"); }),
      (std::pair<std::string, int>{"InvalidDigest", 400}));

  // Nothing of the refused bodies stayed behind.
  EXPECT_TRUE(std::filesystem::is_empty(server_.data_dir() / "nimbra-local" / "tmp"));
}

TEST_F(cask, conditional_writes_let_exactly_one_writer_win) {
  auto client = cask_client();
  // Five rounds, each on a fresh key, so every race starts with the key absent.
  for (int round = 0; round < 5; ++round) {
    const std::string key = "race/" + std::to_string(round);
    // Both counters are atomic because the two writer threads update them concurrently.
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        try {
          // Each writer uses its own client and a different seed, so the two bodies differ. The
          // trailing true makes the put conditional on the key being absent.
          cask_client().put_object(bucket_, key,
                                   {.data = pattern(50'000, static_cast<unsigned>(w))}, true);
          ++won;
        } catch (const vireo::RequestError& error) {
          // Only a 412 PreconditionFailed counts as a refusal. Any other error counts as neither,
          // which makes one of the checks below fail.
          if (error.status() == 412 && error.code() == "PreconditionFailed") ++refused;
        }
      });
    // Both threads must finish before the counters are read.
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, 1);
  }
  // race/0 exists from round 0, so a further conditional put is refused the same way.
  EXPECT_EQ(error_of([&] { client.put_object(bucket_, "race/0", {.data = "again"}, true); }),
            (std::pair<std::string, int>{"PreconditionFailed", 412}));
  client.put_object(bucket_, "race/0", {.data = "overwrite"});  // unconditional writes replace
  EXPECT_EQ(client.get_object_bytes(bucket_, "race/0"), "overwrite");
}

// A body from a descriptor the caller holds: read by offset from what the descriptor opened,
// whatever the path names by then, and without moving the descriptor's own position.
TEST_F(cask, a_file_body_from_an_open_descriptor_reads_the_opened_file_by_offset) {
  auto client = cask_client();
  // TempDir gives a scratch directory for this test's files.
  TempDir files;
  const std::string bytes = pattern(300'000, 6);
  write_text(files / "f", bytes);
  // The descriptor is opened before the path is replaced, so it keeps referring to the original
  // 300000-byte file.
  int fd = ::open((files / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  write_text(files / "f.new", "other bytes");
  // After the rename the path names the 11-byte "other bytes" file, while fd still reads the
  // original.
  std::filesystem::rename(files / "f.new", files / "f");
  // Moves the descriptor to 17, so the check after the upload can show the client never moved it.
  ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);

  // The range covers offset 1000 for 200000 bytes, which is bytes 1000 through 200999 of the file
  // fd opened, not of the file the path now names.
  client.put_object(bucket_, "by-fd",
                    {.file = vireo::FileRange{(files / "f").string(), 1000, 200'000, fd}});
  EXPECT_EQ(client.get_object_bytes(bucket_, "by-fd"), bytes.substr(1000, 200'000));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
  // More than the file holds: a local read error, nothing stored.
  EXPECT_THROW(
      client.put_object(bucket_, "short", {.file = vireo::FileRange{"f", 299'000, 2000, fd}}),
      vireo::LocalIoError);
  ::close(fd);
  // The short read stored no object, so HEAD fails.
  EXPECT_THROW(client.head_object(bucket_, "short"), vireo::RequestError);
}

TEST_F(cask, multipart_uploads_with_parts_copies_and_errors) {
  auto client = cask_client();
  TempDir files;
  // part1 is 5 MiB and part2 is 3 MiB, both written back to back into one file. source is a 1 MiB
  // object for the copied part.
  const std::string part1 = pattern(5 << 20, 1), part2 = pattern(3 << 20, 2),
                    source = pattern(1 << 20, 3);
  write_text(files / "big", part1 + part2);
  client.put_object(bucket_, "src", {.data = source});

  auto upload = client.create_multipart_upload(bucket_, "assembled");
  auto e1 =
      client.upload_part(bucket_, "assembled", upload, 1,
                         {.file = vireo::FileRange{(files / "big").string(), 0, part1.size()}});
  // Part 2 reads the same file from offset 5242880, where part1 ends.
  auto e2 = client.upload_part(
      bucket_, "assembled", upload, 2,
      {.file = vireo::FileRange{(files / "big").string(), part1.size(), part2.size()}});
  // Part 3 is copied server-side from bytes 100 through 199 of src, which is 100 bytes.
  auto e3 =
      client.upload_part_copy(bucket_, "assembled", upload, 3, bucket_, "src", "bytes=100-199");
  EXPECT_EQ(
      error_of([&] {
        // A part listed with an ETag the upload never issued is refused as InvalidPart.
        client.complete_multipart_upload(bucket_, "assembled", upload, {{1, e1}, {2, "\"bogus\""}});
      }),
      (std::pair<std::string, int>{"InvalidPart", 400}));
  EXPECT_EQ(error_of([&] {
              // The range end runs past the 1 MiB source, so the copied part is refused with 416.
              client.upload_part_copy(bucket_, "assembled", upload, 4, bucket_, "src",
                                      "bytes=5-9999999");
            }),
            (std::pair<std::string, int>{"InvalidRange", 416}));
  // Conditional completion succeeds because "assembled" does not exist yet. The upload is still
  // usable after the two refused calls above.
  client.complete_multipart_upload(bucket_, "assembled", upload, {{1, e1}, {2, e2}, {3, e3}}, true);
  EXPECT_EQ(client.get_object_bytes(bucket_, "assembled"), part1 + part2 + source.substr(100, 100));

  EXPECT_EQ(error_of([&] {
              client.upload_part(bucket_, "assembled", "no-such-upload", 1, {.data = "x"});
            }),
            (std::pair<std::string, int>{"NoSuchUpload", 404}));
  // A conditional completion over an existing key is refused like a conditional put.
  auto second = client.create_multipart_upload(bucket_, "assembled");
  // A second upload to the same key, now occupied by the first completion.
  auto p = client.upload_part(bucket_, "assembled", second, 1, {.data = "tiny"});
  EXPECT_EQ(error_of([&] {
              client.complete_multipart_upload(bucket_, "assembled", second, {{1, p}}, true);
            }),
            (std::pair<std::string, int>{"PreconditionFailed", 412}));
  // Once aborted, the upload id is gone, so completing it again answers NoSuchUpload.
  client.abort_multipart_upload(bucket_, "assembled", second);
  EXPECT_EQ(error_of([&] {
              client.complete_multipart_upload(bucket_, "assembled", second, {{1, p}});
            }),
            (std::pair<std::string, int>{"NoSuchUpload", 404}));
}

TEST_F(cask, presigned_urls_read_until_they_expire) {
  auto client = cask_client();
  client.put_object(bucket_, "shared/report.txt", {.data = "public for an hour"});
  // The URL is signed for 3600 seconds and is fetched without any client credentials.
  auto url = client.generate_presigned_url(bucket_, "shared/report.txt", 3600);
  auto ok = vireo::perform({.method = "GET", .url = url}, config_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "public for an hour");

  auto tampered = url;
  // Changing the key's case in the URL breaks the signature, so the server refuses it with 403.
  tampered.replace(tampered.find("report.txt"), 10, "report.TXT");
  EXPECT_EQ(vireo::perform({.method = "GET", .url = tampered}, config_).status, 403);

  // The server's clock moves past the URL's lifetime: no waiting.
  auto short_url = client.generate_presigned_url(bucket_, "shared/report.txt", 60);
  // Moves the server's clock 61 seconds ahead, one second past the 60-second URL lifetime.
  advance_clock(61);
  auto expired = vireo::perform({.method = "GET", .url = short_url}, config_);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(json::parse(expired.body)["Code"], "AccessDenied");
  // A lifetime of 604801 seconds is rejected by the client itself, as std::invalid_argument,
  // before any request is made.
  EXPECT_THROW(client.generate_presigned_url(bucket_, "k", 604801), std::invalid_argument);
}

TEST_F(cask, every_signature_fault_gets_its_code) {
  auto admin = server_.admin();
  // Builds a client whose session uses exactly the given credentials.
  auto with = [&](vireo::Credentials credentials) {
    return cask_client(std::make_shared<vireo::Session>(
        vireo::SessionOptions{.profile_name = "local", .credentials = credentials}));
  };
  // With a wrong secret, only the status is checked for HEAD. The GET below must also name
  // SignatureDoesNotMatch.
  EXPECT_EQ(error_of([&] {
              with({admin["accessKeyId"], "wrong-secret", ""}).head_object(bucket_, "k");
            }).second,
            403);
  EXPECT_EQ(error_of([&] {
              with({admin["accessKeyId"], "wrong-secret", ""}).get_object_bytes(bucket_, "k");
            }).first,
            "SignatureDoesNotMatch");
  EXPECT_EQ(error_of([&] {
              with({"NKIAUNKNOWN", "secret", ""}).get_object_bytes(bucket_, "k");
            }).first,
            "InvalidAccessKeyId");

  // A request signed 20 minutes ago.
  std::map<std::string, std::string> headers = {
      {"host", "127.0.0.1:" + std::to_string(server_.port())}};
  const std::string path = "/cask/" + bucket_ + "/k";
  // Signs with a timestamp 20 minutes in the past and the SHA-256 of an empty body. The signature
  // is otherwise valid, so only the skew is wrong.
  vireo::sign_request(headers, "GET", path, {}, vireo::sha256_hex(""),
                      {admin["accessKeyId"], admin["secretAccessKey"], ""}, "nimbra-west-1", "cask",
                      std::chrono::system_clock::now() - std::chrono::minutes(20));
  auto skewed = vireo::perform(
      {.method = "GET", .url = server_.endpoint() + path, .headers = headers}, config_);
  EXPECT_EQ(skewed.status, 403);
  EXPECT_EQ(json::parse(skewed.body)["Code"], "RequestTimeTooSkewed");

  // No signature at all.
  auto anonymous = vireo::perform({.method = "GET", .url = server_.endpoint() + path}, config_);
  // A request with no signature is refused as AccessDenied, yet it still carries a request id
  // header.
  EXPECT_EQ(json::parse(anonymous.body)["Code"], "AccessDenied");
  EXPECT_FALSE(anonymous.header("x-nimbra-request-id").empty());

  // A session scoped to 60 seconds. The clock advance below makes its token expire.
  auto expiring = scoped_session(nullptr, 60);
  advance_clock(61);
  EXPECT_EQ(error_of([&] { cask_client(expiring).get_object_bytes(bucket_, "k"); }).first,
            "ExpiredToken");
}

TEST_F(cask, temporary_credentials_reach_only_their_scope) {
  auto admin_client = cask_client();
  admin_client.put_object(bucket_, "proj/Data/aa.xxh128", {.data = "allowed"});
  admin_client.put_object(bucket_, "proj/Data/bb.xxh128", {.data = "neighbour"});
  // The reader may only read the single key proj/Data/aa.xxh128, so its neighbour in the same
  // folder is refused.
  auto reader = cask_client(scoped_session(
      {{"bucket", bucket_}, {"keys", {"proj/Data/aa.xxh128"}}, {"actions", {"read"}}}));
  EXPECT_EQ(reader.get_object_bytes(bucket_, "proj/Data/aa.xxh128"), "allowed");
  EXPECT_EQ(error_of([&] { reader.get_object_bytes(bucket_, "proj/Data/bb.xxh128"); }),
            (std::pair<std::string, int>{"AccessDenied", 403}));
  // The reader is also refused a write to its own key, since its actions hold only read.
  EXPECT_EQ(
      error_of([&] { reader.put_object(bucket_, "proj/Data/aa.xxh128", {.data = "x"}); }).first,
      "AccessDenied");

  // The writer may only write under the prefix proj/Manifests/.
  auto writer = cask_client(scoped_session(
      {{"bucket", bucket_}, {"prefixes", {"proj/Manifests/"}}, {"actions", {"write"}}}));
  writer.put_object(bucket_, "proj/Manifests/m_input", {.data = "{}"});
  // Listing with a prefix inside the granted one is allowed.
  EXPECT_EQ(writer.list_objects_v2(bucket_, "proj/Manifests/m_input", 1)["KeyCount"], 1);
  // "proj/Manifest" lacks the trailing "s/", so it falls outside the granted prefix.
  EXPECT_EQ(error_of([&] { writer.put_object(bucket_, "proj/Manifest", {.data = "x"}); }).first,
            "AccessDenied");
  EXPECT_EQ(error_of([&] { writer.get_object_bytes(bucket_, "proj/Manifests/m_input"); }).first,
            "AccessDenied");
  // A listing prefix wider than the granted one is refused.
  EXPECT_EQ(error_of([&] { writer.list_objects_v2(bucket_, "proj/", 1); }).first, "AccessDenied");
  EXPECT_EQ(error_of([&] {
              // The copy reads a key outside the writer's scope, and the writer has no read
              // action, so it is refused.
              writer.copy_object(bucket_, "proj/Data/bb.xxh128", bucket_, "proj/Manifests/c");
            }).first,
            "AccessDenied");
}

TEST_F(cask, retries_recover_from_two_503s_and_give_up_after_three) {
  auto client = cask_client();
  // Two 503 SlowDown answers to the next PUTs. The client retries past both, so the put succeeds.
  inject_fault({{"service", "cask"},
                {"method", "PUT"},
                {"status", 503},
                {"code", "SlowDown"},
                {"count", 2}});
  client.put_object(bucket_, "retried", {.data = "made it"});
  EXPECT_EQ(client.get_object_bytes(bucket_, "retried"), "made it");

  // Three 503s on GET outlast the client's attempts, so the 503 reaches the caller.
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 503},
                {"code", "SlowDown"},
                {"count", 3}});
  EXPECT_EQ(error_of([&] { client.get_object_bytes(bucket_, "retried"); }),
            (std::pair<std::string, int>{"SlowDown", 503}));
  // A 403 is not retried. The GET after it succeeds, showing the one injected fault was used by
  // one attempt.
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 403},
                {"code", "AccessDenied"},
                {"count", 1}});
  EXPECT_EQ(error_of([&] { client.get_object_bytes(bucket_, "retried"); }).first,
            "AccessDenied");  // no retry
  EXPECT_EQ(client.get_object_bytes(bucket_, "retried"), "made it");
}

TEST_F(cask, a_client_gone_mid_upload_leaves_no_object) {
  auto admin = server_.admin();
  const std::string path = "/cask/" + bucket_ + "/half";
  std::map<std::string, std::string> headers = {
      {"host", "127.0.0.1:" + std::to_string(server_.port())}};
  // UNSIGNED_PAYLOAD leaves the body out of the signature, so the headers can be signed before the
  // truncated body is sent.
  vireo::sign_request(headers, "PUT", path, {}, std::string(vireo::UNSIGNED_PAYLOAD),
                      {admin["accessKeyId"], admin["secretAccessKey"], ""}, "nimbra-west-1", "cask",
                      std::chrono::system_clock::now());
  // The request declares 1000000 body bytes but sends only 1000, then closes the socket.
  std::string request = "PUT " + path + " HTTP/1.1\r\nContent-Length: 1000000\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n" + std::string(1000, 'x');
  // A raw socket is used here because the client would not send a body shorter than its
  // Content-Length.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::close(fd);
  // The cut body never becomes an object, and its temporary file goes once the server has seen
  // the connection close (waited for, at most 5 s).
  EXPECT_EQ(error_of([&] { cask_client().head_object(bucket_, "half"); }).second, 404);
  const auto tmp = server_.data_dir() / "nimbra-local" / "tmp";
  // Polls every 10 ms, for at most 500 rounds, until the server removes the temporary file.
  for (int i = 0; i < 500 && !std::filesystem::is_empty(tmp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(cask, downloads_to_files_in_parallel_ranges_and_cancel_cleanly) {
  auto client = cask_client();
  const std::string body = pattern(40 << 20, 9);
  client.put_object(bucket_, "large", {.data = body});
  TempDir out;
  // seen is atomic so the progress callback may be called from more than one thread.
  std::atomic<std::uint64_t> seen{0};
  auto size =
      client.download_file(bucket_, "large", (out / "large.bin").string(), [&](std::uint64_t n) {
        seen += n;
        return true;
      });
  // The 40 MiB body (41943040 bytes) must arrive whole and be reported to the byte.
  EXPECT_EQ(size, body.size());
  EXPECT_EQ(seen, body.size());
  EXPECT_EQ(read_text(out / "large.bin"), body);

  // Returning false from the first progress call cancels the download.
  EXPECT_THROW(client.download_file(bucket_, "large", (out / "stopped.bin").string(),
                                    [](std::uint64_t) { return false; }),
               vireo::CancelledError);
  EXPECT_FALSE(std::filesystem::exists(out / "stopped.bin"));
  // Only large.bin remains, so the cancelled download left no temporary file in the directory
  // either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
}

TEST_F(cask, a_cancelled_transfer_leaves_the_thread_ready_for_the_next_request) {
  auto client = cask_client();
  const std::string body = pattern(4 << 20, 5);
  client.put_object(bucket_, "present", {.data = "small"});
  // Each cancellation comes from inside a libcurl callback; the next request on this thread
  // must find its handle ready.
  EXPECT_THROW(client.put_object(bucket_, "cancelled-put", {.data = body}, false, {},
                                 [](std::uint64_t) { return false; }),
               vireo::CancelledError);
  // The request after a cancelled put on the same client still works.
  EXPECT_EQ(client.get_object_bytes(bucket_, "present"), "small");
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "cancelled-put"); }).second, 404);

  client.put_object(bucket_, "large", {.data = body});
  std::size_t received = 0;
  // The sink counts bytes and then returns false, which stops the download after its first chunk.
  EXPECT_THROW(client.get_object(bucket_, "large",
                                 [&](const char*, std::size_t n) {
                                   received += n;
                                   return false;
                                 }),
               vireo::CancelledError);
  // The sink ran at least once before cancelling.
  EXPECT_GT(received, 0u);
  EXPECT_EQ(client.get_object_bytes(bucket_, "present"), "small");

  // An exception of the caller's own thrown from a callback arrives intact, after the transfer.
  EXPECT_THROW(client.get_object(bucket_, "large",
                                 [](const char*, std::size_t) -> bool {
                                   // This exception is not a client error type. It must reach the
                                   // caller as std::out_of_range.
                                   throw std::out_of_range("caller's own");
                                 }),
               std::out_of_range);
  auto upload = client.create_multipart_upload(bucket_, "parts");
  EXPECT_THROW(client.upload_part(bucket_, "parts", upload, 1, {.data = body},
                                  [](std::uint64_t) { return false; }),
               vireo::CancelledError);
  EXPECT_EQ(client.get_object_bytes(bucket_, "large"), body);
  client.abort_multipart_upload(bucket_, "parts", upload);

  // The polled abort flag works the same way.
  std::atomic<bool> abort{true};
  // The abort flag is already true, so the request is cancelled from its first poll.
  EXPECT_THROW(vireo::perform({.method = "GET",
                               .url = client.generate_presigned_url(bucket_, "large"),
                               .abort = &abort},
                              config_),
               vireo::CancelledError);
  EXPECT_EQ(client.get_object_bytes(bucket_, "present"), "small");
}

TEST(http, error_answers_are_kept_up_to_a_bound) {
  httplib::Server server;
  // Every GET gets a 500 with a 1 MiB body.
  server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content(std::string(1 << 20, 'e'), "text/plain");
  });
  // Binds to a free port on loopback, so the test needs no fixed port.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto answer = vireo::perform(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/big-error"}, {});
  // stop() makes listen_after_bind return. Without it, join would block forever.
  server.stop();
  serving.join();
  EXPECT_EQ(answer.status, 500);
  // The client keeps exactly MAX_ERROR_BODY bytes of the 1 MiB error body.
  EXPECT_EQ(answer.body.size(), vireo::MAX_ERROR_BODY);
}

TEST_F(cask, a_failing_download_sink_reports_the_disk_error) {
  auto client = cask_client();
  const std::string body = pattern(3 << 20, 6);
  client.put_object(bucket_, "blob", {.data = body});
  TempDir out;
  int error_number = 0;
  try {
    // Lowers this process's file-size limit to 64 KiB until the end of the try block, so writing
    // the 3 MiB download fails with EFBIG.
    ScopedFileSizeLimit full_disk(64 << 10);
    client.download_file(bucket_, "blob", (out / "blob.bin").string());
  } catch (const vireo::LocalIoError& error) {
    error_number = error.error_number();
  } catch (const std::exception& error) {
    // Any other exception type means the disk error was wrapped or lost.
    ADD_FAILURE() << "wrong kind: " << error.what();
  }
  EXPECT_EQ(error_number, EFBIG);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));  // no partial file left

  // A sink of the caller's that fails with the disk's error number is not retried and keeps it.
  int calls = 0;
  try {
    // The sink throws a disk error on its first call.
    client.get_object(bucket_, "blob", [&](const char*, std::size_t) -> bool {
      ++calls;
      throw vireo::LocalIoError(ENOSPC, "Cannot write out.bin");
    });
    ADD_FAILURE() << "no error";
  } catch (const vireo::LocalIoError& error) {
    EXPECT_EQ(error.error_number(), ENOSPC);
    // The message carries the system text for ENOSPC, which the thrown message "Cannot write
    // out.bin" did not contain.
    EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos);
  }
  // One call shows the client did not retry after the sink's error.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(client.get_object_bytes(bucket_, "blob"), body);
}

// A full disk on the server (its file-size limit) is its storage failing, not the client's body
// being incomplete: 507 InsufficientStorage, nothing stored, and smaller writes still work.
TEST_F(cask, a_full_disk_on_the_server_answers_insufficient_storage) {
  EXPECT_EQ(server_.stop(), 0);
  {
    // The limit only covers the server's start, so the server process keeps it while this test
    // process gets its own limit back at the closing brace.
    ScopedFileSizeLimit full_disk(4 << 20);
    server_.start();
  }
  auto client = cask_client();
  // 8 MiB is over the server's 4 MiB file-size limit.
  const std::string body = pattern(8 << 20, 7);
  EXPECT_EQ(error_of([&] { client.put_object(bucket_, "too-big", {.data = body}); }),
            (std::pair<std::string, int>{"InsufficientStorage", 507}));
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "too-big"); }).second, 404);
  // Writes under the limit still succeed afterwards.
  client.put_object(bucket_, "small", {.data = "fits"});
  EXPECT_EQ(client.get_object_bytes(bucket_, "small"), "fits");
}

TEST_F(cask, an_empty_object_reads_back_empty) {
  auto client = cask_client();
  // A zero-length body must store an object, not a missing one.
  client.put_object(bucket_, "empty", {.data = ""});
  EXPECT_EQ(client.get_object_bytes(bucket_, "empty"), "");
  EXPECT_EQ(client.head_object(bucket_, "empty").content_length, 0u);
}

TEST_F(cask, acknowledged_writes_survive_a_restart) {
  auto client = cask_client();
  const std::string body = pattern(3 << 20, 4);
  client.put_object(bucket_, "durable", {.data = body});
  // Stopping must return 0, and the put above was already acknowledged before the stop.
  EXPECT_EQ(server_.stop(), 0);
  server_.start();
  // A fresh session for the restarted server, so the read below shares nothing with the session in
  // use before the restart.
  session_ = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"});
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, "durable"), body);
  // The admin answer after the restart still names the same bucket.
  EXPECT_EQ(server_.admin()["bucket"], bucket_);
}

}  // namespace
}  // namespace veldra::testing
