#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veldra::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdin_text;
  std::optional<std::string> working_directory;
};

// Runs a program to completion, capturing standard output and standard error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built veldra-mgmt with HOME set to `home` and the settings path variable cleared.
ProcessResult run_veldra_mgmt(const std::vector<std::string>& args, const std::string& home,
                              ProcessOptions options = {});

}  // namespace veldra::testing
