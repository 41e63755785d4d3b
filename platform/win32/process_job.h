#pragma once

#include <windows.h>

namespace corvane::platform::win32 {

// Puts `process` (created suspended, not yet run) into this process's job of owned children:
// a job object that ends every member when its last handle closes. The one handle is this
// process's and is never closed, so the members end exactly when this process ends, however
// it ends. A member's own children are members too. Returns ERROR_SUCCESS or the system's
// error number.
DWORD AssignToOwnedChildrenJob(HANDLE process);

}  // namespace corvane::platform::win32
