#include "corvane/platform/termination.h"

#include "win32/termination.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane::platform {
namespace {

// Windows allows a handler of a closing console, a log-off or a shutdown about five seconds before
// it ends the process; the handler lets go a little earlier so that the process ends by its own
// hand rather than the system's.
constexpr std::chrono::milliseconds kHoldAtMost{4500};
// Making a window takes milliseconds; a program whose window is late goes on without it.
constexpr std::chrono::milliseconds kWindowCreationLimit{5000};

// The handler is a plain function run on threads the system creates, possibly while an instance
// is going away, so what it touches lives for the whole process.
struct HandlerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<std::function<void()>> on_request;
  bool ready_to_end = false;
  int handlers_running = 0;
  // The hidden window that receives the end of the session, and the thread that runs it.
  HWND session_window = nullptr;
  bool session_window_tried = false;
  bool closing = false;  // the instance is going: no window may stay
  std::thread session_thread;
};

HandlerState& State() {
  static HandlerState* state = new HandlerState();
  return *state;
}

// Runs the request; when the process ends as soon as the caller returns, holds it until the
// program is ready or the limit. False when nobody listens.
bool HandleRequest(bool process_ends_on_return) {
  HandlerState& state = State();
  std::shared_ptr<std::function<void()>> on_request;
  {
    std::lock_guard lock(state.mutex);
    if (!state.on_request) return false;
    on_request = state.on_request;
    ++state.handlers_running;
  }
  (*on_request)();
  std::unique_lock lock(state.mutex);
  if (process_ends_on_return)
    state.changed.wait_for(lock, kHoldAtMost, [&] { return state.ready_to_end; });
  --state.handlers_running;
  state.changed.notify_all();
  return true;
}

constexpr wchar_t kSessionWindowClass[] = L"CorvaneSessionEnd";

// A console program that loads user32 (WinINet does, for the proxy setting) is sent no log-off
// or shutdown console event: Windows asks its top-level windows instead. Not a message-only
// window, which broadcasts never reach.
void RunSessionWindow() {
  HandlerState& state = State();
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = win32::OnSessionWindowMessage;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kSessionWindowClass;
  // A second instance finds the class registered already.
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, kSessionWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  {
    std::lock_guard lock(state.mutex);
    state.session_window_tried = true;
    state.changed.notify_all();
    if (window != nullptr && state.closing) {
      DestroyWindow(window);
      return;
    }
    state.session_window = window;
  }
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

namespace win32 {

BOOL WINAPI OnConsoleControl(DWORD control) {
  const bool process_ends_on_return =
      control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT || control == CTRL_SHUTDOWN_EVENT;
  return HandleRequest(process_ends_on_return) ? TRUE : FALSE;
}

LRESULT CALLBACK OnSessionWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never stands in the way of a log-off or shutdown
    case WM_ENDSESSION:
      // The session may end at any moment once this returns: clean up before.
      if (wparam) HandleRequest(true);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND SessionEndWindow() {
  HandlerState& state = State();
  std::lock_guard lock(state.mutex);
  return state.session_window;
}

}  // namespace win32

using win32::OnConsoleControl;

TerminationRequests::TerminationRequests(std::function<void()> on_request) {
  HandlerState& state = State();
  {
    std::lock_guard lock(state.mutex);
    state.on_request = std::make_shared<std::function<void()>>(std::move(on_request));
    state.ready_to_end = false;
    state.session_window = nullptr;
    state.session_window_tried = false;
    state.closing = false;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  try {
    state.session_thread = std::thread(RunSessionWindow);
  } catch (const std::system_error&) {
    return;  // the console events still arrive
  }
  // Up before the program goes on, so that a log-off right after is not missed.
  std::unique_lock lock(state.mutex);
  state.changed.wait_for(lock, kWindowCreationLimit, [&] { return state.session_window_tried; });
}

TerminationRequests::~TerminationRequests() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  HandlerState& state = State();
  std::unique_lock lock(state.mutex);
  state.on_request.reset();
  state.ready_to_end = true;
  state.changed.notify_all();
  // The window's thread may be holding a session's end, released just above. A window made
  // after this point is closed by its own thread.
  state.closing = true;
  std::thread session_thread = std::move(state.session_thread);
  if (HWND window = std::exchange(state.session_window, nullptr)) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  lock.unlock();
  if (session_thread.joinable()) session_thread.join();
  lock.lock();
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
