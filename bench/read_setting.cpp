/*
 * Prints the value of one setting named as SECTION.KEY, read through get_setting; any other
 * argument count exits with 2.
 */
#include <iostream>

#include "client/config/config_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_read_setting SECTION.KEY\n";
    return 2;
  }
  std::cout << veldra::client::config::get_setting(argv[1]) << '\n';
  return 0;
}
