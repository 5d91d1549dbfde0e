#include "support/nimbra_local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::testing {

namespace {

// With NIMBRA_LOCAL_TEST_POSTGRES=1 every server keeps its records in a new PostgreSQL database
// of its own, made with createdb on the server libpq's environment (PGHOST, PGPORT, PGUSER)
// names; restarts of that server find the same records.
std::vector<std::string> records_args() {
  const char* wanted = std::getenv("NIMBRA_LOCAL_TEST_POSTGRES");
  if (!wanted || std::string(wanted) != "1") return {};
  static int made_here = 0;
  const std::string name = "nimbra_test_" + std::to_string(::getpid()) + "_" +
                           std::to_string(std::random_device{}() % 100000) + "_" +
                           std::to_string(++made_here);
  std::string createdb = "/usr/lib/postgresql/15/bin/createdb";
  if (const char* bin = std::getenv("NIMBRA_LOCAL_TEST_PGBIN"))
    createdb = std::string(bin) + "/createdb";
  auto made = run_process({createdb, name});
  if (made.status != 0) throw std::runtime_error("createdb failed: " + made.err);
  return {"--records", "postgresql:///" + name};
}

}  // namespace

NimbraLocal::NimbraLocal(std::filesystem::path data_dir, const std::string& profile,
                         std::vector<std::string> extra_args)
    : data_dir_(std::move(data_dir)), profile_(profile), extra_args_(std::move(extra_args)) {
  for (auto& arg : records_args()) extra_args_.push_back(std::move(arg));
  start();
}

// A server that ends badly at the end of a test (a sanitizer's report, a crash) fails the test,
// with the end of its log: its own output goes to a file the test would otherwise never show.
// Then every content-addressed object it holds must hash to its key: whatever the test did, the
// store stayed clean. (`nimbra-local check` reads blobs kept in files; with the bytes in an
// S3-compatible store, or the records in PostgreSQL, it declines and nothing is judged.)
NimbraLocal::~NimbraLocal() {
  if (pid_ > 0) {
    const int status = stop();
    if (status != 0) {
      std::string log;
      try {
        log = read_text(data_dir_.parent_path() / "nimbra-local.log");
      } catch (const std::exception&) {
      }
      if (log.size() > 16384) log = "..." + log.substr(log.size() - 16384);
      ADD_FAILURE() << "nimbra-local exited with status " << status << "; its log:\n" << log;
    }
  }
  if (!check_store_ || !std::filesystem::exists(data_dir_ / "nimbra-local")) return;
  const auto checked = run_process({NIMBRA_LOCAL_BIN, "check", "--data-dir", data_dir_.string()});
  std::size_t begin = 0;
  while (begin < checked.out.size()) {
    std::size_t end = checked.out.find('\n', begin);
    if (end == std::string::npos) end = checked.out.size();
    const std::string line = checked.out.substr(begin, end - begin);
    if (line.find("not to the hash in its key") != std::string::npos)
      ADD_FAILURE() << "the store holds an object whose bytes differ from its key: " << line;
    begin = end + 1;
  }
}

void NimbraLocal::start() {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server ends with the test process and keeps none of its output streams open.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::filesystem::create_directories(data_dir_);
    int log = ::open((data_dir_.parent_path() / "nimbra-local.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    std::string data = data_dir_.string();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {NIMBRA_LOCAL_BIN, "serve", "--data-dir",      data,
                                     "--listen",       listen,  "--write-profile", profile_};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    // scripts/test_s3_blobs.sh runs the suites with the object bytes in an S3-compatible store.
    const char* blobs = std::getenv("NIMBRA_LOCAL_TEST_BLOBS");
    if (blobs && *blobs && std::find(args.begin(), args.end(), "--blobs") == args.end())
      args.insert(args.end(), {"--blobs", blobs});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(NIMBRA_LOCAL_BIN, argv.data());
    _exit(127);
  }
  ::close(out[1]);
  // The first line names the port: "nimbra-local listening on http://127.0.0.1:PORT".
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("nimbra-local did not start: " + line);
  port_ = std::stoi(line.substr(colon + 1));
}

int NimbraLocal::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void NimbraLocal::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

nlohmann::json NimbraLocal::admin() const {
  return nlohmann::json::parse(read_text(data_dir_ / "admin-credentials.json"));
}

}  // namespace veldra::testing
