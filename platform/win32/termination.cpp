#include "corvane/platform/termination.h"

#include "win32/termination.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::platform {
namespace {

// Windows allows a handler of a closing console, a log-off or a shutdown about five seconds before
// it ends the process; the handler lets go a little earlier so that the process ends by its own
// hand rather than the system's.
constexpr std::chrono::milliseconds kHoldAtMost{4500};

// The handler is a plain function run on threads the system creates, possibly while an instance
// is going away, so what it touches lives for the whole process.
struct HandlerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<std::function<void()>> on_request;
  bool ready_to_end = false;
  int handlers_running = 0;
};

HandlerState& State() {
  static HandlerState* state = new HandlerState();
  return *state;
}

}  // namespace

namespace win32 {

BOOL WINAPI OnConsoleControl(DWORD control) {
  HandlerState& state = State();
  std::shared_ptr<std::function<void()>> on_request;
  {
    std::lock_guard lock(state.mutex);
    if (!state.on_request) return FALSE;
    on_request = state.on_request;
    ++state.handlers_running;
  }
  (*on_request)();
  std::unique_lock lock(state.mutex);
  const bool process_ends_on_return =
      control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT || control == CTRL_SHUTDOWN_EVENT;
  if (process_ends_on_return)
    state.changed.wait_for(lock, kHoldAtMost, [&] { return state.ready_to_end; });
  --state.handlers_running;
  state.changed.notify_all();
  return TRUE;
}

}  // namespace win32

using win32::OnConsoleControl;

TerminationRequests::TerminationRequests(std::function<void()> on_request) {
  HandlerState& state = State();
  {
    std::lock_guard lock(state.mutex);
    state.on_request = std::make_shared<std::function<void()>>(std::move(on_request));
    state.ready_to_end = false;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

TerminationRequests::~TerminationRequests() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  HandlerState& state = State();
  std::unique_lock lock(state.mutex);
  state.on_request.reset();
  state.ready_to_end = true;
  state.changed.notify_all();
  // A handler still running calls into the program; it never waits for this thread, and one
  // that holds a closing console has just been released, so this wait ends.
  state.changed.wait(lock, [&] { return state.handlers_running == 0; });
}

void TerminationRequests::ReadyToEnd() {
  HandlerState& state = State();
  std::lock_guard lock(state.mutex);
  state.ready_to_end = true;
  state.changed.notify_all();
}

}  // namespace corvane::platform
