#include <csignal>

#include "client/cli/root.hpp"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past the file-size limit a write then fails with EFBIG and is reported like any other failed
  // write, instead of the signal ending the process without a word and leaving partial files.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return veldra::cli::main_entry(argc, argv, "veldra-mgmt");
}
