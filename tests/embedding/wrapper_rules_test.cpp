// Where the real client wrapper is strict, ours must be too: the value type's alternatives in the
// real order, custom values that the standard codec refuses and that compare by identity, and
// answers that are made once and, after the engine is gone, dropped without touching it.
#include <gtest/gtest.h>

#include <corvane_flutter_engine.h>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvane/embedding/standard_codec.h"
#include "embedding_test_support.h"
#include "flutter/method_channel.h"
#include "flutter/plugin_registrar_windows.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"
#include "json_values.h"

namespace corvane {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Result = std::unique_ptr<flutter::MethodResult<EncodableValue>>;

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

template <std::size_t Index, typename Expected>
constexpr bool AlternativeIs =
    std::is_same_v<std::variant_alternative_t<Index, EncodableValue::super>, Expected>;

// Plugins written for the real wrapper name alternatives by number (std::get<N>, index()).
static_assert(std::variant_size_v<EncodableValue::super> == 14);
static_assert(AlternativeIs<0, std::monostate> && AlternativeIs<1, bool> &&
              AlternativeIs<2, int32_t> && AlternativeIs<3, int64_t> && AlternativeIs<4, double> &&
              AlternativeIs<5, std::string> && AlternativeIs<6, std::vector<uint8_t>> &&
              AlternativeIs<7, std::vector<int32_t>> && AlternativeIs<8, std::vector<int64_t>> &&
              AlternativeIs<9, std::vector<double>> && AlternativeIs<10, EncodableList> &&
              AlternativeIs<11, EncodableMap> && AlternativeIs<12, CustomEncodableValue> &&
              AlternativeIs<13, std::vector<float>>);
// Code written for the real wrapper passes a custom value where a value is expected.
static_assert(std::is_convertible_v<const CustomEncodableValue&, EncodableValue>);
static_assert(!std::is_convertible_v<const std::any&, CustomEncodableValue>);

TEST(WrapperRules, ValuesHoldTheRealWrappersAlternativeNumbers) {
  const struct {
    const char* name;
    EncodableValue value;
    std::size_t index;
  } cases[] = {
      {"null", EncodableValue(), 0},
      {"bool", EncodableValue(false), 1},
      {"int32", EncodableValue(int32_t{-7}), 2},
      {"int64", EncodableValue(int64_t{1} << 40), 3},
      {"float64", EncodableValue(0.5), 4},
      {"string", EncodableValue("s"), 5},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2}), 6},
      {"int32 list", EncodableValue(std::vector<int32_t>{3}), 7},
      {"int64 list", EncodableValue(std::vector<int64_t>{4}), 8},
      {"float64 list", EncodableValue(std::vector<double>{5.0}), 9},
      {"list", EncodableValue(EncodableList{EncodableValue(1)}), 10},
      {"map", EncodableValue(EncodableMap{{EncodableValue(1), EncodableValue(2)}}), 11},
      {"custom", CustomEncodableValue(std::any(6)), 12},
      {"float32 list", EncodableValue(std::vector<float>{1.5f, -2.0f}), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.index(), c.index);
    if (c.index == 12) {
      continue;  // not encodable; see below
    }
    // What comes off the wire lands in the same alternative.
    const EncodableValue decoded = embedding::DecodeValue(embedding::EncodeValue(c.value));
    EXPECT_EQ(decoded.index(), c.index);
    EXPECT_EQ(decoded, c.value);
  }
  const EncodableValue custom = CustomEncodableValue(std::any(std::string("kept")));
  const std::any& held = std::get<CustomEncodableValue>(custom);
  EXPECT_EQ(std::any_cast<std::string>(held), "kept");
}

TEST(WrapperRules, CustomValuesAreRefusedByTheCodecWithoutWritingBytes) {
  const EncodableValue custom = CustomEncodableValue(std::any(1));
  const EncodableValue nested(EncodableList{
      EncodableValue(1), EncodableValue(EncodableMap{{EncodableValue("k"), custom}})});
  for (const EncodableValue* value : {&custom, &nested}) {
    SCOPED_TRACE(value->index());
    EXPECT_THROW(embedding::EncodeValue(*value), embedding::CodecError);
    // Half a list in front of whatever the caller writes next would be misread.
    std::vector<uint8_t> message = testing::HexBytes("00 03 01000000");
    const std::vector<uint8_t> before = message;
    EXPECT_THROW(embedding::AppendValue(*value, message), embedding::CodecError);
    EXPECT_EQ(message, before);
  }

  const auto& method_codec = Codec();
  const auto& message_codec = flutter::StandardMessageCodec::GetInstance();
  const struct {
    const char* name;
    std::function<void()> encode;
  } encoders[] = {
      {"message", [&] { message_codec.EncodeMessage(nested); }},
      {"call arguments",
       [&] {
         method_codec.EncodeMethodCall(
             flutter::MethodCall<EncodableValue>("m", std::make_unique<EncodableValue>(custom)));
       }},
      {"success", [&] { method_codec.EncodeSuccessEnvelope(&nested); }},
      {"error details", [&] { method_codec.EncodeErrorEnvelope("E", "m", &custom); }},
      {"low-level call", [&] { embedding::EncodeMethodCall("m", nested); }},
      {"low-level error", [&] { embedding::EncodeErrorEnvelope("E", "", custom); }},
  };
  for (const auto& e : encoders) {
    SCOPED_TRACE(e.name);
    EXPECT_THROW(e.encode(), embedding::CodecError);
  }
  // The host's JSON has no form for one either.
  EXPECT_THROW(flutter_host::ToJson(nested), flutter_host::JsonError);
}

TEST(WrapperRules, CustomValuesCompareAndOrderByIdentity) {
  const CustomEncodableValue first(std::any(1));
  const CustomEncodableValue same_content(std::any(1));
  EXPECT_TRUE(first == first);
  EXPECT_FALSE(first == same_content);
  EXPECT_FALSE(first < first);
  EXPECT_NE(first < same_content, same_content < first);

  const EncodableValue value = first;
  const EncodableValue copy = value;  // another object, so another value
  EXPECT_EQ(value, value);
  EXPECT_NE(value, copy);
  std::less<EncodableValue> less;
  EXPECT_FALSE(less(value, value));
  EXPECT_NE(less(value, copy), less(copy, value));

  // Keys of one content stay apart; custom keys sort after maps and before float32 lists, as the
  // alternatives do.
  EncodableMap map;
  map.emplace(EncodableValue(std::vector<float>{1.0f}), EncodableValue("floats"));
  map.emplace(value, EncodableValue("first"));
  map.emplace(copy, EncodableValue("second"));
  map.emplace(EncodableValue(EncodableMap{}), EncodableValue("map"));
  ASSERT_EQ(map.size(), 4u);
  std::vector<std::size_t> indexes;
  for (const auto& [key, element] : map) {
    indexes.push_back(key.index());
    // A stored key finds itself, and only itself.
    const auto found = map.find(key);
    ASSERT_NE(found, map.end());
    EXPECT_EQ(&found->first, &key);
  }
  EXPECT_EQ(indexes, (std::vector<std::size_t>{11, 12, 12, 13}));
  EXPECT_EQ(map.find(EncodableValue(first)), map.end());
  // Inside lists the same holds.
  const EncodableValue list(EncodableList{value});
  EXPECT_EQ(list, list);
  EXPECT_NE(list, EncodableValue(EncodableList{value}));
}

// An engine whose registrar wrapper is made and destroyed as a plugin's is: through the
// registrar manager, destroyed by the engine's destruction.
class WrapperRepliesTest : public ::testing::Test {
 protected:
  struct ReplyRecord {
    std::mutex mutex;
    int count = 0;
    std::vector<uint8_t> bytes;

    int Count() {
      std::lock_guard<std::mutex> lock(mutex);
      return count;
    }
    std::vector<uint8_t> Bytes() {
      std::lock_guard<std::mutex> lock(mutex);
      return bytes;
    }
  };

  void SetUp() override { CreateEngine(); }

  void CreateEngine() {
    engine_ = CorvaneFlutterEngineCreate(IgnoreMessage, nullptr);
    ASSERT_NE(engine_, nullptr);
    registrar_ = flutter::PluginRegistrarManager::GetInstance()
                     ->GetRegistrar<flutter::PluginRegistrarWindows>(
                         CorvaneFlutterEngineGetRegistrar(engine_));
  }

  void TearDown() override { DestroyEngine(); }

  void DestroyEngine() {
    if (engine_) {
      CorvaneFlutterEngineDestroy(engine_);
      engine_ = nullptr;
      registrar_ = nullptr;
    }
  }

  static void IgnoreMessage(const char*, const uint8_t*, size_t, bool, void*) {}

  static void OnReply(const uint8_t* reply, size_t size, bool, void* user_data) {
    auto* record = static_cast<ReplyRecord*>(user_data);
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->count;
    record->bytes.assign(reply, reply + size);
  }

  void Send(const std::string& channel, const std::vector<uint8_t>& bytes, ReplyRecord& record) {
    CorvaneFlutterEngineSendToPlugin(engine_, channel.c_str(), bytes.data(), bytes.size(), OnReply,
                                     &record);
  }

  CorvaneFlutterEngineRef engine_ = nullptr;
  flutter::PluginRegistrarWindows* registrar_ = nullptr;
};

TEST_F(WrapperRepliesTest, AnswerFromAWorkerAfterTheEngineIsGoneIsDropped) {
  flutter::MethodChannel<EncodableValue> channel(registrar_->messenger(), "c", &Codec());
  Result kept;
  channel.SetMethodCallHandler([&kept](const auto&, Result result) { kept = std::move(result); });
  ReplyRecord record;
  Send("c", embedding::EncodeMethodCall("late", EncodableValue()), record);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(CorvaneFlutterEngineOutstandingReplies(engine_), 1u);

  DestroyEngine();
  std::thread worker([&kept] { kept->Success(EncodableValue("too late")); });
  worker.join();
  EXPECT_EQ(record.Count(), 0);
  // Dropped or not, it was the answer: the result refuses another.
  ::testing::internal::CaptureStderr();
  kept->Error("AGAIN");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("only one of Success, Error or NotImplemented"), std::string::npos) << said;
  EXPECT_EQ(record.Count(), 0);
  kept.reset();
  // The sanitizer builds check that the answer touched no freed memory and that the reference
  // it held on the messenger was given back (the messenger is not leaked).
}

TEST_F(WrapperRepliesTest, AnswersRacingTheEngineDestructionArriveWholeOrNotAtAll) {
  // Whichever comes first, the answer or the destruction, the other must cope: the answer
  // arrives exactly as made, or is dropped. The sanitizer builds watch the memory and the lock.
  const std::vector<uint8_t> expected = embedding::EncodeSuccessEnvelope(EncodableValue(42));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (!engine_) {
      CreateEngine();
      ASSERT_NE(engine_, nullptr);
    }
    flutter::MethodChannel<EncodableValue> channel(registrar_->messenger(), "c", &Codec());
    std::thread worker;
    channel.SetMethodCallHandler([&worker](const auto&, Result result) {
      worker = std::thread([answer = std::move(result)] { answer->Success(EncodableValue(42)); });
    });
    ReplyRecord record;
    Send("c", embedding::EncodeMethodCall("race", EncodableValue()), record);
    DestroyEngine();
    worker.join();
    ASSERT_LE(record.Count(), 1);
    if (record.Count() == 1) {
      EXPECT_EQ(record.Bytes(), expected);
    }
  }
}

TEST_F(WrapperRepliesTest, ASecondBinaryAnswerIsRefusedBeforeItReachesTheEngine) {
  flutter::BinaryReply copy;
  registrar_->messenger()->SetMessageHandler(
      "b", [&copy](const uint8_t*, size_t, flutter::BinaryReply reply) {
        copy = reply;  // a copy answers the same message
        const uint8_t first[] = {1};
        reply(first, sizeof(first));
      });
  ReplyRecord record;
  Send("b", {0}, record);
  ASSERT_EQ(record.Count(), 1);
  ASSERT_TRUE(copy);

  const uint8_t second[] = {2};
  for (bool engine_gone : {false, true}) {
    SCOPED_TRACE(engine_gone);
    if (engine_gone) {
      DestroyEngine();
    }
    ::testing::internal::CaptureStderr();
    copy(second, sizeof(second));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("a message can be answered only once"), std::string::npos) << said;
    EXPECT_EQ(record.Count(), 1);
    EXPECT_EQ(record.Bytes(), std::vector<uint8_t>{1});
  }
}

}  // namespace
}  // namespace corvane
