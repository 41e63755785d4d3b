#ifndef CORVANE_EMBEDDING_CORVANE_FLUTTER_ENGINE_H_
#define CORVANE_EMBEDDING_CORVANE_FLUTTER_ENGINE_H_

// The host's side of the engine stand-in: what a Flutter engine does for its plugins (one
// registrar, one view on a top-level window, the platform thread's message loop) with the Dart
// side replaced by the host program. A flat C interface, like the one plugins see, so that the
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
// thread that sent it.
typedef void (*CorvaneFlutterEngineMessageCallback)(const char* channel, const uint8_t* message,
                                                    size_t message_size, bool on_platform_thread,
                                                    void* user_data);

// A plugin's answer to a message from the host, on the thread that answered; empty when nothing
// handles the channel.
typedef void (*CorvaneFlutterEngineReplyCallback)(const uint8_t* reply, size_t reply_size,
                                                  bool on_platform_thread, void* user_data);

// The calling thread becomes the platform thread; the engine's top-level window is created on
// it. Null when the window cannot be created. `on_message` may be called from any thread until
// CorvaneFlutterEngineDestroy returns.
FLUTTER_EXPORT CorvaneFlutterEngineRef
CorvaneFlutterEngineCreate(CorvaneFlutterEngineMessageCallback on_message, void* user_data);

// Destroys the registrar (and with it the plugins, through their destruction handlers), then
// the window; plugin sends after that are dropped. Platform thread only.
FLUTTER_EXPORT void CorvaneFlutterEngineDestroy(CorvaneFlutterEngineRef engine);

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

// Runs the window's messages (through the top-level window-procedure delegates first) for up to
// `timeout_ms`, returning early once CorvaneFlutterEngineWake was called. Platform thread only.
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
