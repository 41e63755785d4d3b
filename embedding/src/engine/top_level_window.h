#pragma once

#include <corvane_window_types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::embedding {

// The engine's top-level window on the platform thread: a real window on Windows; elsewhere a
// message queue with the same contract. Every message goes through `procedure` first; what it
// does not handle gets the window's default handling.
class TopLevelWindow {
 public:
  using Procedure = std::function<std::optional<LRESULT>(HWND window, UINT message, WPARAM wparam,
                                                         LPARAM lparam)>;

  // On the thread that will run the messages. Null when the window cannot be created.
  static std::unique_ptr<TopLevelWindow> Create(Procedure procedure);

  virtual ~TopLevelWindow() = default;

  virtual HWND handle() const = 0;

  // Runs the messages that arrive for up to `timeout`, returning early once Wake was called.
  virtual void RunMessages(std::chrono::milliseconds timeout) = 0;

  // Any thread.
  virtual void Wake() = 0;
};

}  // namespace corvane::embedding
