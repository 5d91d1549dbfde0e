#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

// Starts `argv` with standard input from /dev/null, standard output to `out_fd` and standard
// error to `err_fd` (-1: this process's own); with `new_group`, as the leader of a process group
// of its own.
pid_t spawn(const std::vector<std::string>& argv, bool search_path, int out_fd, int err_fd,
            bool new_group = false) {
  if (argv.empty() || argv[0].empty()) throw SubprocessError("No program to run");
  const std::string& program = argv[0];
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // changed (SIGPIPE ignored by a library, say).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const bool search = search_path && program.find('/') == std::string::npos;
  int rc = search
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == ENOENT) throw ProgramNotFound("Cannot run '" + program + "': " + std::strerror(rc));
  if (rc != 0) throw SubprocessError("Cannot run '" + program + "': " + std::strerror(rc));
  return pid;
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

  const pid_t pid = spawn(argv, options.search_path, out.write_end.get(),
                          options.capture_stderr ? err.write_end.get() : -1);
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

struct ChildProcess::State {
  pid_t pid = -1;
  std::size_t keep = 0;
  bool group = false;  // the child leads its own process group (its id is the child's pid)
  Pipe output;         // the child's combined output
  Pipe wake;           // its write end closed to stop the reader early
  std::thread reader;

  mutable std::mutex mutex;  // guards the four below
  std::condition_variable ended;
  std::string collected;
  std::size_t dropped = 0;
  bool output_ended = false;
  std::optional<ChildExit> exit;
  // The child is reaped only when this object ends it: until then its pid (and its process
  // group's id) cannot be reused, so a signal sent to them reaches only the child and its group.
  bool reaped = false;

  // Sends `number` to the child, or to its whole group. Only while not reaped.
  bool send(int number) const { return ::kill(group ? -pid : pid, number) == 0; }
  // Notes how the child ended once it has, leaving it unreaped.
  void observe_locked() {
    if (exit) return;
    siginfo_t info{};
    int rc = -1;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
      exit = ChildExit{};
      reaped = true;
      return;
    }
    if (info.si_pid != pid) return;
    ChildExit ended;
    if (info.si_code == CLD_EXITED)
      ended.exit_status = info.si_status;
    else
      ended.signal = info.si_status;
    exit = ended;
  }
  // Sends SIGKILL unless reaped and reaps the child.
  void kill_and_reap_locked() {
    if (reaped) return;
    send(SIGKILL);
    int status = wait_for(pid);
    if (!exit) exit = exit_of(status);
    reaped = true;
  }

  // Reads until the output ends or the wake pipe's write end is closed.
  void read_all() {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{output.read_end.get(), POLLIN, 0}, {wake.read_end.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[0].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      collected.append(buffer, static_cast<std::size_t>(n));
      // Trimmed in batches, so that keeping the tail costs little per byte.
      if (collected.size() > 2 * keep + sizeof buffer) {
        const std::size_t excess = collected.size() - keep;
        collected.erase(0, excess);
        dropped += excess;
      }
    }
    std::lock_guard lock(mutex);
    if (collected.size() > keep) {
      dropped += collected.size() - keep;
      collected.erase(0, collected.size() - keep);
    }
    output_ended = true;
    ended.notify_all();
  }

  static ChildExit exit_of(int status) {
    ChildExit result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildProcessOptions& options)
    : state_(std::make_unique<State>()) {
  state_->keep = options.keep_output;
  state_->group = options.own_process_group;
  state_->output.open();
  state_->wake.open();
  state_->pid = spawn(argv, options.search_path, state_->output.write_end.get(),
                      state_->output.write_end.get(), options.own_process_group);
  state_->output.write_end.reset();
  try {
    state_->reader = std::thread([state = state_.get()] { state->read_all(); });
  } catch (const std::system_error& error) {
    kill();
    throw SubprocessError(std::string("Cannot read from '") + argv[0] + "': " + error.what());
  }
}

ChildProcess::~ChildProcess() {
  kill();
  // The child has ended, but a process it started may still hold the pipe open: closing the
  // wake pipe's write end (which cannot fail to reach the reader, unlike a write) stops it.
  state_->wake.write_end.reset();
  state_->reader.join();
}

std::optional<ChildExit> ChildProcess::try_wait() {
  std::lock_guard lock(state_->mutex);
  state_->observe_locked();
  return state_->exit;
}

ChildExit ChildProcess::kill() {
  std::lock_guard lock(state_->mutex);
  state_->kill_and_reap_locked();
  return *state_->exit;
}

ChildExit ChildProcess::terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return *state_->exit;
    state_->send(SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kill();
}

bool ChildProcess::signal(int number) {
  std::lock_guard lock(state_->mutex);
  // Not reaped yet, so the pid (and the group's id) still name our child.
  return !state_->reaped && state_->send(number);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(state_->mutex);
  return state_->collected;
}

std::size_t ChildProcess::dropped_output() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::string ChildProcess::wait_for_output(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait_for(lock, limit, [&] { return state_->output_ended; });
  return state_->collected;
}

}  // namespace veldra
