/*
 * Declares the standard method codec, which turns method calls, and the success and error
 * envelopes that answer them, into the standard codec's bytes and back. Like the message codec, it
 * has a private constructor and deleted copying, so GetInstance hands out the single shared
 * instance.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_STANDARD_METHOD_CODEC_H_
#define CORVANE_EMBEDDING_WRAPPER_STANDARD_METHOD_CODEC_H_

#include <memory>
#include <string>
#include <vector>

#include "encodable_value.h"
#include "method_call.h"
#include "method_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  static const StandardMethodCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);
  ~StandardMethodCodec() override = default;
  StandardMethodCodec(StandardMethodCodec const&) = delete;
  StandardMethodCodec& operator=(StandardMethodCodec const&) = delete;

 protected:
  // Override MethodCodec's virtual hooks, one for each direction of a call and one for each kind
  // of answer.
  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(
      const uint8_t* message, size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(
      const EncodableValue* result) const override;
  // An error envelope carries a code, a message and optional details; the details pointer may be
  // null.
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(
      const std::string& error_code, const std::string& error_message,
      const EncodableValue* error_details) const override;
  // Decodes an answer to an outgoing call and passes it to result, which stays owned by the
  // caller.
  bool DecodeAndProcessResponseEnvelopeInternal(
      const uint8_t* response, size_t response_size,
      MethodResult<EncodableValue>* result) const override;

 private:
  StandardMethodCodec() = default;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_STANDARD_METHOD_CODEC_H_
