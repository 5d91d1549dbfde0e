#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veldra {

struct SubprocessOptions {
  // Ended (SIGKILL) and reported with SubprocessTimeout when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // Look the program up in PATH when it holds no "/".
  bool search_path = false;
  // Standard error is kept in the result instead of going to the caller's.
  bool capture_stderr = false;
  // Output beyond this ends the child and raises SubprocessError.
  std::size_t max_output = 16u << 20;
};

struct SubprocessResult {
  int exit_status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;        // the signal that ended it, else 0
  std::string out;
  std::string err;  // only with capture_stderr
};

// The program could not be started or its output could not be read.
class SubprocessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SubprocessTimeout : public SubprocessError {
 public:
  SubprocessTimeout(const std::string& program, std::chrono::milliseconds limit);
};

// Runs `argv` (no shell), its standard input from /dev/null, and collects its output. The pipes
// are close-on-exec, so no other child inherits them; interrupted system calls are resumed; the
// child is always waited for. A non-zero exit is returned, not raised.
SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options = {});

}  // namespace veldra
