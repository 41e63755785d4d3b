#include <windows.h>

#include "window_messages.h"

namespace corvane::test_plugin {

UINT RegisterMessage(const char* name) { return RegisterWindowMessageA(name); }

bool PostToWindow(HWND window, UINT message, WPARAM wparam) {
  return PostMessageW(window, message, wparam, 0) != FALSE;
}

bool IsTopLevelWindow(HWND window) {
  // GA_PARENT rather than GetParent, which gives a top-level window's owner.
  return IsWindow(window) && GetAncestor(window, GA_ROOT) == window &&
         GetAncestor(window, GA_PARENT) == GetDesktopWindow();
}

HWND RootWindow(HWND window) { return GetAncestor(window, GA_ROOT); }

}  // namespace corvane::test_plugin
