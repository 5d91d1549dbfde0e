#pragma once

#include <map>
#include <memory>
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

// A process started without waiting for it: its standard output and error go to files, so that
// it never blocks on a pipe nobody reads while the test does other things.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                    const std::string& output_prefix);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Waits for the process (if not waited for yet).
  ~BackgroundProcess();
  // Whether it has ended (never blocks).
  bool ended();
  // Waits for its end; its status and everything it wrote.
  ProcessResult wait();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Starts the built veldra-mgmt as run_veldra_mgmt does, writing "<prefix>.out" and "<prefix>.err".
std::unique_ptr<BackgroundProcess> start_veldra_mgmt(const std::vector<std::string>& args,
                                                     const std::string& home,
                                                     const std::string& output_prefix,
                                                     ProcessOptions options = {});

// Runs the built veldra-mgmt with HOME set to `home` and the settings path variable cleared.
ProcessResult run_veldra_mgmt(const std::vector<std::string>& args, const std::string& home,
                              ProcessOptions options = {});

}  // namespace veldra::testing
