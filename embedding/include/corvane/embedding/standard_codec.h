#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "flutter/encodable_value.h"

// The standard message codec's wire format, with the errors the client wrapper's interface has no
// room for. Alignment padding is counted from the start of the message, as the format defines.
namespace corvane::embedding {

// Lists and maps nested deeper than this are refused, so a hostile message cannot exhaust the
// stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

class CodecError : public std::runtime_error {
 public:
  CodecError(const std::string& reason, std::size_t offset)
      : std::runtime_error(reason + " at byte " + std::to_string(offset)), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

struct DecodedMethodCall {
  std::string method;
  flutter::EncodableValue arguments;
};

struct DecodedEnvelope {
  bool success = false;
  flutter::EncodableValue value;  // with success
  std::string code;               // the rest with an error
  std::optional<std::string> message;
  flutter::EncodableValue details;
};

// Appends the value's encoding. Throws std::length_error for a size the format cannot carry
// (above 2^32 - 1) and CodecError for a custom value (there is no extension to write one); on a
// throw `message` is left as it was. The encoders below throw the same.
void AppendValue(const flutter::EncodableValue& value, std::vector<uint8_t>& message);

std::vector<uint8_t> EncodeValue(const flutter::EncodableValue& value);
std::vector<uint8_t> EncodeMethodCall(const std::string& method,
                                      const flutter::EncodableValue& arguments);
std::vector<uint8_t> EncodeSuccessEnvelope(const flutter::EncodableValue& result);
// An empty message goes out as null.
std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                         const flutter::EncodableValue& details);

// Each decoder takes exactly one whole message and throws CodecError for bytes that are
// truncated, carry an unknown type, a size beyond the message, nesting beyond kMaxNestingDepth
// or bytes after the end.
flutter::EncodableValue DecodeValue(std::span<const uint8_t> message);
DecodedMethodCall DecodeMethodCall(std::span<const uint8_t> message);
// An error envelope may carry a fourth value (a stack trace: a string or null), which is read
// and dropped.
DecodedEnvelope DecodeEnvelope(std::span<const uint8_t> message);

}  // namespace corvane::embedding
