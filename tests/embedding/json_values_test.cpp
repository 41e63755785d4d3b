/*
 * Checks the JSON layer between scripts and channel values. ParseJson builds EncodableValues and
 * throws JsonError on anything outside strict JSON, and ToJson writes compact text. Text that
 * ToJson wrote parses back to the same text.
 */
#include "json_values.h"

#include <gtest/gtest.h>

#include <limits>

#include "embedding_test_support.h"

namespace corvane::flutter_host {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// An integer literal becomes int32 when it fits and int64 when only that fits, and any fraction or
// exponent makes a double, so 2147483648 is int64 and 1e3 is 1000.0.
TEST(JsonValues, NumbersTakeTheNarrowestTypeTheRulesAllow) {
  const struct {
    const char* json;
    EncodableValue value;
  } cases[] = {
      {"0", EncodableValue(int32_t{0})},
      {"-2147483648", EncodableValue(std::numeric_limits<int32_t>::min())},
      {"2147483647", EncodableValue(std::numeric_limits<int32_t>::max())},
      {"2147483648", EncodableValue(int64_t{2147483648})},
      {"-2147483649", EncodableValue(int64_t{-2147483649})},
      {"9223372036854775807", EncodableValue(std::numeric_limits<int64_t>::max())},
      {"1.0", EncodableValue(1.0)},
      {"1e3", EncodableValue(1000.0)},
      {"-0.25", EncodableValue(-0.25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParseJson(c.json), c.value);
  }
}

TEST(JsonValues, StructuresStringsAndLiterals) {
  EXPECT_EQ(ParseJson(R"( {"a": [true, false, null], "b": {"c": "d"}} )"),
            EncodableValue(EncodableMap{
                {EncodableValue("a"),
                 EncodableValue(
                     EncodableList{EncodableValue(true), EncodableValue(false), EncodableValue()})},
                {EncodableValue("b"),
                 EncodableValue(EncodableMap{{EncodableValue("c"), EncodableValue("d")}})},
            }));
  EXPECT_EQ(ParseJson(R"("q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            EncodableValue("q\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(ParseJson("[]"), EncodableValue(EncodableList{}));
  EXPECT_EQ(ParseJson("{}"), EncodableValue(EncodableMap{}));
}

// Refused are empty text, a cut literal, leading zeros, a bare trailing dot, trailing commas, a
// key without a value, non-string keys, an unclosed string, unknown escapes, a lone surrogate,
// text after the value, a plus sign, an integer beyond int64 and a raw newline in a string.
TEST(JsonValues, TextThatIsNotJsonIsRefused) {
  const char* cases[] = {"",
                         "nul",
                         "01",
                         "1.",
                         "[1,]",
                         "{\"a\"}",
                         "{1:2}",
                         "\"abc",
                         "\"\\x\"",
                         "\"\\ud83d\"",
                         "[1] x",
                         "+1",
                         "9223372036854775808",
                         "\"a\nb\""};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseJson(text), JsonError);
  }
  // A thousand levels of nested arrays is refused as too deep, even though the brackets match.
  EXPECT_THROW(ParseJson(std::string(1000, '[') + std::string(1000, ']')), JsonError);
}

TEST(JsonValues, ValuesComeOutAsCompactJson) {
  const struct {
    EncodableValue value;
    const char* json;
  } cases[] = {
      {EncodableValue(), "null"},
      {EncodableValue(int64_t{-5000000000}), "-5000000000"},
      {EncodableValue(2.0), "2.0"},
      {EncodableValue(0.1), "0.1"},
      {EncodableValue(1e300), "1e+300"},
      {EncodableValue(std::numeric_limits<double>::quiet_NaN()), "\"NaN\""},
      {EncodableValue(-std::numeric_limits<double>::infinity()), "\"-Infinity\""},
      {EncodableValue("a\"\\\n\x01\xC3\xA9\xFF"), R"("a\"\\\n\u0001é�")"},
      {EncodableValue(std::vector<uint8_t>{0, 255}), "[0,255]"},
      {EncodableValue(std::vector<float>{1.5f}), "[1.5]"},
      {EncodableValue(std::vector<double>{3.0}), "[3.0]"},
      {EncodableValue(EncodableMap{{EncodableValue(1), EncodableValue("x")},
                                   {EncodableValue("k"), EncodableValue(EncodableList{})}}),
       R"({"1":"x","k":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ToJson(c.value), c.json);
  }
}

// Round trips keep the number types: 5000000000 stays int64 and -0.5 stays a double, so the text
// comes back identical.
TEST(JsonValues, ParsedValuesComeBackUnchanged) {
  const char* texts[] = {R"({"a":[1,-2,3.5,"x",{"b":null}],"c":true})", "5000000000", "-0.5"};
  for (const char* text : texts) {
    EXPECT_EQ(ToJson(ParseJson(text)), text);
  }
}

}  // namespace
}  // namespace corvane::flutter_host
