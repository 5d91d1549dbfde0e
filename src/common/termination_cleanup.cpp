/*
 * Keeps up to 32 paths in a static table of slots that a SIGTERM or SIGHUP handler unlinks before
 * ending the process with that signal. Each RemoveOnTermination claims a free slot atomically,
 * copies its path in and marks it READY; its destructor frees the slot.
 */
#include "common/termination_cleanup.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>

namespace veldra {
namespace {

constexpr int SLOTS = 32;
constexpr std::size_t PATH_BYTES = 4096;

// A slot is FREE, being WRITTEN by its owner, or READY for the handler to read.
enum State : int { FREE = 0, WRITTEN = 1, READY = 2 };
struct Slot {
  std::atomic<int> state{FREE};
  char path[PATH_BYTES];
};
std::array<Slot, SLOTS> slots;

// Resets the disposition to the default and raises the same signal, so the process ends as that
// signal would have.
extern "C" void remove_and_end(int signal_number) {
  // Only async-signal-safe calls here.
  for (auto& slot : slots)
    if (slot.state.load() == READY) ::unlink(slot.path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

RemoveOnTermination::RemoveOnTermination(const std::string& path) {
  if (path.empty() || path.size() >= PATH_BYTES) return;
  for (int i = 0; i < SLOTS; ++i) {
    int expected = FREE;
    if (!slots[i].state.compare_exchange_strong(expected, WRITTEN)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    // Marked READY only after the copy, so the handler never unlinks a half-written path.
    slots[i].state.store(READY);
    slot_ = i;
    return;
  }
}

RemoveOnTermination::~RemoveOnTermination() {
  if (slot_ >= 0) slots[slot_].state.store(FREE);
}

void install_termination_cleanup() {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace veldra
