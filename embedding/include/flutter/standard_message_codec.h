/*
 * Declares the standard message codec, which turns an EncodableValue into bytes and back in the
 * standard codec's value format. Its constructor is private and copying is deleted, so the only
 * instance is the one GetInstance returns.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_STANDARD_MESSAGE_CODEC_H_
#define CORVANE_EMBEDDING_WRAPPER_STANDARD_MESSAGE_CODEC_H_

#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // The only serializer that can exist is StandardCodecSerializer::GetInstance(), so a caller
  // either passes that or leaves the default null.
  static const StandardMessageCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);
  ~StandardMessageCodec() override = default;
  StandardMessageCodec(StandardMessageCodec const&) = delete;
  StandardMessageCodec& operator=(StandardMessageCodec const&) = delete;

 protected:
  // Override MessageCodec's virtual hooks; decoding reads message_size bytes starting at
  // binary_message.
  std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                        const size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const EncodableValue& message) const override;

 private:
  StandardMessageCodec() = default;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_STANDARD_MESSAGE_CODEC_H_
