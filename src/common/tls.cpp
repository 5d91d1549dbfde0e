#include "common/tls.hpp"

#include <atomic>

namespace veldra {
namespace {
std::atomic<bool> enabled{false};
}

// On Linux libcurl reads the distribution's CA bundle, which is the system store; on Windows
// and macOS the HTTP layer adds CURLSSLOPT_NATIVE_CA to every handle while this flag is set.
void use_system_trust_store() noexcept { enabled.store(true); }

bool system_trust_store_enabled() noexcept { return enabled.load(); }

}  // namespace veldra
