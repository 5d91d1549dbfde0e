#include <csignal>

#include "client/cli/root.hpp"
#include "common/termination_cleanup.hpp"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past the file-size limit a write then fails with EFBIG and is reported like any other failed
  // write, instead of the signal ending the process without a word and leaving partial files.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // Working files of a command in progress go with it when it is told to end (SIGTERM, SIGHUP).
  veldra::install_termination_cleanup();
  return veldra::cli::main_entry(argc, argv, "veldra-mgmt");
}
