#ifndef CORVANE_EMBEDDING_FLUTTER_WINDOWS_H_
#define CORVANE_EMBEDDING_FLUTTER_WINDOWS_H_

#include <stdbool.h>

// Windows' own window types, as in Flutter's header; the stand-in's elsewhere.
#if defined(_WIN32)
#include <windows.h>
#else
#include "corvane_window_types.h"
#endif

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopView* FlutterDesktopViewRef;

// Answers true when it handled the message, with the message's result in *result.
typedef bool (*FlutterDesktopWindowProcCallback)(HWND hwnd, UINT message, WPARAM wparam,
                                                 LPARAM lparam, void* user_data, LRESULT* result);

FLUTTER_EXPORT FlutterDesktopViewRef
FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);

// The view's own window: a child window, under the message-only parent until the runner moves it
// into its top-level window (after the plugins have been registered).
FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// Delegates run on the platform thread, in the order they were registered, for the messages of
// the application's top-level window only (the runner's window procedure asks them first), never
// for the view's own; registering the same callback again replaces its user data.
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_EMBEDDING_FLUTTER_WINDOWS_H_
