#pragma once

#include <stdexcept>
#include <string>

namespace veldra::client {

// The client library's general error: an operation failed. The command layer prints the
// message verbatim and exits with status 1.
class VeldraMgmtOperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A case the client cannot go on from: no service endpoint configured or discovered, no library,
// or several libraries and none configured. It travels like any error (through futures and
// engine runs) up to the program entry, which logs its text at CRITICAL and exits with status 1,
// past the command's error handler. Catch sites that report or re-word errors let it through.
class FatalApiClientError : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
};

// For library callers: a waiter was interrupted.
class CreateJobWaiterCanceled : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
};

// For library callers: the user asked for cancellation.
class UserInitiatedCancel : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
};

// For library callers: the user's input is not valid.
class NonValidInputError : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
};

}  // namespace veldra::client
