#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"

extern char** environ;

namespace veldra {
namespace {

// Closes on every path out, including a failed spawn.
using Fd = UniqueFd;

struct Pipe {
  Fd read_end, write_end;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw SubprocessError(std::string("Cannot create a pipe: ") + std::strerror(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

SubprocessTimeout::SubprocessTimeout(const std::string& program, std::chrono::milliseconds limit)
    : SubprocessError("'" + program + "' did not finish within " + std::to_string(limit.count()) +
                      " ms") {}

SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options) {
  if (argv.empty() || argv[0].empty()) throw SubprocessError("No program to run");
  const std::string& program = argv[0];
  Pipe out, err;
  out.open();
  if (options.capture_stderr) err.open();

  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // changed (SIGPIPE ignored by a library, say).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const bool search = options.search_path && program.find('/') == std::string::npos;
  int rc = search
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw SubprocessError("Cannot run '" + program + "': " + std::strerror(rc));
  out.write_end.reset();
  err.write_end.reset();

  SubprocessResult result;
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  // The child is ended and waited for on every way out of the loop.
  auto end_child = [&] {
    ::kill(pid, SIGKILL);
    wait_for(pid);
  };
  char buffer[8192];
  while (out.read_end.get() >= 0 || err.read_end.get() >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out.read_end.get() >= 0) {
      fds[count] = {out.read_end.get(), POLLIN, 0};
      owners[count] = &out.read_end;
      sinks[count++] = &result.out;
    }
    if (err.read_end.get() >= 0) {
      fds[count] = {err.read_end.get(), POLLIN, 0};
      owners[count] = &err.read_end;
      sinks[count++] = &result.err;
    }
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        end_child();
        throw SubprocessTimeout(program, *options.timeout);
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      end_child();
      throw SubprocessError("Cannot read from '" + program + "': " + std::strerror(error));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        owners[i]->reset();
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      if (result.out.size() + result.err.size() > options.max_output) {
        end_child();
        throw SubprocessError("'" + program + "' wrote more output than allowed");
      }
    }
  }
  // The output has ended; the child may still linger, and the time-out still holds.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      end_child();
      throw SubprocessTimeout(program, *options.timeout);
    }
    if (!options.timeout) {
      status = wait_for(pid);
      break;
    }
    ::usleep(1000);
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace veldra
