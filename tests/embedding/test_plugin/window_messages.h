#pragma once

#include <corvane_window_types.h>

// The two window calls the test plugin makes, on whichever window system there is.
namespace corvane::test_plugin {

UINT RegisterMessage(const char* name);
bool PostToWindow(HWND window, UINT message, WPARAM wparam);
// True when `window` is a window that has no parent (always, for the stand-in's queue).
bool IsTopLevelWindow(HWND window);

}  // namespace corvane::test_plugin
