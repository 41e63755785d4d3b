/*
 * Declares the base of message codecs. The public Decode and Encode methods forward to protected
 * pure virtual methods that a concrete codec overrides. Copying is deleted, and channels keep a
 * codec only through a pointer.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_MESSAGE_CODEC_H_
#define CORVANE_EMBEDDING_WRAPPER_MESSAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace flutter {

// Translates between values and the bytes of a message.
template <typename T>
class MessageCodec {
 public:
  MessageCodec() = default;
  virtual ~MessageCodec() = default;
  MessageCodec(MessageCodec<T> const&) = delete;
  MessageCodec& operator=(MessageCodec<T> const&) = delete;

  // Null when the bytes are not a valid message.
  std::unique_ptr<T> DecodeMessage(const uint8_t* binary_message, const size_t message_size) const {
    return DecodeMessageInternal(binary_message, message_size);
  }
  std::unique_ptr<T> DecodeMessage(const std::vector<uint8_t>& binary_message) const {
    size_t size = binary_message.size();
    // An empty vector is passed as null data with size 0, because &binary_message[0] on an empty
    // vector would be undefined.
    const uint8_t* data = size > 0 ? &binary_message[0] : nullptr;
    return DecodeMessageInternal(data, size);
  }

  std::unique_ptr<std::vector<uint8_t>> EncodeMessage(const T& message) const {
    return EncodeMessageInternal(message);
  }

 protected:
  // Receives null data with size 0 from the vector overload when the vector is empty.
  virtual std::unique_ptr<T> DecodeMessageInternal(const uint8_t* binary_message,
                                                   const size_t message_size) const = 0;
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(const T& message) const = 0;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_MESSAGE_CODEC_H_
