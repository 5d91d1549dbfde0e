#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

namespace veldra::job_attachments {

// An XXH128 digest (seed 0) of bytes fed in order, piece by piece: for content that arrives in
// pieces (a download) and must not be held whole.
class Xxh128Hasher {
 public:
  Xxh128Hasher();
  Xxh128Hasher(const Xxh128Hasher&) = delete;
  Xxh128Hasher& operator=(const Xxh128Hasher&) = delete;
  // Starts again, as if nothing had been fed.
  void reset();
  void update(const void* data, std::size_t size);
  // 32 lower-case hex digits, most significant byte first.
  std::string hex_digest() const;

 private:
  struct StateDeleter {
    void operator()(void* state) const;
  };
  std::unique_ptr<void, StateDeleter> state_;
};

// The hash algorithms a manifest may name.
enum class HashAlgorithm { XXH128 };

// "xxh128".
std::string_view to_string(HashAlgorithm algorithm);
std::optional<HashAlgorithm> hash_algorithm_from_string(std::string_view text);

// XXH3 with 128-bit output (seed 0) as 32 lower-case hex digits, most significant byte first.
// An algorithm given as text that is not "xxh128" raises UnsupportedHashingAlgorithmError.
std::string hash_file(const std::string& file_path, HashAlgorithm hash_alg = HashAlgorithm::XXH128);
// The same, with the status of the file as opened (read before its first byte) in `opened`: the
// size and time of the bytes hashed.
std::string hash_file(const std::string& file_path, HashAlgorithm hash_alg, struct stat& opened);
std::string hash_data(std::string_view data, HashAlgorithm hash_alg = HashAlgorithm::XXH128);

// Hashes the concatenation of the chunks `next_chunk` yields until it yields nullopt; nothing is
// held beyond one chunk. Equal to hash_data of the concatenated bytes.
std::string hash_stream(const std::function<std::optional<std::string_view>()>& next_chunk,
                        HashAlgorithm hash_alg = HashAlgorithm::XXH128);

// For chunk sequences held in a container.
template <std::ranges::input_range Chunks>
std::string hash_stream(const Chunks& chunks, HashAlgorithm hash_alg = HashAlgorithm::XXH128) {
  auto it = std::ranges::begin(chunks);
  auto end = std::ranges::end(chunks);
  std::function<std::optional<std::string_view>()> next = [&]() -> std::optional<std::string_view> {
    if (it == end) return std::nullopt;
    return std::string_view(*it++);
  };
  return hash_stream(next, hash_alg);
}

// The algorithm named by `text`, or UnsupportedHashingAlgorithmError
// "Unsupported hashing algorithm provided: <text>".
HashAlgorithm require_hash_algorithm(std::string_view text);

}  // namespace veldra::job_attachments
