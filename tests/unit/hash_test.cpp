/*
 * Checks that hash_data, hash_stream and hash_file give the same hex digest for the same bytes,
 * however they are split into chunks or read from disk. It also checks that a missing file and an
 * unknown algorithm name fail with the expected error types.
 */
#include "job_attachments/asset_manifests/hash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

// Digests computed with `xxhsum -H2`.
constexpr const char* EMPTY_DIGEST = "99aa06d3014798d86001c324468d497f";
constexpr const char* ABC_DIGEST = "06b05ab6733a618578af5f94892f3950";

TEST(hash, data_and_streams_agree_with_the_reference_tool) {
  EXPECT_EQ(hash_data(""), EMPTY_DIGEST);
  EXPECT_EQ(hash_data("abc"), ABC_DIGEST);
  EXPECT_EQ(hash_stream(std::vector<std::string>{}), EMPTY_DIGEST);
  EXPECT_EQ(hash_stream(std::vector<std::string>{"ab", "c"}), ABC_DIGEST);
  // Empty chunks add nothing, so where the stream is split never changes the digest.
  EXPECT_EQ(hash_stream(std::vector<std::string>{"", "a", "", "bc", ""}), ABC_DIGEST);
}

TEST(hash, files_hash_like_their_bytes_across_buffer_boundaries) {
  veldra::testing::TempDir dir;
  // The sizes cover empty, tiny, 8192 bytes and lengths past one MiB, so chunked file reading is
  // compared against hashing the whole buffer at once.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8192},
                           std::size_t{(1 << 20) + 17}, std::size_t{3 << 20}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    auto path = dir / ("f" + std::to_string(size));
    veldra::testing::write_text(path, bytes);
    EXPECT_EQ(hash_file(path.string()), hash_data(bytes)) << size;
  }
}

TEST(hash, failures) {
  EXPECT_THROW(hash_file("/nonexistent/file"), std::system_error);
  try {
    require_hash_algorithm("sha256");
    // Reached only if no exception is thrown.
    ADD_FAILURE();
  } catch (const UnsupportedHashingAlgorithmError& error) {
    EXPECT_STREQ(error.what(), "Unsupported hashing algorithm provided: sha256");
  }
  EXPECT_EQ(require_hash_algorithm("xxh128"), HashAlgorithm::XXH128);
}

}  // namespace
}  // namespace veldra::job_attachments
