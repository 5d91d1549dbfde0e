#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/root.hpp"

namespace veldra::cli {

// The program's command tree and what its commands run. Groups left out of the tree are present
// as empty commands of the same name, so that the parser sorts the words of a command line into
// commands and arguments as it would with the whole tree.
struct CommandTree {
  explicit CommandTree(std::string program_name);
  CLI::App root;
  CommandTable table;
  std::string log_level;
  std::string shell;  // the argument of `completion`
  CLI::App* completion = nullptr;
  std::vector<const CLI::App*> left_out;
  bool whole() const { return left_out.empty(); }
};

// Builds the tree with the groups `wanted` names (all of them by default). `log_level` is the
// default of --log-level.
std::unique_ptr<CommandTree> build_command_tree(
    std::string_view program_name, std::string log_level,
    const std::function<bool(std::string_view)>& wanted = [](std::string_view) { return true; });

}  // namespace veldra::cli
