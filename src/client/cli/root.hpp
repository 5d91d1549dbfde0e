#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/logging.hpp"

namespace veldra::cli {

inline constexpr std::string_view PROGRAM_NAME = "veldra-mgmt";
inline constexpr std::string_view VERSION = "0.1.7";
inline constexpr std::string_view VERSION_TEXT = "kelmar-veldra-mgmt, version 0.1.7";

// The per-invocation context handed to every command; the root sets "PROMPT_WHEN_COMPLETE".
struct CommandContext {
  nlohmann::json obj = nlohmann::json::object();
  // Set by the command when it writes JSON lines: its log outputs stay silent to the end.
  bool json_output = false;
};

using CommandHandler = std::function<int(CommandContext&)>;

// The commands of the tree and what each runs. A group registers its commands here; the root
// runs the handler of the command the user chose after its own start-up work.
class CommandTable {
 public:
  void add(const CLI::App* command, CommandHandler handler) {
    handlers_[command] = std::move(handler);
  }
  const CommandHandler* find(const CLI::App* command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<const CLI::App*, CommandHandler> handlers_;
};

// The default of --log-level: `settings.log_level` upper-cased when it names a level, else
// WARNING with a warning on standard error.
logging::Level default_log_level();

// "veldra-mgmt config set" and "Usage: veldra-mgmt config set [OPTIONS] SETTING_NAME ...".
std::string command_path(const CLI::App* command);
std::string usage_line(const CLI::App* command);

// Runs one invocation of the program and returns its exit status.
int main_entry(int argc, char** argv, std::string_view program_name = PROGRAM_NAME);

}  // namespace veldra::cli
