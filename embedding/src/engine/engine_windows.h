#pragma once

#include <corvane_window_types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::embedding {

// The engine's windows on the platform thread, shaped as a Flutter application's are: a
// top-level window whose procedure consults the window-procedure delegates, and the view, a child
// window that starts under the message-only parent and is moved into the top-level window by the
// runner after the plugins have been registered. The view's procedure gives every message the
// default handling, so nothing posted to the view reaches a delegate. Real windows on Windows;
// elsewhere a message queue with the same rules.
class EngineWindows {
 public:
  using Procedure = std::function<std::optional<LRESULT>(HWND window, UINT message, WPARAM wparam,
                                                         LPARAM lparam)>;

  // On the thread that will run the messages; `top_level_procedure` sees the top-level window's
  // messages first. Null when the windows cannot be created.
  static std::unique_ptr<EngineWindows> Create(Procedure top_level_procedure);

  virtual ~EngineWindows() = default;

  virtual HWND top_level() const = 0;
  virtual HWND view() const = 0;

  // Moves the view into the top-level window, as the runner's SetChildContent does.
  virtual void AttachView() = 0;

  // Runs the messages that arrive for up to `timeout`, returning early once Wake was called.
  virtual void RunMessages(std::chrono::milliseconds timeout) = 0;

  // Any thread.
  virtual void Wake() = 0;
};

}  // namespace corvane::embedding
