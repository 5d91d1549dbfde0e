#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace veldra::testing {

// A nimbra-local process on a free loopback port with its own data directory. Its administrator
// profile ("local") is written to the Nimbra files under $HOME, so point HOME at a temporary
// directory first (ScopedHome).
class NimbraLocal {
 public:
  // `extra_args` are added to the serve command (for example {"--durability", "full"}).
  explicit NimbraLocal(std::filesystem::path data_dir, const std::string& profile = "local",
                       std::vector<std::string> extra_args = {});
  ~NimbraLocal();
  NimbraLocal(const NimbraLocal&) = delete;
  NimbraLocal& operator=(const NimbraLocal&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // accessKeyId, secretAccessKey, account, bucket.
  nlohmann::json admin() const;
  // Stops with SIGTERM and waits; returns the exit status.
  int stop();
  // Kills the server outright (SIGKILL) and waits for it.
  void kill_hard();
  void start();
  // For a test that damages the stored bytes on purpose: the store is not checked at the end.
  void skip_store_check() { check_store_ = false; }

 private:
  std::filesystem::path data_dir_;
  std::string profile_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool check_store_ = true;
};

}  // namespace veldra::testing
