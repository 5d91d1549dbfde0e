#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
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

// The program does not exist (or names an interpreter that does not).
class ProgramNotFound : public SubprocessError {
 public:
  using SubprocessError::SubprocessError;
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

struct ChildProcessOptions {
  // Look the program up in PATH when it holds no "/".
  bool search_path = false;
  // How much of the combined output is kept: the last bytes. Earlier output is still read (the
  // child never blocks on a full pipe) and counted in dropped_output().
  std::size_t keep_output = 1u << 20;
  // The child leads a process group of its own, so that what it starts is ended with it: every
  // signal this object sends (kill, terminate, signal) goes to the whole group. A Ctrl+C at the
  // terminal then no longer reaches the child by itself; the caller passes it on with signal().
  bool own_process_group = false;
};

// How a child ended.
struct ChildExit {
  int exit_status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;        // the signal that ended it, else 0
};

// A program running beside its caller, for waits that watch something else meanwhile. Standard
// input is /dev/null; standard output and standard error go to one pipe (the combined output),
// which a reader thread owned by this object drains from start to end. Every descriptor is
// close-on-exec.
class ChildProcess {
 public:
  // Starts `argv` (no shell). ProgramNotFound when there is no such program, SubprocessError
  // for any other failure to start.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const ChildProcessOptions& options = {});
  // Blocks until the child and the reader have ended: a child still running is killed first.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // How the child ended, once it has; nullopt while it runs. Never blocks.
  std::optional<ChildExit> try_wait();
  // Kills the child (SIGKILL; with its own process group, the whole group) and waits for it.
  ChildExit kill();
  // SIGTERM, then, once the child has ended or `grace` has passed, SIGKILL (to the whole group
  // when the child leads one: what it started gets both); waits for the child.
  ChildExit terminate(std::chrono::milliseconds grace);
  // Sends signal `number` to the child (its group, when it leads one) unless it has been
  // reaped; false when nothing was sent.
  bool signal(int number);
  // The combined output collected so far (its last keep_output bytes).
  std::string output() const;
  std::size_t dropped_output() const;
  // Waits up to `limit` for the end of the output (after the child has ended, a process it
  // started may still hold the pipe) and returns the output collected.
  std::string wait_for_output(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veldra
