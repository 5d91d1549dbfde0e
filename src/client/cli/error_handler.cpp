/*
 * Wraps each command so that its exceptions end as printed messages and exit status 1, and
 * installs the process's Ctrl+C handling. run_with_error_handler runs the command and tests the
 * thrown type against its catch clauses in order, so NotFoundError is matched before its base
 * VeldraMgmtOperationError; the plain-text branches finish with prompt_when_complete. The first
 * SigIntHandler::instance() call stores the client context's token in interrupt_token and installs
 * on_interrupt for SIGINT. From then on a Ctrl+C sets the shared interrupted flag and cancels that
 * token, and continue_operation reads the flag.
 */
#include "client/cli/error_handler.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <typeinfo>

#include "client/api/client_context.hpp"
#include "client/cli/output.hpp"
#include "client/exceptions.hpp"
#include "common/cancel_token.hpp"

namespace veldra::cli {
namespace {

// Written only by the signal handler; volatile sig_atomic_t is the type a handler may write. It is
// never reset to 0, so one Ctrl+C stays in effect for the rest of the run.
volatile std::sig_atomic_t interrupted = 0;
// The token Ctrl+C cancels as well, so that transfers in flight stop within a chunk.
std::atomic<CancelToken*> interrupt_token{nullptr};
// The handler loads this pointer, and only lock-free atomics may be used inside a signal handler;
// the assertion stops the build where this one is not lock-free.
static_assert(std::atomic<CancelToken*>::is_always_lock_free);

void on_interrupt(int) {
  interrupted = 1;
  // The constructor stores the token before it installs this handler, so by the time a signal
  // arrives the load finds it set.
  if (CancelToken* token = interrupt_token.load()) token->cancel_from_signal();
}

std::string type_name(const std::exception& error) {
  int status = 0;
  // typeid gives the dynamic type of the thrown object in mangled form; __cxa_demangle returns a
  // malloc'd readable copy and sets status to 0 on success.
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(error).name();
  // On failure the mangled name is kept; free of a null pointer does nothing, so this line is
  // right on both paths.
  std::free(demangled);
  return name;
}

// "Press Enter To Exit" with the typed line hidden.
void prompt_when_complete(const CommandContext& context) {
  auto it = context.obj.find("PROMPT_WHEN_COMPLETE");
  // Only a boolean true prompts; a missing key, another type or false returns at once.
  if (it == context.obj.end() || !it->is_boolean() || !it->get<bool>()) return;
  std::cout << "Press Enter To Exit: " << std::flush;
  termios saved{};
  // tcgetattr fails when standard input is a pipe or file; echo is then left alone and the line is
  // read as it comes.
  bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Clearing ECHO hides the typed line; the saved settings are put back after the read so the
    // terminal is not left silent.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  // At end of input getline returns at once, so a closed standard input does not block here.
  std::getline(std::cin, line);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cout << std::endl;
}

}  // namespace

NotFoundError::NotFoundError(std::string_view what, std::string_view where)
    : client::VeldraMgmtOperationError(fmt::format("{} was not found in {}.", what, where)) {}

// Exceptions not derived from std::exception are not caught and pass through untouched.
int run_with_error_handler(CommandContext& context, const std::function<int()>& command) {
  try {
    return command();
  } catch (const client::FatalApiClientError& error) {
    // The program entry logs it at CRITICAL, which JSON mode silences: there it is the "error"
    // line that every failure in JSON mode ends with.
    if (!context.json_output) throw;
    // No prompt in this branch: the JSON line is the last output.
    std::cout << _get_json_line("error", error.what()) << std::endl;
    return 1;
  } catch (const NotFoundError& error) {
    // Caught before its base, so this message goes to standard error while other operation errors
    // go to standard output.
    std::cerr << error.what() << std::endl;
    prompt_when_complete(context);
    return 1;
  } catch (const client::VeldraMgmtOperationError& error) {
    std::cout << error.what() << std::endl;
    prompt_when_complete(context);
    return 1;
  } catch (const CLI::Error&) {
    throw;  // the framework's own: usage text on standard error
  } catch (const std::exception& error) {
    std::cout << "The Veldra Management CLI encountered the following exception:\n"
              << error.what() << std::endl;
    std::cerr << "Traceback: " << type_name(error) << ": " << error.what() << std::endl;
    prompt_when_complete(context);
    return 1;
  }
}

SigIntHandler::SigIntHandler() {
  interrupt_token = &client::api::client_context().interrupt_token();
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupts, such as a blocking read, instead of
  // letting them fail with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

SigIntHandler& SigIntHandler::instance() {
  // Function-local static: built once, on the first call, so the handler is installed once.
  static SigIntHandler handler;
  return handler;
}

// Reads the flag only; since nothing clears it, once false it stays false.
bool SigIntHandler::continue_operation() const { return interrupted == 0; }

}  // namespace veldra::cli
