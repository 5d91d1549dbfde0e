// Hashes each file named on the command line with hash_file, one after another, and prints the
// digests like `xxhsum -H2` does. With --read-only the files are only read, through the same
// buffer size, which is the floor any hasher can reach.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "job_attachments/asset_manifests/hash.hpp"

int main(int argc, char** argv) {
  bool read_only = argc > 1 && std::strcmp(argv[1], "--read-only") == 0;
  std::vector<char> buffer(1 << 20);
  unsigned long long total = 0;
  for (int i = read_only ? 2 : 1; i < argc; ++i) {
    if (read_only) {
      int fd = ::open(argv[i], O_RDONLY);
      if (fd < 0) return 1;
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<unsigned long long>(n);
      ::close(fd);
    } else {
      std::cout << veldra::job_attachments::hash_file(argv[i]) << "  " << argv[i] << '\n';
    }
  }
  if (read_only) std::cout << total << " bytes\n";
  return 0;
}
