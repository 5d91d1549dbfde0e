/*
 * Runs child processes for tests. run_process forks, execs with a merged environment and captures
 * both output streams through pipes until the child closes them. BackgroundProcess sends the
 * output to files instead and lets the test poll for the end or wait for it later. Both build
 * their exec arguments with ExecArguments before fork, so the child only rewires its descriptors
 * and execs. The veldra-mgmt wrappers add HOME and the removal of the settings path variable on
 * top of the caller's options.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace veldra::testing {
namespace {

// Starts from this process's environ and applies the overrides: a value sets the variable and
// nullopt removes it. An entry without '=' is dropped, and the map also merges duplicate names and
// sorts the result by name.
std::vector<std::string> merged_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** at = environ; *at; ++at) {
    std::string entry(*at);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> flat;
  for (const auto& [name, value] : env) flat.push_back(name + "=" + value);
  return flat;
}

// argv and the environment as execve takes them, made before fork (the child only execs).
struct ExecArguments {
  // The char* vectors point into the owned string vectors, which are never resized afterwards, so
  // the pointers stay valid as long as the object lives; each list ends with the nullptr that
  // execve needs.
  ExecArguments(const std::vector<std::string>& argv, const ProcessOptions& options)
      : arg_strings(argv), env_strings(merged_environment(options)) {
    for (auto& s : arg_strings) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
  }
  std::vector<std::string> arg_strings, env_strings;
  std::vector<char*> args, env;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the program that is exec'd; the dup2 copies onto
  // descriptors 0, 1 and 2 do not carry the flag, so they survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
    throw std::system_error(errno, std::generic_category(), "pipe");
  ExecArguments exec(argv, options);

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child exits with 126 when it cannot enter the working directory and with 127 when execve
    // fails. execve does no PATH search, so argv[0] must be a path.
    if (options.working_directory && ::chdir(options.working_directory->c_str()) != 0) _exit(126);
    ::execve(exec.args[0], exec.args.data(), exec.env.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // All of stdin_text is written before any output is read, looping over short writes and stopping
  // at the first failed one; closing the write end afterwards gives the child end of file, even
  // when no text was given.
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(in_pipe[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are read as data arrives, so output on one stream is collected while the other is
  // still open. Each stream ends at EOF or a read error, and the loop stops once both are closed
  // or poll fails with anything other than EINTR.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // waitpid is retried only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options,
                                     const std::string& output_prefix)
    : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
  ExecArguments exec(argv, options);
  // The output files are truncated for each run, and stdin is /dev/null, so the child never waits
  // for input.
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0)
    throw std::system_error(errno, std::generic_category(), "open " + output_prefix);
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(exec.args[0], exec.args.data(), exec.env.data());
    _exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundProcess::~BackgroundProcess() {
  // Reaps the child if nobody has, so no zombie outlives the object; this blocks until the process
  // ends.
  if (pid_ > 0 && !status_) wait();
}

bool BackgroundProcess::ended() {
  if (status_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. The raw status is cached because a
  // reaped child cannot be waited for again.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

ProcessResult BackgroundProcess::wait() {
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  // The files are read only after the process has ended, so they hold everything it wrote.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ProcessResult result;
  result.status = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  result.out = slurp(out_path_);
  result.err = slurp(err_path_);
  return result;
}

std::unique_ptr<BackgroundProcess> start_veldra_mgmt(const std::vector<std::string>& args,
                                                     const std::string& home,
                                                     const std::string& output_prefix,
                                                     ProcessOptions options) {
  std::vector<std::string> argv = {VELDRA_MGMT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace keeps entries the caller already put in options, so the caller's own HOME or
  // VELDRA_MGMT_CONFIG_FILE_PATH wins over these defaults.
  options.env.emplace("HOME", home);
  options.env.emplace("VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt);
  return std::make_unique<BackgroundProcess>(argv, options, output_prefix);
}

ProcessResult run_veldra_mgmt(const std::vector<std::string>& args, const std::string& home,
                              ProcessOptions options) {
  std::vector<std::string> argv = {VELDRA_MGMT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  options.env.emplace("HOME", home);
  options.env.emplace("VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt);
  return run_process(argv, options);
}

}  // namespace veldra::testing
