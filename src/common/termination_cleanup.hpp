#pragma once

#include <string>

namespace veldra {

// Temporary files that must not outlive the process, even when a signal ends it: while a
// RemoveOnTermination is alive, its path is removed if SIGTERM or SIGHUP ends the process (once
// the program has called install_termination_cleanup). Ordinary exits are the owner's business:
// the destructor only forgets the path. At most 32 paths are held at once; further ones are not
// covered (the owner's own clean-up still runs).
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(const std::string& path);
  ~RemoveOnTermination();
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;

 private:
  int slot_ = -1;
};

// For the program's entry: SIGTERM and SIGHUP remove the registered paths, then end the process
// as the signal would have. A signal ignored at start (nohup) stays ignored.
void install_termination_cleanup();

}  // namespace veldra
