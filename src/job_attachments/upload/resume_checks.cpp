#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/upload.hpp"

// What a resumed upload checks before a byte leaves: the service names each file by a local
// path and an object key, and anyone who may register a version decides both. A file goes up
// only when it lies below the asset's root and its bytes hash to the hash its key names.

namespace veldra::job_attachments {

KeyedContent content_of_key(const std::string& key) {
  const auto slash = key.rfind('/');
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  const std::string hash = dot == std::string::npos ? "" : name.substr(0, dot);
  if (hash.empty() || !std::all_of(hash.begin(), hash.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    throw MisconfiguredInputsError(
        fmt::format("The object key {} does not name a content hash (<hash>.<algorithm>).", key));
  const std::string algorithm = name.substr(dot + 1);
  auto known = hash_algorithm_from_string(algorithm);
  if (!known) {
    std::string supported;
    for (auto each : AssetManifest::SUPPORTED_HASH_ALGS())
      supported += (supported.empty() ? "'" : ", '") + std::string(to_string(each)) + "'";
    throw MisconfiguredInputsError(fmt::format(
        "Unsupported hashing algorithm: {} (in the object key {}). Must be one of: [{}]", algorithm,
        key, supported));
  }
  return {hash, *known};
}

std::string hash_open_file(int fd, HashAlgorithm /*algorithm*/) {
  Xxh128Hasher hasher;
  std::vector<char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading the file to hash it");
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  return hasher.hex_digest();
}

}  // namespace veldra::job_attachments
