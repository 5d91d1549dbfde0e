#include "job_attachments/streaming_hashers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_object_store.hpp"

namespace veldra::testing {
namespace {

using ja::CaskStreamingHasher;
using ja::PresignedUrlHasher;

// Digests computed with `xxhsum -H2`: of 100000000 bytes whose byte i is i % 251, and of nothing.
constexpr const char* PATTERN_100M_XXH128 = "7504283a61bd8b0da5d16b277527d59a";
constexpr const char* EMPTY_XXH128 = "99aa06d3014798d86001c324468d497f";

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Answers every GET with `status` and, for a success, `size` pattern bytes in odd pieces.
ja::HttpTransport fake_transport(int status, std::optional<std::uint64_t> content_length,
                                 std::uint64_t size, std::vector<std::string>* urls = nullptr) {
  return [=](const vireo::HttpRequest& request, const vireo::ClientConfig&) {
    if (urls) urls->push_back(request.url);
    vireo::HttpResponse response;
    response.status = status;
    if (content_length) response.headers["content-length"] = std::to_string(*content_length);
    if (status >= 300 || size == 0) return response;
    request.on_body_headers(status, response.headers);
    std::string buffer;
    constexpr std::uint64_t piece = 1'048'583;
    for (std::uint64_t at = 0; at < size; at += piece) {
      buffer.resize(std::min(piece, size - at));
      for (std::uint64_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern_byte(at + i);
      if (!request.on_body(buffer.data(), buffer.size())) break;
    }
    return response;
  };
}

TEST(streaming_hashers, redact_url_keeps_scheme_host_and_path_only) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/b/k.bin?X-Sig=SECRET&e=1", "https://h.example/b/k.bin"},
      {"https://h.example/b/k.bin#frag?x", "https://h.example/b/k.bin"},
      {"http://user:pw@127.0.0.1:9/a?sig=1", "http://127.0.0.1:9/a"},
      {"https://h.example/a@b/c", "https://h.example/a@b/c"},
      {"https://h.example", "https://h.example"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ja::redact_url(url), shown) << url;
}

TEST(streaming_hashers, url_of_100000000_bytes_hashes_in_three_chunks) {
  Reports reports;
  PresignedUrlHasher hasher(ja::STREAMING_CHUNK_SIZE, fake_transport(200, 100000000, 100000000));
  auto [hash, size] = hasher.hash_url(
      "https://h/x?sig=s",
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  EXPECT_EQ(hash, PATTERN_100M_XXH128);
  EXPECT_EQ(size, 100000000u);
  EXPECT_EQ(reports,
            (Reports{{33554432, 100000000}, {67108864, 100000000}, {100000000, 100000000}}));
}

TEST(streaming_hashers, url_failures_name_the_redacted_url_only) {
  struct Case {
    int status;
    std::optional<std::uint64_t> length;
    std::uint64_t size;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, 0, 0, "HTTP 403 for URL: https://h.example/b/k"},
      {404, std::nullopt, 0, "HTTP 404 for URL: https://h.example/b/k"},
      {200, std::nullopt, 10,
       "No valid Content-Length header in the answer for URL: https://h.example/b/k"},
      {200, 11, 10, "URL https://h.example/b/k announced 11 bytes but delivered 10"},
  };
  for (const auto& c : cases) {
    PresignedUrlHasher hasher(ja::STREAMING_CHUNK_SIZE, fake_transport(c.status, c.length, c.size));
    try {
      hasher.hash_url("https://h.example/b/k?X-Nimbra-Signature=SECRET#f");
      ADD_FAILURE() << "no error for status " << c.status;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos);
    }
  }
}

TEST(streaming_hashers, empty_body_hashes_to_the_empty_digest_without_progress_chunks) {
  Reports reports;
  PresignedUrlHasher hasher(ja::STREAMING_CHUNK_SIZE, fake_transport(200, 0, 0));
  auto [hash, size] = hasher.hash_url(
      "https://h/x", [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
  EXPECT_EQ(hash, EMPTY_XXH128);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(reports.empty());
}

TEST(streaming_hashers, store_object_streams_in_chunks_and_errors_pass_unchanged) {
  auto world = std::make_shared<FakeWorld>();
  world->put_pattern("src", "big.bin", 100000000);
  CaskStreamingHasher hasher(
      [world](const std::string& bucket) { return std::make_shared<FakeStore>(world, bucket); });
  Reports reports;
  auto [hash, size] = hasher.hash_object(
      "src", "big.bin", [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
  EXPECT_EQ(hash, PATTERN_100M_XXH128);
  EXPECT_EQ(size, 100000000u);
  EXPECT_EQ(reports,
            (Reports{{33554432, 100000000}, {67108864, 100000000}, {100000000, 100000000}}));

  try {
    hasher.hash_object("src", "missing.bin");
    ADD_FAILURE() << "a missing object hashed";
  } catch (const ja::ObjectStoreError& error) {
    EXPECT_EQ(error.kind(), ja::ObjectStoreErrorKind::NOT_FOUND);
  }
}

}  // namespace
}  // namespace veldra::testing
