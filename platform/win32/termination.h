#pragma once

#include <windows.h>

namespace corvane::platform::win32 {

// The console control handler TerminationRequests registers; Windows runs it on a thread of its
// own for each console event. Declared for tests, which cannot always raise console events (a
// process without a console of its own receives none).
BOOL WINAPI OnConsoleControl(DWORD control);

// The procedure of the hidden top-level window TerminationRequests keeps on a thread of its own:
// a console program that loads user32 receives log-off and shutdown as WM_QUERYENDSESSION and
// WM_ENDSESSION there, not as console events. For tests: the window while an instance lives.
LRESULT CALLBACK OnSessionWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HWND SessionEndWindow();

}  // namespace corvane::platform::win32
