#pragma once

#include <flutter_windows.h>

// The two window calls the test plugin makes, on whichever window system there is.
namespace corvane::test_plugin {

UINT RegisterMessage(const char* name);
bool PostToWindow(HWND window, UINT message, WPARAM wparam);
// True when `window` is a window that has no parent (not even the message-only one).
bool IsTopLevelWindow(HWND window);
// The top-level window `window` sits in now (itself under the message-only parent).
HWND RootWindow(HWND window);

}  // namespace corvane::test_plugin
