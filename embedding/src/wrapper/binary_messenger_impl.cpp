#include "binary_messenger_impl.h"

#include <iostream>
#include <utility>

namespace flutter::internal {

namespace {

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) {
  const FlutterDesktopMessageResponseHandle* response_handle = message->response_handle;
  BinaryReply reply = [messenger, response_handle](const uint8_t* data, size_t data_size) {
    FlutterDesktopMessengerSendResponse(messenger, response_handle, data, data_size);
  };
  const auto& handler = *static_cast<const BinaryMessageHandler*>(user_data);
  handler(message->message, message->message_size, std::move(reply));
}

void ForwardReply(const uint8_t* data, size_t data_size, void* user_data) {
  std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  (*reply)(data, data_size);
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger)
    : messenger_(core_messenger) {}

BinaryMessengerImpl::~BinaryMessengerImpl() {
  for (const auto& [channel, handler] : handlers_) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
  }
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message,
                               size_t message_size, BinaryReply reply) const {
  if (!reply) {
    if (!FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size)) {
      std::cerr << "Failed to send a message on channel " << channel << std::endl;
    }
    return;
  }
  auto captured = std::make_unique<BinaryReply>(std::move(reply));
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size,
                                           ForwardReply, captured.get())) {
    captured.release();  // the engine calls ForwardReply exactly once, which takes it back
  } else {
    std::cerr << "Failed to send a message on channel " << channel << std::endl;
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  if (!handler) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    handlers_.erase(channel);
    return;
  }
  auto stored = std::make_unique<BinaryMessageHandler>(std::move(handler));
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, stored.get());
  handlers_[channel] = std::move(stored);
}

}  // namespace flutter::internal
