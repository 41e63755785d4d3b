#include "binary_messenger_impl.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <utility>

namespace flutter::internal {

namespace {

// The answer to one incoming message, shared by every copy of its BinaryReply so that the
// message is answered once, whichever copy answers. It holds a reference on the messenger: a
// plugin may answer from a worker after the engine is gone, and the answer must then find the
// messenger (not freed memory) and learn there that nobody waits for it any more.
class IncomingResponse {
 public:
  IncomingResponse(FlutterDesktopMessengerRef messenger,
                   const FlutterDesktopMessageResponseHandle* handle)
      : messenger_(FlutterDesktopMessengerAddRef(messenger)), handle_(handle) {}
  ~IncomingResponse() { FlutterDesktopMessengerRelease(messenger_); }
  IncomingResponse(IncomingResponse const&) = delete;
  IncomingResponse& operator=(IncomingResponse const&) = delete;

  // Any thread.
  void Send(const uint8_t* data, size_t data_size) {
    const FlutterDesktopMessageResponseHandle* handle = handle_.exchange(nullptr);
    if (!handle) {
      std::cerr << "Error: a message can be answered only once. Ignoring the repeated answer."
                << std::endl;
      return;
    }
    // The engine cannot go between the check and the answer while the messenger is locked.
    FlutterDesktopMessengerLock(messenger_);
    if (FlutterDesktopMessengerIsAvailable(messenger_)) {
      FlutterDesktopMessengerSendResponse(messenger_, handle, data, data_size);
    }
    FlutterDesktopMessengerUnlock(messenger_);
  }

 private:
  FlutterDesktopMessengerRef messenger_;
  std::atomic<const FlutterDesktopMessageResponseHandle*> handle_;
};

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) {
  auto response = std::make_shared<IncomingResponse>(messenger, message->response_handle);
  BinaryReply reply = [response](const uint8_t* data, size_t data_size) {
    response->Send(data, data_size);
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
