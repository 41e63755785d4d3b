/*
 * Implements the standard message and method codecs of the Flutter client wrapper by calling
 * corvane::embedding's encode and decode functions. Each GetInstance returns one function-local
 * static and ignores the serializer argument. The decode methods turn a CodecError or bad_alloc
 * into nullptr, or into false for a response envelope. The encode methods go through Encoded,
 * which reports a CodecError on standard error and then rethrows it. Absent arguments, results and
 * error details are encoded as a null value.
 */
#include <iostream>
#include <memory>
#include <new>

#include "corvane/embedding/standard_codec.h"
#include "flutter/standard_codec_serializer.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

namespace {

// A zero size gives an empty span whatever `data` points to, so the decoders never build a span
// from a possibly null pointer.
std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) {
  return size == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size);
}

// What an absent value stands for. Taken by reference: a conditional between a value and a
// temporary would copy the value, a whole configuration for a start call.
const EncodableValue& ValueOrNull(const EncodableValue* value) {
  static const EncodableValue null_value;
  return value ? *value : null_value;
}

// The codec's interface has no way to say that a value cannot be encoded (a custom value): the
// error goes on to the caller, and is said on standard error as well, for a plugin that lets it
// end the program on a runtime that prints nothing then.
template <typename Encode>
std::unique_ptr<std::vector<uint8_t>> Encoded(Encode encode) {
  try {
    return std::make_unique<std::vector<uint8_t>>(encode());
  } catch (const corvane::embedding::CodecError& error) {
    std::cerr << "Error: the standard codec cannot encode this value: " << error.what()
              << std::endl;
    // A bare throw passes the same CodecError object on, so the caller can still catch it by type.
    throw;
  }
}

}  // namespace

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

// The serializer pointer is ignored: callers that pass a custom serializer still get this one
// codec.
const StandardMessageCodec& StandardMessageCodec::GetInstance(const StandardCodecSerializer*) {
  static const StandardMessageCodec instance;
  return instance;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* binary_message, const size_t message_size) const {
  try {
    return std::make_unique<EncodableValue>(
        corvane::embedding::DecodeValue(Bytes(binary_message, message_size)));
  } catch (const corvane::embedding::CodecError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  return Encoded([&message] { return corvane::embedding::EncodeValue(message); });
}

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer*) {
  static const StandardMethodCodec instance;
  return instance;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(
    const uint8_t* message, size_t message_size) const {
  try {
    corvane::embedding::DecodedMethodCall call =
        corvane::embedding::DecodeMethodCall(Bytes(message, message_size));
    // The method name is copied, and the decoded arguments are moved into a new heap value that
    // the MethodCall holds.
    return std::make_unique<MethodCall<EncodableValue>>(
        call.method, std::make_unique<EncodableValue>(std::move(call.arguments)));
  } catch (const corvane::embedding::CodecError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  return Encoded([&method_call] {
    return corvane::embedding::EncodeMethodCall(method_call.method_name(),
                                                ValueOrNull(method_call.arguments()));
  });
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  return Encoded(
      [result] { return corvane::embedding::EncodeSuccessEnvelope(ValueOrNull(result)); });
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  return Encoded([&] {
    return corvane::embedding::EncodeErrorEnvelope(error_code, error_message,
                                                   ValueOrNull(error_details));
  });
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size, MethodResult<EncodableValue>* result) const {
  // The envelope is declared outside the try block, so the result calls below run outside it. An
  // exception thrown by a MethodResult handler therefore goes to the caller instead of being
  // reported as a decode failure.
  corvane::embedding::DecodedEnvelope envelope;
  try {
    envelope = corvane::embedding::DecodeEnvelope(Bytes(response, response_size));
  } catch (const corvane::embedding::CodecError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (envelope.success) {
    // A null success value calls Success() with no argument rather than passing an explicit null
    // value.
    if (envelope.value.IsNull()) {
      result->Success();
    } else {
      result->Success(envelope.value);
    }
  } else if (envelope.details.IsNull()) {
    // A missing message becomes an empty string. Null details choose the two-argument Error
    // overload.
    result->Error(envelope.code, envelope.message.value_or(""));
  } else {
    result->Error(envelope.code, envelope.message.value_or(""), envelope.details);
  }
  // True means the envelope was read and `result` was told exactly once. False means `result` was
  // never called.
  return true;
}

}  // namespace flutter
