#ifndef CORVANE_EMBEDDING_CORVANE_FLUTTER_ENGINE_H_
#define CORVANE_EMBEDDING_CORVANE_FLUTTER_ENGINE_H_

// The host's side of the engine stand-in: what a Flutter engine and an application's runner do
// for the plugins (one registrar; one view, a child window that the runner moves into its
// top-level window; the platform thread's message loop) with the Dart side replaced by the host
// program. A flat C interface, like the one plugins see, so that the
// engine library, the host and every plugin may each carry their own C++ runtime.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_windows.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct CorvaneFlutterEngine* CorvaneFlutterEngineRef;

// A message a plugin sent towards the Dart side (an event, a method call of its own), on the
// thread that sent it. Flutter requires such sends on the platform thread; `on_platform_thread`
// tells whether this one was.
typedef void (*CorvaneFlutterEngineMessageCallback)(const char* channel, const uint8_t* message,
                                                    size_t message_size, bool on_platform_thread,
                                                    void* user_data);

// A plugin's answer to a message from the host, on the thread that answered; empty when nothing
// handles the channel.
typedef void (*CorvaneFlutterEngineReplyCallback)(const uint8_t* reply, size_t reply_size,
                                                  bool on_platform_thread, void* user_data);

// The calling thread becomes the platform thread; the top-level window and the view are created
// on it, the view still under the message-only parent. Null when they cannot be created.
// `on_message` may be called from any thread until CorvaneFlutterEngineDestroy returns.
FLUTTER_EXPORT CorvaneFlutterEngineRef
CorvaneFlutterEngineCreate(CorvaneFlutterEngineMessageCallback on_message, void* user_data);

// Destroys the registrar (and with it the plugins, through their destruction handlers), then
// the windows; plugin sends and replies after that find the messenger unavailable and are
// dropped. Platform thread only.
FLUTTER_EXPORT void CorvaneFlutterEngineDestroy(CorvaneFlutterEngineRef engine);

// Moves the view into the top-level window, as an application's runner does once the plugins
// are registered (its SetChildContent). Platform thread only.
FLUTTER_EXPORT void CorvaneFlutterEngineAttachView(CorvaneFlutterEngineRef engine);

// The runner's top-level window, whose procedure consults the plugins' delegates.
FLUTTER_EXPORT HWND CorvaneFlutterEngineGetTopLevelWindow(CorvaneFlutterEngineRef engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef
CorvaneFlutterEngineGetRegistrar(CorvaneFlutterEngineRef engine);

// Delivers a message to the handler a plugin set for `channel`, at once, on the platform thread
// (the caller's; platform thread only). `reply` is called once, from whichever thread the plugin
// answers on, with an empty reply when no handler is set; a reply the plugin never makes is
// dropped uncalled when the engine is destroyed, so `user_data` must not rely on the call to be
// freed.
FLUTTER_EXPORT void CorvaneFlutterEngineSendToPlugin(CorvaneFlutterEngineRef engine,
                                                     const char* channel, const uint8_t* message,
                                                     size_t message_size,
                                                     CorvaneFlutterEngineReplyCallback reply,
                                                     void* user_data);

// Runs the platform thread's messages (the top-level window's through the window-procedure
// delegates first; the view's get only the default handling) for up to `timeout_ms`, returning
// early once CorvaneFlutterEngineWake was called. Platform thread only.
FLUTTER_EXPORT void CorvaneFlutterEngineRunMessages(CorvaneFlutterEngineRef engine,
                                                    uint32_t timeout_ms);

// Makes the platform thread's CorvaneFlutterEngineRunMessages return soon. Any thread.
FLUTTER_EXPORT void CorvaneFlutterEngineWake(CorvaneFlutterEngineRef engine);

// Replies the engine holds that the plugins have not made yet.
FLUTTER_EXPORT size_t CorvaneFlutterEngineOutstandingReplies(CorvaneFlutterEngineRef engine);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_EMBEDDING_CORVANE_FLUTTER_ENGINE_H_
