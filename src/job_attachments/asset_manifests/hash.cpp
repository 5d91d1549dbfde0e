/*
 * Computes XXH3 128-bit digests as hex text over files, bytes in memory or streams of chunks, all
 * through Xxh128Hasher, a wrapper that owns the library's streaming state. hash_file reads the
 * file with POSIX calls into a per-thread 1 MiB buffer and a per-thread hasher, resetting the
 * hasher before each file, and reports the fstat status of the descriptor it read. On x86-64,
 * updates go through the library's run-time dispatcher. The algorithm enum is also mapped to and
 * from its name.
 */
#include "job_attachments/asset_manifests/hash.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>
#if defined(__x86_64__) || defined(_M_X64)
// From libxxhash's run-time dispatcher (xxh_x86dispatch.h, whose macros would rename XXH128).
extern "C" XXH_errorcode XXH3_128bits_update_dispatch(XXH3_state_t* state, const void* input,
                                                      size_t length);
// Both update functions take the same arguments, so callers do not depend on which one is chosen.
#define VELDRA_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define VELDRA_XXH3_128_UPDATE XXH3_128bits_update
#endif

#include "common/text.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::job_attachments {
namespace {

// Large reads keep the syscall count low on big files; the buffer is reused per thread.
constexpr std::size_t FILE_CHUNK_BYTES = 1 << 20;

}  // namespace

Xxh128Hasher::Xxh128Hasher() : state_(XXH3_createState()) {
  // XXH3_createState returns null when allocation fails; the reset below makes the state ready
  // before the first update.
  if (!state_) throw std::bad_alloc();
  reset();
}

void Xxh128Hasher::StateDeleter::operator()(void* state) const {
  XXH3_freeState(static_cast<XXH3_state_t*>(state));
}

void Xxh128Hasher::reset() { XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_.get())); }

// On x86-64 the library picks the widest vector unit the processor has (SSE2, AVX2, AVX-512).
void Xxh128Hasher::update(const void* data, std::size_t size) {
  VELDRA_XXH3_128_UPDATE(static_cast<XXH3_state_t*>(state_.get()), data, size);
}

std::string Xxh128Hasher::hex_digest() const {
  XXH128_canonical_t canonical;
  // The canonical form holds the 16 digest bytes big-endian, which is why the hex text starts with
  // the most significant byte. The digest call reads the state without finishing it.
  XXH128_canonicalFromHash(&canonical,
                           XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_.get())));
  return to_hex(
      std::string_view(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest));
}

std::string_view to_string(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::XXH128:
      return "xxh128";
  }
  // Reached only for values outside the enumerators.
  return "xxh128";
}

std::optional<HashAlgorithm> hash_algorithm_from_string(std::string_view text) {
  if (text == "xxh128") return HashAlgorithm::XXH128;
  return std::nullopt;
}

HashAlgorithm require_hash_algorithm(std::string_view text) {
  if (auto algorithm = hash_algorithm_from_string(text)) return *algorithm;
  throw UnsupportedHashingAlgorithmError("Unsupported hashing algorithm provided: " +
                                         std::string(text));
}

std::string hash_file(const std::string& file_path, HashAlgorithm hash_alg) {
  struct stat opened {};
  // The file's status is read and then dropped.
  return hash_file(file_path, hash_alg, opened);
}

std::string hash_file(const std::string& file_path, HashAlgorithm /*hash_alg*/,
                      struct stat& opened) {
  // O_CLOEXEC keeps the descriptor out of any child process that another thread starts while the
  // file is open.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file_path);
  // fstat on the open descriptor describes the file actually read, even if the path is replaced
  // after open. errno is saved before close, since close may change it.
  if (::fstat(fd, &opened) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), file_path);
  }
  // thread_local lets threads hash at the same time without sharing a buffer or a state, and each
  // thread allocates its buffer only once.
  thread_local std::vector<char> buffer(FILE_CHUNK_BYTES);
  thread_local Xxh128Hasher hasher;
  // Needed because the per-thread hasher still holds the previous file's state.
  hasher.reset();
  bool first = true;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read cut short by a signal is retried rather than treated as failed.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), file_path);
    }
    if (n == 0) break;
    // Read-ahead advice pays only for files longer than one read.
    if (first && static_cast<std::size_t>(n) == buffer.size())
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    first = false;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hasher.hex_digest();
}

std::string hash_data(std::string_view data, HashAlgorithm /*hash_alg*/) {
  Xxh128Hasher hasher;
  hasher.update(data.data(), data.size());
  return hasher.hex_digest();
}

std::string hash_stream(const std::function<std::optional<std::string_view>()>& next_chunk,
                        HashAlgorithm /*hash_alg*/) {
  Xxh128Hasher hasher;
  while (auto chunk = next_chunk()) hasher.update(chunk->data(), chunk->size());
  return hasher.hex_digest();
}

}  // namespace veldra::job_attachments
