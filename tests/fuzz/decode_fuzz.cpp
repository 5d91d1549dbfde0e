// libFuzzer target for the two document decoders. A document either decodes or fails with one of
// the decoders' own errors; whatever decodes must encode, and its canonical text must decode and
// encode again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"
#include "job_attachments/exceptions.hpp"

namespace ja = veldra::job_attachments;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

void fuzz_manifest(std::string_view text) {
  std::optional<ja::AssetManifest> manifest;
  try {
    manifest = ja::decode_manifest(text);
  } catch (const ja::ManifestDecodeValidationError&) {
    return;
  } catch (const nlohmann::json::parse_error&) {
    return;
  }
  std::string canonical = manifest->encode();
  require(ja::decode_manifest(canonical).encode() == canonical, "manifest round trip");
}

void fuzz_metadata(std::string_view text) {
  std::optional<ja::AssetMetadata> metadata;
  try {
    metadata = ja::decode_metadata(text);
  } catch (const ja::ManifestDecodeValidationError&) {
    return;
  } catch (const nlohmann::json::parse_error&) {
    return;
  } catch (const std::invalid_argument&) {  // an attribute value its type cannot hold
    return;
  }
  std::string canonical = metadata->encode();
  require(ja::decode_metadata(canonical).encode() == canonical, "metadata round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_manifest(text);
  fuzz_metadata(text);
  return 0;
}
