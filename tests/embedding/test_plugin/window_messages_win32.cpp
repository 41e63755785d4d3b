#include <windows.h>

#include "window_messages.h"

namespace corvane::test_plugin {

UINT RegisterMessage(const char* name) { return RegisterWindowMessageA(name); }

bool PostToWindow(HWND window, UINT message, WPARAM wparam) {
  return PostMessageW(window, message, wparam, 0) != FALSE;
}

bool IsTopLevelWindow(HWND window) {
  return IsWindow(window) && GetAncestor(window, GA_ROOT) == window && GetParent(window) == nullptr;
}

}  // namespace corvane::test_plugin
