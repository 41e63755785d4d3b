/*
 * Declares the base of method codecs, which channels use in both directions. Calls are encoded and
 * decoded as MethodCall objects. Answers go out as success or error envelopes and come back
 * through DecodeAndProcessResponseEnvelope, which passes the decoded outcome to a MethodResult.
 * Each public method forwards to a protected pure virtual one, so a concrete codec supplies only
 * those methods, while the defaults for omitted arguments are fixed here.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_METHOD_CODEC_H_
#define CORVANE_EMBEDDING_WRAPPER_METHOD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "method_call.h"
#include "method_result.h"

namespace flutter {

// Translates method calls and their answers (envelopes) to and from bytes.
template <typename T>
class MethodCodec {
 public:
  MethodCodec() = default;
  virtual ~MethodCodec() = default;
  MethodCodec(MethodCodec<T> const&) = delete;
  MethodCodec& operator=(MethodCodec<T> const&) = delete;

  // Null when the bytes are not a valid method call.
  std::unique_ptr<MethodCall<T>> DecodeMethodCall(const uint8_t* message,
                                                  size_t message_size) const {
    return DecodeMethodCallInternal(message, message_size);
  }
  std::unique_ptr<MethodCall<T>> DecodeMethodCall(const std::vector<uint8_t>& message) const {
    size_t size = message.size();
    // As with message codecs, an empty vector is passed as null data with size 0 instead of
    // indexing it.
    const uint8_t* data = size > 0 ? &message[0] : nullptr;
    return DecodeMethodCallInternal(data, size);
  }

  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCall(const MethodCall<T>& method_call) const {
    return EncodeMethodCallInternal(method_call);
  }

  // A null result encodes a success with no value, which is how the event channel answers a listen
  // or cancel that succeeded.
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelope(const T* result = nullptr) const {
    return EncodeSuccessEnvelopeInternal(result);
  }

  // The message defaults to empty and the details to null; the event channel's "No active stream
  // to cancel" answer uses both defaults.
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelope(
      const std::string& error_code, const std::string& error_message = "",
      const T* error_details = nullptr) const {
    return EncodeErrorEnvelopeInternal(error_code, error_message, error_details);
  }

  // Hands the decoded answer to `result`; false (and `result` untouched) when the bytes are not
  // a valid envelope.
  bool DecodeAndProcessResponseEnvelope(const uint8_t* response, size_t response_size,
                                        MethodResult<T>* result) const {
    return DecodeAndProcessResponseEnvelopeInternal(response, response_size, result);
  }

 protected:
  // Returns null for bytes that are not a call; the channels then answer the message without
  // reaching their handlers.
  virtual std::unique_ptr<MethodCall<T>> DecodeMethodCallInternal(const uint8_t* message,
                                                                  size_t message_size) const = 0;
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<T>& method_call) const = 0;
  // Receives null when the success carries no value.
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(
      const T* result) const = 0;
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(
      const std::string& error_code, const std::string& error_message,
      const T* error_details) const = 0;
  virtual bool DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response,
                                                        size_t response_size,
                                                        MethodResult<T>* result) const = 0;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_METHOD_CODEC_H_
