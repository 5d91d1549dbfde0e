#pragma once

#include <cstddef>
#include <string>

namespace veldra {

// Bytes from OpenSSL's cryptographically secure generator; raises std::runtime_error when the
// generator cannot deliver (it never hands out weak bytes).
void random_bytes(void* out, std::size_t count);
std::string random_bytes(std::size_t count);
// `count` random bytes as lower-case hexadecimal (2 * count characters): tokens, secrets,
// unique temporary names.
std::string random_hex(std::size_t count);

}  // namespace veldra
