/*
 * Implements the test plugin's window calls through corvane_window_types.h, passing each straight
 * through; posted messages always carry a zero lParam.
 */
#include "window_messages.h"

#include <corvane_window_types.h>

namespace corvane::test_plugin {

UINT RegisterMessage(const char* name) { return CorvaneStandInRegisterWindowMessage(name); }

bool PostToWindow(HWND window, UINT message, WPARAM wparam) {
  return CorvaneStandInPostMessage(window, message, wparam, 0);
}

bool IsTopLevelWindow(HWND window) {
  // A null handle fails at once; otherwise the window must be its own root and report no parent at
  // all.
  return window && CorvaneStandInGetAncestor(window, GA_ROOT) == window &&
         CorvaneStandInGetAncestor(window, GA_PARENT) == nullptr;
}

HWND RootWindow(HWND window) { return CorvaneStandInGetAncestor(window, GA_ROOT); }

}  // namespace corvane::test_plugin
