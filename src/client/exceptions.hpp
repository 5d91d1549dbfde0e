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
