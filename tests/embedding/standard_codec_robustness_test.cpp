// The decoder against bytes no encoder wrote: every malformed message is a CodecError, never a
// crash, an unbounded allocation or a value made up; and random values survive a round trip.
#include <gtest/gtest.h>

#include <random>

#include "corvane/embedding/standard_codec.h"
#include "embedding_test_support.h"
#include "flutter/standard_method_codec.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using testing::HexBytes;

std::vector<uint8_t> NestedLists(std::size_t depth) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < depth; ++i) {
    bytes.push_back(0x0c);
    bytes.push_back(0x01);
  }
  bytes.push_back(0x00);
  return bytes;
}

TEST(StandardCodecRobustness, MalformedValuesAreDecodingErrors) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty message", {}},
      {"truncated int32", HexBytes("03 0100")},
      {"truncated int64", HexBytes("04 01000000")},
      {"truncated float64 padding", HexBytes("06 0000")},
      {"string longer than the message", HexBytes("07 05 6162")},
      {"truncated 16-bit size", HexBytes("07 fe 01")},
      {"truncated 32-bit size", HexBytes("07 ff 0100")},
      {"string size of 4 GiB", HexBytes("07 ff ffffffff 61")},
      {"list size of 4 GiB", HexBytes("0c ff ffffffff 00")},
      {"map size of 4 GiB", HexBytes("0d ff ffffffff 00 00")},
      {"map size beyond its pairs", HexBytes("0d 02 00 00 00")},
      {"int32 list size of 4 GiB", HexBytes("09 ff ffffffff 00000000")},
      {"float64 list of 1 GiB elements", HexBytes("0b ff ffffff1f 00 00000000000000f03f")},
      {"unknown type byte", HexBytes("0f")},
      {"unknown type byte inside a list", HexBytes("0c 01 ff")},
      {"bytes after the value", HexBytes("00 00")},
      {"nesting one level too deep", NestedLists(embedding::kMaxNestingDepth + 1)},
      {"deeply nested lists", NestedLists(100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(embedding::DecodeValue(c.bytes), embedding::CodecError);
  }
}

TEST(StandardCodecRobustness, NestingUpToTheLimitDecodes) {
  EncodableValue value = embedding::DecodeValue(NestedLists(embedding::kMaxNestingDepth));
  std::size_t depth = 0;
  while (const auto* list = std::get_if<EncodableList>(&value)) {
    ASSERT_EQ(list->size(), 1u);
    EncodableValue inner = (*list)[0];
    value = std::move(inner);
    ++depth;
  }
  EXPECT_EQ(depth, embedding::kMaxNestingDepth);
}

TEST(StandardCodecRobustness, MalformedCallsAndEnvelopesAreRefused) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } calls[] = {
      {"empty", {}},
      {"name is not a string", HexBytes("03 01000000 00")},
      {"name is null", HexBytes("00 00")},
      {"arguments missing", HexBytes("07 01 6d")},
      {"bytes after the arguments", HexBytes("07 01 6d 00 00")},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.DecodeMethodCall(c.bytes), nullptr);
    EXPECT_THROW(embedding::DecodeMethodCall(c.bytes), embedding::CodecError);
  }
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } envelopes[] = {
      {"empty", {}},
      {"unknown kind", HexBytes("02 00")},
      {"success without a value", HexBytes("00")},
      {"error code is not a string", HexBytes("01 03 01000000 00 00")},
      {"error message is a number", HexBytes("01 07 01 63 03 01000000 00")},
      {"stack trace is a number", HexBytes("01 07 01 63 00 00 03 01000000")},
      {"bytes after a success", HexBytes("00 00 00")},
  };
  for (const auto& c : envelopes) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(embedding::DecodeEnvelope(c.bytes), embedding::CodecError);
  }
}

// Values of every kind, nested a few levels, without NaN (which never equals itself).
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : random_(seed) {}

  EncodableValue Next(int depth = 0) {
    const int kind = Pick(depth < 3 ? 12 : 10);
    switch (kind) {
      case 0:
        return EncodableValue();
      case 1:
        return EncodableValue(Pick(2) == 0);
      case 2:
        return EncodableValue(static_cast<int32_t>(random_()));
      case 3:
        return EncodableValue(static_cast<int64_t>(uint64_t{random_()} << 32 | random_()));
      case 4:
        return EncodableValue(std::uniform_real_distribution<double>(-1e9, 1e9)(random_));
      case 5:
        return EncodableValue(std::string(Size(), static_cast<char>('a' + Pick(26))));
      case 6:
        return EncodableValue(std::vector<uint8_t>(Size(), static_cast<uint8_t>(Pick(256))));
      case 7:
        return EncodableValue(std::vector<int32_t>(Size(), static_cast<int32_t>(random_())));
      case 8:
        return EncodableValue(std::vector<int64_t>(Size(), -5));
      case 9:
        return Pick(2) ? EncodableValue(std::vector<double>(Size(), 0.25))
                       : EncodableValue(std::vector<float>(Size(), -3.5f));
      case 10: {
        EncodableList list;
        for (std::size_t i = 0, n = Pick(5); i < n; ++i) list.push_back(Next(depth + 1));
        return EncodableValue(std::move(list));
      }
      default: {
        EncodableMap map;
        for (std::size_t i = 0, n = Pick(5); i < n; ++i) map[Next(depth + 1)] = Next(depth + 1);
        return EncodableValue(std::move(map));
      }
    }
  }

  std::size_t Pick(std::size_t bound) { return random_() % bound; }

  // Sizes around the one-byte limit now and then, to cross it both ways.
  std::size_t Size() { return Pick(8) == 0 ? 250 + Pick(8) : Pick(12); }

  std::mt19937& engine() { return random_; }

 private:
  std::mt19937 random_;
};

TEST(StandardCodecRobustness, RandomValuesSurviveARoundTrip) {
  RandomValues values(20261215);
  for (int i = 0; i < 2000; ++i) {
    const EncodableValue value = values.Next();
    ASSERT_EQ(embedding::DecodeValue(embedding::EncodeValue(value)), value) << "value " << i;
  }
}

// A bounded fuzz run: valid messages with bytes flipped, cut, inserted or overwritten with the
// interesting sizes. Whatever comes of it must be a value or a CodecError; a value that does
// decode must survive a round trip. Run under AddressSanitizer this also proves that nothing is
// read outside the message.
TEST(StandardCodecRobustness, MutatedMessagesDecodeOrFailCleanly) {
  RandomValues values(7);
  const uint8_t interesting[] = {0x00, 0x0c, 0x0d, 0x07, 0xfd, 0xfe, 0xff, 0x7f, 0x80};
  int decoded = 0;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes = embedding::EncodeValue(values.Next());
    for (std::size_t m = 0, n = 1 + values.Pick(4); m < n && !bytes.empty(); ++m) {
      const std::size_t at = values.Pick(bytes.size());
      switch (values.Pick(4)) {
        case 0:
          bytes[at] ^= static_cast<uint8_t>(1u << values.Pick(8));
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       interesting[values.Pick(sizeof(interesting))]);
          break;
        default:
          bytes[at] = interesting[values.Pick(sizeof(interesting))];
      }
    }
    try {
      const EncodableValue value = embedding::DecodeValue(bytes);
      ++decoded;
      // Compared as bytes: a mutation may have made a NaN, which equals nothing.
      const std::vector<uint8_t> encoded = embedding::EncodeValue(value);
      ASSERT_EQ(embedding::EncodeValue(embedding::DecodeValue(encoded)), encoded);
    } catch (const embedding::CodecError&) {
      ++refused;
    }
    // Envelopes and calls go through the same reader, with their own framing.
    try {
      embedding::DecodeEnvelope(bytes);
    } catch (const embedding::CodecError&) {
    }
    try {
      embedding::DecodeMethodCall(bytes);
    } catch (const embedding::CodecError&) {
    }
  }
  // Both outcomes occurred, so the mutations were neither all harmless nor all fatal.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace corvane
