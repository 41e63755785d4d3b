#pragma once

#include <windows.h>

namespace corvane::platform::win32 {

// The console control handler TerminationRequests registers; Windows runs it on a thread of its
// own for each console event. Declared for tests, which cannot always raise console events (a
// process without a console of its own receives none).
BOOL WINAPI OnConsoleControl(DWORD control);

}  // namespace corvane::platform::win32
