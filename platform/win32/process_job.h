#pragma once

#include <windows.h>

namespace corvane::platform::win32 {

// This process's job of owned children: a job object that ends every member when its last
// handle closes. The one handle is this process's and is never closed, so the members end
// exactly when this process ends, however it ends. A member's own children are members too.
// Created on first use. On success `job` is that handle (owned by this module: never closed by
// the caller) and the result is ERROR_SUCCESS; otherwise the system's error number.
DWORD OwnedChildrenJob(HANDLE& job);

// Puts `process` (created suspended, not yet run) into the job of owned children: the way in for
// a system that cannot create a child inside a job. Returns ERROR_SUCCESS or the system's error
// number.
DWORD AssignToOwnedChildrenJob(HANDLE process);

}  // namespace corvane::platform::win32
