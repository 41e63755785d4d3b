#ifndef CORVANE_EMBEDDING_WRAPPER_BINARY_MESSENGER_H_
#define CORVANE_EMBEDDING_WRAPPER_BINARY_MESSENGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// An answer to a message: empty (null, 0) means nothing handled it.
typedef std::function<void(const uint8_t* reply, size_t reply_size)> BinaryReply;

typedef std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)>
    BinaryMessageHandler;

// Sends messages to the Dart side and receives messages from it, by channel name. Handlers run
// on the platform thread; Send and the replies may be used from any thread.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                    BinaryReply reply = nullptr) const = 0;

  // A null handler removes the channel's handler.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_BINARY_MESSENGER_H_
