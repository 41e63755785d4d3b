/*
 * Creates the engine's real top-level window, never shown, whose procedure offers each message to
 * the given procedure before default handling. RunMessages pumps all of the calling thread's
 * messages until the deadline or until it pulls the registered wake message addressed to this
 * window. Wake posts that message from any thread and uses an atomic flag to keep at most one
 * outstanding; RunMessages clears the flag when it pulls the message.
 */
#include <windows.h>

#include <atomic>
#include <utility>

#include "engine/top_level_window.h"

namespace corvane::embedding {

namespace {

constexpr wchar_t kWindowClass[] = L"CorvaneFlutterHostWindow";

class Win32TopLevelWindow final : public TopLevelWindow {
 public:
  explicit Win32TopLevelWindow(Procedure procedure)
      : procedure_(std::move(procedure)),
        wake_message_(RegisterWindowMessageW(L"CorvaneFlutterHostWake")) {}

  ~Win32TopLevelWindow() override {
    if (window_) {
      DestroyWindow(window_);
    }
  }

  bool Open() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = WindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    // An existing class of this name is accepted as is, with whatever procedure it was first
    // registered with.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    // Top-level (no parent, not message-only), never shown: delegates see what such a window
    // gets.
    window_ =
        CreateWindowExW(0, kWindowClass, L"Corvane Flutter host", WS_OVERLAPPEDWINDOW,
                        CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, nullptr, nullptr, instance, this);
    // The window may exist while the wake message does not; Create then drops the object and the
    // destructor destroys the window.
    return window_ != nullptr && wake_message_ != 0;
  }

  HWND handle() const override { return window_; }

  void RunMessages(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool woken = false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == wake_message_ && message.hwnd == window_) {
          wake_posted_ = false;
          woken = true;
          continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      const auto now = std::chrono::steady_clock::now();
      // A wake stops the call only after the whole queue is drained, so messages posted before it
      // still run in this call.
      if (woken || now >= deadline) {
        return;
      }
      // Rounding up keeps a fraction of a millisecond from becoming a 0 ms wait, which would
      // return at once and turn the loop into a busy spin.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(remaining), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
    }
  }

  // One wake message at a time: a burst of events must not fill the thread's message queue
  // (which Windows bounds), or the plugins' own posts would start to fail.
  void Wake() override {
    if (!wake_posted_.exchange(true) && !PostMessageW(window_, wake_message_, 0, 0)) {
      // A failed post clears the flag again, or no later Wake could ever post.
      wake_posted_ = false;
    }
  }

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32TopLevelWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // A wake message dispatched by some path other than the filter in RunMessages still never
    // reaches the procedure.
    if (self && message != self->wake_message_) {
      if (std::optional<LRESULT> handled = self->procedure_(window, message, wparam, lparam)) {
        return *handled;
      }
    }
    if (message == WM_NCDESTROY && self) {
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      self->window_ = nullptr;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  Procedure procedure_;
  UINT wake_message_;
  std::atomic<bool> wake_posted_{false};
  HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<TopLevelWindow> TopLevelWindow::Create(Procedure procedure) {
  auto window = std::make_unique<Win32TopLevelWindow>(std::move(procedure));
  if (!window->Open()) {
    return nullptr;
  }
  return window;
}

}  // namespace corvane::embedding
