#pragma once

#include <functional>
#include <string_view>

#include "client/cli/root.hpp"
#include "client/exceptions.hpp"

namespace veldra::cli {

// The outermost layer of every command: a NotFoundError prints its message on standard error; any
// other VeldraMgmtOperationError prints its message on standard output; any other error prints
// "The Veldra Management CLI encountered the following exception:" and its text on standard
// output and its trace on standard error. All exit with status 1, after the "Press Enter To Exit"
// prompt when the context asks for it. A FatalApiClientError passes through to the program entry,
// except in JSON mode (the context's `json_output`): there it prints its "error" line, status 1.
int run_with_error_handler(CommandContext& context, const std::function<int()>& command);

// What a command was asked to work on does not exist: "<what> was not found in <where>." on
// standard error and status 1 (in JSON mode one "error" line with that text). The library answers
// such a target as empty; the command that needs it raises this.
class NotFoundError : public client::VeldraMgmtOperationError {
 public:
  NotFoundError(std::string_view what, std::string_view where);
};

// Ctrl+C clears `continue_operation` and cancels the client context's interrupt token: transfers
// in flight read the token per chunk, other long operations read the flag at their progress
// callbacks, and stop. The first call installs the handler; the flag never turns true again.
class SigIntHandler {
 public:
  static SigIntHandler& instance();
  bool continue_operation() const;

 private:
  SigIntHandler();
};

}  // namespace veldra::cli
