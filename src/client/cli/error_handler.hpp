#pragma once

#include <functional>

#include "client/cli/root.hpp"

namespace veldra::cli {

// The outermost layer of every command: a VeldraMgmtOperationError prints its message on
// standard output; any other error prints "The Veldra Management CLI encountered the following
// exception:" and its text on standard output and its trace on standard error. Both exit with
// status 1, after the "Press Enter To Exit" prompt when the context asks for it. A
// FatalApiClientError passes through to the program entry.
int run_with_error_handler(CommandContext& context, const std::function<int()>& command);

// Ctrl+C only clears `continue_operation`; long operations read it at their progress callbacks
// and stop. The first call installs the handler; the flag never turns true again.
class SigIntHandler {
 public:
  static SigIntHandler& instance();
  bool continue_operation() const;

 private:
  SigIntHandler();
};

}  // namespace veldra::cli
