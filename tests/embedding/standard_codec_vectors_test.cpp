// The standard codec against byte vectors worked out by hand from the format: a type byte; sizes
// in one byte below 254, 254 and a 16-bit size, or 255 and a 32-bit size; little-endian numbers;
// float64 values and the elements of typed lists aligned to their size, counted from the start of
// the message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "corvane/embedding/standard_codec.h"
#include "embedding_test_support.h"
#include "flutter/method_result_functions.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using testing::Concat;
using testing::HexBytes;
using testing::Repeat;

// One hand-written case: the value and the exact bytes it must encode to, checked in both
// directions by the two tests below.
struct Vector {
  const char* name;
  EncodableValue value;
  std::vector<uint8_t> bytes;
};

// Alignment is counted from the message start. A lone float64 has its type byte at 0 and seven
// zero bytes, so the value sits at 8. An int32 list has its type at 0 and its count at 1, then two
// zero bytes to reach 4. In a list of one float64, the bytes 0c 01 06 fill offsets 0 to 2, so five
// zero bytes bring the value to 8.
std::vector<Vector> ValueVectors() {
  // Sizes cross over at 254: 253 fits one byte, 254 writes fe and then fe00, and 65536 is beyond
  // 16 bits, so it writes ff and then a four-byte size.
  return {
      {"null", EncodableValue(), HexBytes("00")},
      {"true", EncodableValue(true), HexBytes("01")},
      {"false", EncodableValue(false), HexBytes("02")},
      {"int32 one", EncodableValue(int32_t{1}), HexBytes("03 01000000")},
      {"int32 minus one", EncodableValue(int32_t{-1}), HexBytes("03 ffffffff")},
      {"int32 smallest", EncodableValue(std::numeric_limits<int32_t>::min()),
       HexBytes("03 00000080")},
      {"int64", EncodableValue(int64_t{0x0102030405060708}), HexBytes("04 0807060504030201")},
      {"int64 small still int64", EncodableValue(int64_t{2}), HexBytes("04 0200000000000000")},
      {"float64 padded to 8 after its type byte", EncodableValue(1.0),
       HexBytes("06 00000000000000 000000000000f03f")},
      {"float64 negative", EncodableValue(-2.5), HexBytes("06 00000000000000 00000000000004c0")},
      {"empty string", EncodableValue(std::string()), HexBytes("07 00")},
      {"string", EncodableValue("hello"), HexBytes("07 05 68656c6c6f")},
      {"string in UTF-8", EncodableValue("\xC3\xA9"), HexBytes("07 02 c3a9")},
      {"string of 253 bytes: one size byte", EncodableValue(std::string(253, 'a')),
       Concat(HexBytes("07 fd"), Repeat('a', 253))},
      {"string of 254 bytes: 254 and a 16-bit size", EncodableValue(std::string(254, 'a')),
       Concat(HexBytes("07 fe fe00"), Repeat('a', 254))},
      {"string of 65535 bytes: the largest 16-bit size", EncodableValue(std::string(65535, 'b')),
       Concat(HexBytes("07 fe ffff"), Repeat('b', 65535))},
      {"string of 65536 bytes: 255 and a 32-bit size", EncodableValue(std::string(65536, 'c')),
       Concat(HexBytes("07 ff 00000100"), Repeat('c', 65536))},
      {"uint8 list: no alignment", EncodableValue(std::vector<uint8_t>{1, 2, 255}),
       HexBytes("08 03 0102ff")},
      {"int32 list: padded to 4", EncodableValue(std::vector<int32_t>{1, -2}),
       HexBytes("09 02 0000 01000000 feffffff")},
      {"int64 list: padded to 8", EncodableValue(std::vector<int64_t>{1}),
       HexBytes("0a 01 000000000000 0100000000000000")},
      {"float64 list: padded to 8", EncodableValue(std::vector<double>{1.5}),
       HexBytes("0b 01 000000000000 000000000000f83f")},
      {"float32 list: padded to 4", EncodableValue(std::vector<float>{1.0f, -0.5f}),
       HexBytes("0e 02 0000 0000803f 000000bf")},
      {"empty int64 list: padding still written", EncodableValue(std::vector<int64_t>{}),
       HexBytes("0a 00 000000000000")},
      {"list", EncodableValue(EncodableList{EncodableValue(1), EncodableValue("a")}),
       HexBytes("0c 02 03 01000000 07 01 61")},
      {"float64 inside a list aligns to the message start",
       EncodableValue(EncodableList{EncodableValue(1.0)}),
       HexBytes("0c 01 06 0000000000 000000000000f03f")},
      {"int32 list after a string aligns to the message start",
       EncodableValue(EncodableList{EncodableValue("a"), EncodableValue(std::vector<int32_t>{7})}),
       HexBytes("0c 02 07 01 61 09 01 00 07000000")},
      {"list of 254 nulls: 16-bit size", EncodableValue(EncodableList(254)),
       Concat(HexBytes("0c fe fe00"), Repeat(0, 254))},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(1)}}),
       HexBytes("0d 01 07 01 61 03 01000000")},
      {"map with keys in order",
       EncodableValue(EncodableMap{{EncodableValue(2), EncodableValue()},
                                   {EncodableValue(1), EncodableValue(true)}}),
       HexBytes("0d 02 03 01000000 01 03 02000000 00")},
  };
}

// Encoding must match byte for byte, padding included.
TEST(StandardCodecVectors, EachValueEncodesToItsHandWrittenBytes) {
  for (const Vector& vector : ValueVectors()) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(embedding::EncodeValue(vector.value), vector.bytes);
  }
}

// Decoding the same bytes must give back the value, so the reader accepts the padding where the
// format puts it.
TEST(StandardCodecVectors, EachHandWrittenByteVectorDecodesToItsValue) {
  for (const Vector& vector : ValueVectors()) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(embedding::DecodeValue(vector.bytes), vector.value);
  }
}

// The smallest denormal has only its lowest bit set, so it comes out as 01 followed by seven zero
// bytes and must decode to an exactly equal double.
TEST(StandardCodecVectors, FloatBitsSurviveExactly) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<uint8_t> bytes = embedding::EncodeValue(EncodableValue(tiny));
  EXPECT_EQ(bytes, HexBytes("06 00000000000000 0100000000000000"));
  EXPECT_EQ(std::get<double>(embedding::DecodeValue(bytes)), tiny);
}

// A method call is an encoded string for the name followed by one encoded value for the arguments,
// through the library's StandardMethodCodec.
TEST(StandardCodecVectors, MethodCallsAreTheNameThenTheArguments) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  struct Call {
    const char* name;
    std::string method;
    std::unique_ptr<EncodableValue> arguments;
    std::vector<uint8_t> bytes;
  };
  std::vector<Call> calls;
  // A null arguments pointer is encoded as a null value, the single 00 after the name.
  calls.push_back({"no arguments", "m", nullptr, HexBytes("07 01 6d 00")});
  calls.push_back(
      {"integer", "go", std::make_unique<EncodableValue>(5), HexBytes("07 02 676f 03 05000000")});
  // The name takes offsets 0 to 2 and the float64 type byte sits at 3, so four zero bytes bring
  // the value to 8.
  calls.push_back({"float64 aligned after the name", "m", std::make_unique<EncodableValue>(2.0),
                   HexBytes("07 01 6d 06 00000000 0000000000000040")});
  for (Call& call : calls) {
    SCOPED_TRACE(call.name);
    // Read before the move below empties the pointer.
    const bool null_arguments = !call.arguments;
    flutter::MethodCall<EncodableValue> method_call(call.method, std::move(call.arguments));
    EXPECT_EQ(*codec.EncodeMethodCall(method_call), call.bytes);
    std::unique_ptr<flutter::MethodCall<EncodableValue>> decoded =
        codec.DecodeMethodCall(call.bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->method_name(), call.method);
    // A call decoded from a null value still carries an arguments pointer, one that holds null.
    ASSERT_NE(decoded->arguments(), nullptr);
    if (null_arguments) {
      EXPECT_TRUE(decoded->arguments()->IsNull());
    } else {
      EXPECT_EQ(*decoded->arguments(), *method_call.arguments());
    }
  }
}

// Envelopes start with a kind byte, 00 for success and 01 for error. The encoded value follows a
// success, and the code, message and details follow an error.
TEST(StandardCodecVectors, EnvelopesCarryAKindByteFirst) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const EncodableValue one(1);
  const EncodableValue details("d");
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(&one), HexBytes("00 03 01000000"));
  // A missing value is encoded as a null after the kind byte.
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(), HexBytes("00 00"));
  EXPECT_EQ(*codec.EncodeErrorEnvelope("c", "msg", &details),
            HexBytes("01 07 01 63 07 03 6d7367 07 01 64"));
  // An empty message and absent details go out as null.
  EXPECT_EQ(*codec.EncodeErrorEnvelope("c"), HexBytes("01 07 01 63 00 00"));
  // An envelope's float64 aligns to the start of the envelope, kind byte included.
  const EncodableValue half(0.5);
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(&half), HexBytes("00 06 000000000000 000000000000e03f"));
}

// What Process saw: which result method ran and the arguments it was given.
struct Outcome {
  std::string kind;
  EncodableValue value;
  std::string code;
  std::string message;
  bool has_details = false;
  EncodableValue details;
};

// Feeds an envelope to DecodeAndProcessResponseEnvelope and records which callback ran. decoded
// receives its return value, and an envelope that fails to decode leaves the kind empty.
Outcome Process(const std::vector<uint8_t>& envelope, bool& decoded) {
  Outcome outcome;
  flutter::MethodResultFunctions<EncodableValue> result(
      [&outcome](const EncodableValue* value) {
        outcome.kind = "success";
        if (value) outcome.value = *value;
      },
      [&outcome](const std::string& code, const std::string& message,
                 const EncodableValue* details) {
        outcome.kind = "error";
        outcome.code = code;
        outcome.message = message;
        // Null details and absent details differ here, so the pointer is recorded as well as its
        // value.
        outcome.has_details = details != nullptr;
        if (details) outcome.details = *details;
      },
      [&outcome] { outcome.kind = "not implemented"; });
  decoded = flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(
      envelope.data(), envelope.size(), &result);
  return outcome;
}

TEST(StandardCodecVectors, ResponseEnvelopesReachTheMatchingResultMethod) {
  bool decoded = false;
  Outcome success = Process(HexBytes("00 07 02 6f6b"), decoded);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(success.kind, "success");
  EXPECT_EQ(success.value, EncodableValue("ok"));

  // An error envelope with code, message and details: the int32 9 arrives as the value behind the
  // details pointer.
  Outcome error = Process(HexBytes("01 07 01 45 07 02 6e6f 03 09000000"), decoded);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(error.kind, "error");
  EXPECT_EQ(error.code, "E");
  EXPECT_EQ(error.message, "no");
  EXPECT_TRUE(error.has_details);
  EXPECT_EQ(error.details, EncodableValue(9));

  // A null message and null details; then a trailing stack trace, which is accepted.
  Outcome bare = Process(HexBytes("01 07 01 45 00 00"), decoded);
  EXPECT_TRUE(decoded);
  // A null message becomes an empty string, and null details reach the callback as a null pointer.
  EXPECT_EQ(bare.message, "");
  EXPECT_FALSE(bare.has_details);
  Process(HexBytes("01 07 01 45 00 00 07 02 7374"), decoded);
  EXPECT_TRUE(decoded);

  // Kind 02 is neither success nor error, so decoding fails and no callback runs.
  Outcome untouched = Process(HexBytes("02 00"), decoded);
  EXPECT_FALSE(decoded);
  EXPECT_EQ(untouched.kind, "");
}

// StandardMessageCodec shares the value format without the call or envelope framing.
TEST(StandardCodecVectors, MessageCodecUsesTheSameValueFormat) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  EXPECT_EQ(*codec.EncodeMessage(EncodableValue("hi")), HexBytes("07 02 6869"));
  std::unique_ptr<EncodableValue> decoded = codec.DecodeMessage(HexBytes("03 2a000000"));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded, EncodableValue(42));
  // A truncated int32 gives a null pointer rather than an exception.
  EXPECT_EQ(codec.DecodeMessage(HexBytes("03 2a")), nullptr);
}

}  // namespace
}  // namespace corvane
