#ifndef CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_
#define CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_

// The window types the Windows embedding's API speaks in: Windows' own where they exist;
// elsewhere stand-ins of the same sizes, with a window that is a message queue the host pumps on
// its platform thread.
#if defined(_WIN32)
#include <windows.h>
#else
#include <stdbool.h>
#include <stdint.h>

#include "flutter_export.h"

typedef struct CorvaneStandInWindow* HWND;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

#if defined(__cplusplus)
extern "C" {
#endif

// The same number for the same name in this process, from 0xC000 up, like
// RegisterWindowMessage; 0 for an empty or null name.
FLUTTER_EXPORT UINT CorvaneStandInRegisterWindowMessage(const char* name);

// Queues a message for the window's procedure on the platform thread, from any thread, like
// PostMessage; false when the window no longer exists.
FLUTTER_EXPORT bool CorvaneStandInPostMessage(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam);

#if defined(__cplusplus)
}  // extern "C"
#endif
#endif

#endif  // CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_
