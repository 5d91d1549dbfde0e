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

// A request the service refused with an error status (any but 200 and 404): the message is the
// service's, the status tells which kind of refusal it was (409: the request conflicts with the
// resource's current state).
class ServiceRequestError : public VeldraMgmtOperationError {
 public:
  ServiceRequestError(int status, const std::string& message)
      : VeldraMgmtOperationError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A new version of an asset was built from a version that is no longer current: another change
// was registered meanwhile, and this one was not registered at all.
class AssetChangedError : public VeldraMgmtOperationError {
 public:
  using VeldraMgmtOperationError::VeldraMgmtOperationError;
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
