#include "client/cli/root.hpp"

int main(int argc, char** argv) { return veldra::cli::main_entry(argc, argv, "veldra-mgmt"); }
