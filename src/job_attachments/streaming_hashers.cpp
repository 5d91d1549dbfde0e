#include "job_attachments/streaming_hashers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "job_attachments/asset_manifests/hash.hpp"

namespace veldra::job_attachments {
namespace {

// Feeds the hasher piece by piece and reports progress at every chunk boundary, so that the
// reports do not depend on how the transport happens to cut the body.
class ChunkedDigest {
 public:
  ChunkedDigest(std::uint64_t chunk_size, std::uint64_t total, const StreamProgress& progress)
      : chunk_size_(chunk_size), total_(total), progress_(progress) {}

  void feed(const char* data, std::size_t size) {
    if (size == 0) return;
    hasher_.update(data, size);
    std::uint64_t left = size;
    while (left > 0) {
      const std::uint64_t take = std::min(left, chunk_size_ - in_chunk_);
      in_chunk_ += take;
      done_ += take;
      left -= take;
      if (in_chunk_ == chunk_size_) report();
    }
  }

  // The digest once the body has ended; a body shorter or longer than announced is refused.
  std::string finish(std::string_view what) {
    if (in_chunk_ > 0) report();
    if (done_ != total_)
      throw std::runtime_error(
          fmt::format("{} announced {} bytes but delivered {}", what, total_, done_));
    return hasher_.hex_digest();
  }

  std::uint64_t done() const { return done_; }

 private:
  void report() {
    in_chunk_ = 0;
    if (progress_) progress_(done_, total_);
  }

  Xxh128Hasher hasher_;
  std::uint64_t chunk_size_;
  std::uint64_t total_;
  const StreamProgress& progress_;
  std::uint64_t in_chunk_ = 0;
  std::uint64_t done_ = 0;
};

std::uint64_t parse_content_length(const std::map<std::string, std::string>& headers,
                                   const std::string& shown_url) {
  auto it = headers.find("content-length");
  std::uint64_t value = 0;
  if (it != headers.end()) {
    const std::string& text = it->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  throw std::runtime_error("No valid Content-Length header in the answer for URL: " + shown_url);
}

}  // namespace

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find('/', authority_start);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

PresignedUrlHasher::PresignedUrlHasher(std::uint64_t chunk_size, HttpTransport transport)
    : chunk_size_(chunk_size ? chunk_size : STREAMING_CHUNK_SIZE),
      transport_(transport ? std::move(transport) : HttpTransport(vireo::perform)) {}

std::pair<std::string, std::uint64_t> PresignedUrlHasher::hash_url(
    const std::string& url, const StreamProgress& progress) const {
  const std::string shown = redact_url(url);
  std::optional<ChunkedDigest> digest;
  vireo::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.on_body_headers = [&](int, const std::map<std::string, std::string>& headers) {
    digest.emplace(chunk_size_, parse_content_length(headers, shown), progress);
  };
  request.on_body = [&](const char* data, std::size_t size) {
    digest->feed(data, size);
    return true;
  };
  vireo::HttpResponse response = transport_(request, vireo::ClientConfig{});
  if (response.status >= 400)
    throw std::runtime_error(fmt::format("HTTP {} for URL: {}", response.status, shown));
  // An empty body never reaches the body callbacks.
  if (!digest) digest.emplace(chunk_size_, parse_content_length(response.headers, shown), progress);
  std::string hash = digest->finish("URL " + shown);
  return {std::move(hash), digest->done()};
}

CaskStreamingHasher::CaskStreamingHasher(StoreForBucket client, std::uint64_t chunk_size)
    : client_(std::move(client)), chunk_size_(chunk_size ? chunk_size : STREAMING_CHUNK_SIZE) {}

std::pair<std::string, std::uint64_t> CaskStreamingHasher::hash_object(
    const std::string& bucket, const std::string& key, const StreamProgress& progress) const {
  std::shared_ptr<ObjectStore> store = client_(bucket);
  // The length comes first so that every report carries the total.
  const std::uint64_t size = store->head(key).size;
  std::optional<ChunkedDigest> digest;
  ByteSink sink;
  sink.restart = [&] { digest.emplace(chunk_size_, size, progress); };
  sink.write = [&](const char* data, std::size_t length) {
    digest->feed(data, length);
    return true;
  };
  store->get_to_sink(key, sink);
  if (!digest) digest.emplace(chunk_size_, size, progress);
  std::string hash = digest->finish(fmt::format("Object '{}' of bucket '{}'", key, bucket));
  return {std::move(hash), digest->done()};
}

}  // namespace veldra::job_attachments
