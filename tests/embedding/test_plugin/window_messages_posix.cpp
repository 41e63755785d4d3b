#include "window_messages.h"

namespace corvane::test_plugin {

UINT RegisterMessage(const char* name) { return CorvaneStandInRegisterWindowMessage(name); }

bool PostToWindow(HWND window, UINT message, WPARAM wparam) {
  return CorvaneStandInPostMessage(window, message, wparam, 0);
}

bool IsTopLevelWindow(HWND window) { return window != nullptr; }

}  // namespace corvane::test_plugin
