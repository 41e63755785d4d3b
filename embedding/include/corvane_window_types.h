#ifndef CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_
#define CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_

// The window types the Windows embedding's API speaks in: Windows' own where they exist;
// elsewhere stand-ins of the same sizes, with windows that are entries in a message queue the host
// pumps on its platform thread. Only the stand-in's own sources and the non-Windows sides of its
// users include this: a Flutter application on Windows has no such header.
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

// GetAncestor's flags.
#define GA_PARENT 1
#define GA_ROOT 2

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

// Like GetAncestor: GA_PARENT gives the parent (the message-only parent for a window under it,
// null for a top-level window); GA_ROOT the top-level window a window sits in, or the window
// itself when it sits under the message-only parent. Null for a window that is gone.
FLUTTER_EXPORT HWND CorvaneStandInGetAncestor(HWND window, UINT flags);

#if defined(__cplusplus)
}  // extern "C"
#endif
#endif

#endif  // CORVANE_EMBEDDING_CORVANE_WINDOW_TYPES_H_
