/*
 * Connects a plugin's StreamHandler to one named channel on the messenger. SetStreamHandler wraps
 * the handler in a binary handler that decodes each incoming call, sends "listen" to OnListen and
 * "cancel" to OnCancel, and encodes the answer as an envelope. On each listen a new sink is made;
 * it encodes events with the same codec and sends them on the same channel name. The closure
 * captures the handler, a shared listening flag and copies of the channel's fields, so it keeps
 * working after the channel object itself is gone.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_EVENT_CHANNEL_H_
#define CORVANE_EMBEDDING_WRAPPER_EVENT_CHANNEL_H_

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

class EncodableValue;

// A stream of events to the Dart side on one named channel. The Dart side starts and stops it
// with the method calls "listen" and "cancel"; each event goes out as a success envelope, each
// error as an error envelope, the end of the stream as an empty message.
template <typename T = EncodableValue>
class EventChannel {
 public:
  // `messenger` and `codec` must outlive the channel, its handler and every sink it hands out.
  EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~EventChannel() = default;
  EventChannel(EventChannel const&) = delete;
  EventChannel& operator=(EventChannel const&) = delete;

  // Null removes the handler.
  void SetStreamHandler(std::unique_ptr<StreamHandler<T>>&& handler) {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    // Shared because the std::function that holds the closure must be copyable, and a unique_ptr
    // is not.
    std::shared_ptr<StreamHandler<T>> shared_handler(std::move(handler));
    // True only while the last OnListen succeeded and no cancel has followed; it sits on the heap,
    // so every copy of the closure sees the same flag.
    auto is_listening = std::make_shared<bool>(false);
    // Copied into locals so that the closure holds no pointer to this channel, which may be
    // destroyed while the messenger still keeps the handler.
    const MethodCodec<T>* codec = codec_;
    const std::string channel_name = name_;
    const BinaryMessenger* messenger = messenger_;
    BinaryMessageHandler binary_handler = [shared_handler, is_listening, codec, channel_name,
                                           messenger](const uint8_t* message, size_t message_size,
                                                      BinaryReply reply) {
      std::unique_ptr<MethodCall<T>> method_call = codec->DecodeMethodCall(message, message_size);
      if (!method_call) {
        std::cerr << "Unable to construct method call from message on channel " << channel_name
                  << std::endl;
        // An undecodable message gets the empty reply, which the sender reads as nothing handling
        // the channel.
        reply(nullptr, 0);
        return;
      }
      const std::string& method = method_call->method_name();
      std::unique_ptr<std::vector<uint8_t>> answer;
      if (method == "listen") {
        // A second listen without a cancel first stops the running stream. An error from that
        // cancel is only logged, and the new listen goes ahead.
        if (*is_listening) {
          std::unique_ptr<StreamHandlerError<T>> error = shared_handler->OnCancel(nullptr);
          if (error) {
            std::cerr << "Failed to cancel the existing stream on channel " << channel_name << ": "
                      << error->error_code << " " << error->error_message << std::endl;
          }
        }
        auto sink = std::make_unique<EventSinkImplementation>(messenger, channel_name, codec);
        std::unique_ptr<StreamHandlerError<T>> error =
            shared_handler->OnListen(method_call->arguments(), std::move(sink));
        *is_listening = !error;
        answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                    error->error_details.get())
                       : codec->EncodeSuccessEnvelope();
      } else if (method == "cancel") {
        if (*is_listening) {
          std::unique_ptr<StreamHandlerError<T>> error =
              shared_handler->OnCancel(method_call->arguments());
          *is_listening = false;
          answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                      error->error_details.get())
                         : codec->EncodeSuccessEnvelope();
        } else {
          // A cancel with no active stream is answered here and never reaches the handler.
          answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
        }
      } else {
        // Any other method name gets the empty reply, just like an unhandled channel.
        reply(nullptr, 0);
        return;
      }
      // Both the listen branch and the cancel branch have set answer by this point.
      reply(answer->data(), answer->size());
    };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  // Holds only copies of the messenger pointer, the name and the codec, so it keeps working after
  // the channel is destroyed, as long as the messenger and the codec live.
  class EventSinkImplementation : public EventSink<T> {
   public:
    EventSinkImplementation(const BinaryMessenger* messenger, const std::string& name,
                            const MethodCodec<T>* codec)
        : messenger_(messenger), name_(name), codec_(codec) {}

   private:
    void SuccessInternal(const T* event) override {
      std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeSuccessEnvelope(event);
      messenger_->Send(name_, message->data(), message->size());
    }
    void ErrorInternal(const std::string& error_code, const std::string& error_message,
                       const T* error_details) override {
      std::unique_ptr<std::vector<uint8_t>> message =
          codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
      messenger_->Send(name_, message->data(), message->size());
    }
    // A message with no bytes on the channel marks the end of the stream.
    void EndOfStreamInternal() override { messenger_->Send(name_, nullptr, 0); }

    const BinaryMessenger* messenger_;
    const std::string name_;
    const MethodCodec<T>* codec_;
  };

  // Not owned; the constructor's comment states how long it must live.
  BinaryMessenger* messenger_;
  const std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_EVENT_CHANNEL_H_
