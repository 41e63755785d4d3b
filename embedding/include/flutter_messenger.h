#ifndef CORVANE_EMBEDDING_FLUTTER_MESSENGER_H_
#define CORVANE_EMBEDDING_FLUTTER_MESSENGER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// The engine's end of the binary messenger. Every function here may be called from any thread;
// messages to a plugin's handlers are delivered on the platform thread.
typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Identifies one incoming message, for answering it. Valid until it has been answered once.
typedef struct FlutterDesktopMessageResponseHandleData FlutterDesktopMessageResponseHandle;

typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size, void* user_data);

typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(FlutterDesktopMessengerRef messenger,
                                              const FlutterDesktopMessage* message,
                                              void* user_data);

FLUTTER_EXPORT bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger,
                                                const char* channel, const uint8_t* message,
                                                const size_t message_size);

// The reply arrives exactly once: with the receiver's answer, or empty when nothing handles the
// channel.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(
    FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message,
    const size_t message_size, const FlutterDesktopBinaryReply reply, void* user_data);

// A handle answered before, or unknown to the engine, is ignored.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger, const FlutterDesktopMessageResponseHandle* handle,
    const uint8_t* data, size_t data_length);

// A null callback removes the channel's handler.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger,
                                                       const char* channel,
                                                       FlutterDesktopMessageCallback callback,
                                                       void* user_data);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_EMBEDDING_FLUTTER_MESSENGER_H_
