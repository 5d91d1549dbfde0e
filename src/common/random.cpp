/*
 * Fills buffers with random bytes from OpenSSL's RAND_bytes, in chunks of at most INT_MAX because
 * its length parameter is an int, and throws std::runtime_error when it fails. The string and hex
 * forms are built on the buffer form.
 */
#include "common/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "common/text.hpp"

namespace veldra {

void random_bytes(void* out, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (count > 0) {
    int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(bytes, chunk) != 1)
      throw std::runtime_error("The system's random number generator failed");
    bytes += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  random_bytes(out.data(), count);
  return out;
}

// `count` is a number of random bytes, not of output characters.
std::string random_hex(std::size_t count) { return to_hex(random_bytes(count)); }

}  // namespace veldra
