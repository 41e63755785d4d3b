/*
 * Creates the engine's real windows: a hidden top-level window whose procedure offers each message
 * to the delegate procedure first, and a view with only default handling, kept under HWND_MESSAGE
 * until AttachView moves it. RunMessages pumps all of the calling thread's messages until the
 * deadline or until it pulls the wake message addressed to the top-level window. Wake posts that
 * message from any thread, with at most one outstanding. Create returns null when a class, a
 * window or the wake message cannot be had.
 */
#include <windows.h>

#include <atomic>
#include <utility>

#include "engine/engine_windows.h"

namespace corvane::embedding {

namespace {

constexpr wchar_t kTopLevelClass[] = L"CorvaneFlutterHostWindow";
constexpr wchar_t kViewClass[] = L"CorvaneFlutterHostView";
constexpr int kWidth = 640;
constexpr int kHeight = 480;

bool RegisterClassOnce(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  // A class that already exists counts as success, so later instances reuse the first registration
  // and its procedure.
  return RegisterClassExW(&window_class) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

class Win32EngineWindows final : public EngineWindows {
 public:
  // The same name yields the same number for the whole session; 0 means registration failed, and
  // Open then refuses.
  explicit Win32EngineWindows(Procedure procedure)
      : procedure_(std::move(procedure)),
        wake_message_(RegisterWindowMessageW(L"CorvaneFlutterHostWake")) {}

  ~Win32EngineWindows() override {
    // The view goes first: while it still sits under the message-only parent, destroying the
    // top-level window would not take it along.
    if (view_) {
      DestroyWindow(view_);
    }
    if (window_) {
      DestroyWindow(window_);
    }
  }

  bool Open() {
    // The view's procedure is the default one: what is posted to it reaches no delegate.
    if (wake_message_ == 0 || !RegisterClassOnce(kTopLevelClass, TopLevelProcedure) ||
        !RegisterClassOnce(kViewClass, DefWindowProcW)) {
      return false;
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Top-level (no parent, not message-only), never shown: delegates see what such a window
    // gets.
    window_ = CreateWindowExW(0, kTopLevelClass, L"Corvane Flutter host", WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, CW_USEDEFAULT, kWidth, kHeight, nullptr, nullptr,
                              instance, this);
    view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD, 0, 0, kWidth, kHeight, HWND_MESSAGE,
                            nullptr, instance, nullptr);
    // On failure Create drops the object, and the destructor destroys whichever of the two windows
    // was created.
    return window_ != nullptr && view_ != nullptr;
  }

  HWND top_level() const override { return window_; }
  HWND view() const override { return view_; }

  void AttachView() override {
    SetParent(view_, window_);
    RECT client{};
    GetClientRect(window_, &client);
    MoveWindow(view_, 0, 0, client.right - client.left, client.bottom - client.top, TRUE);
  }

  void RunMessages(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool woken = false;
      MSG message;
      // The null filter drains the messages of every window on this thread, the view's and any the
      // plugins create, not just the top-level window's.
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // Only the wake addressed to the top-level window is swallowed here. It never reaches
        // TranslateMessage or the procedure, and clearing the flag lets the next Wake post again.
        if (message.message == wake_message_ && message.hwnd == window_) {
          wake_posted_ = false;
          woken = true;
          continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      const auto now = std::chrono::steady_clock::now();
      if (woken || now >= deadline) {
        return;
      }
      // Rounded up so that, say, 0.3 ms left waits 1 ms instead of 0, which would return at once
      // and spin until the deadline.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(remaining), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
    }
  }

  // One wake message at a time: a burst of events must not fill the thread's message queue
  // (which Windows bounds), or the plugins' own posts would start to fail.
  void Wake() override {
    if (!wake_posted_.exchange(true) && !PostMessageW(window_, wake_message_, 0, 0)) {
      wake_posted_ = false;
    }
  }

 private:
  static LRESULT CALLBACK TopLevelProcedure(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    // Messages that arrive before WM_NCCREATE find no pointer stored and get only the default
    // handling.
    auto* self = reinterpret_cast<Win32EngineWindows*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message != self->wake_message_) {
      if (std::optional<LRESULT> handled = self->procedure_(window, message, wparam, lparam)) {
        return *handled;
      }
    }
    // WM_NCDESTROY is the window's last message: forgetting the handle keeps the destructor from
    // destroying it a second time.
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
  HWND view_ = nullptr;
};

}  // namespace

std::unique_ptr<EngineWindows> EngineWindows::Create(Procedure procedure) {
  auto windows = std::make_unique<Win32EngineWindows>(std::move(procedure));
  if (!windows->Open()) {
    return nullptr;
  }
  return windows;
}

}  // namespace corvane::embedding
