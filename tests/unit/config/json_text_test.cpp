/*
 * Tests helpers that walk raw JSON text by byte offset and skip string contents, so braces,
 * brackets and escaped quotes inside strings never count as structure. Hand-written texts pin the
 * spans each helper returns, and its empty answer on unclosed or misplaced input. The balance
 * check is also compared with a local byte-by-byte reference on seeded random texts.
 */
#include "corvane/engine/config/json_text.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::config {
namespace {

TEST(JsonText, MatchingCloseSkipsStrings) {
  const std::string text = R"({"a": "}]\"}", "b": [1, {"c": "["}]})";
  EXPECT_EQ(MatchingClose(text, 0), text.size() - 1);
  // The first value holds "}]" and an escaped quote; offset 14 lies past that string, so find
  // lands on the array's own bracket at 20, whose match is the second-to-last byte.
  const std::size_t bracket = text.find('[', 14);
  EXPECT_EQ(MatchingClose(text, bracket), text.size() - 2);
  // No value comes back for an array never closed, a string never closed, a start on a byte that
  // is no bracket ('a' at 1), or a start past the end.
  EXPECT_FALSE(MatchingClose("{\"a\": [", 0));
  EXPECT_FALSE(MatchingClose("{\"unterminated}", 0));
  EXPECT_FALSE(MatchingClose("abc", 1));
  EXPECT_FALSE(MatchingClose("{", 5));
}

// Only a member of the root object counts: the "outbounds" nested in "log" and the one inside a
// string value are passed over, and the span includes both brackets.
TEST(JsonText, TopLevelArrayIsAMemberOfTheRootObject) {
  const std::string text =
      R"( {"log": {"outbounds": [1]}, "s": "x\"outbounds\"", "n": 5, "outbounds": [ {"a": [2]} ], "z": 1})";
  const auto span = TopLevelArray(text, "outbounds");
  ASSERT_TRUE(span);
  EXPECT_EQ(text.substr(span->open, span->close - span->open + 1), R"([ {"a": [2]} ])");
  EXPECT_FALSE(TopLevelArray(text, "inbounds"));
  EXPECT_FALSE(TopLevelArray(R"({"outbounds": {"a": 1}})", "outbounds"));
  EXPECT_FALSE(TopLevelArray(R"({"outbounds": [1)", "outbounds"));
  EXPECT_FALSE(TopLevelArray("", "outbounds"));
  EXPECT_FALSE(TopLevelArray("[{\"outbounds\": []}]", "outbounds"));
}

// Keys keep their escapes as written, so b\"c keeps its backslash, and value spans leave out the
// spaces around a value, as around -1.5e3.
TEST(JsonText, ObjectMembersGiveKeysAndValueSpansInOrder) {
  const std::string text =
      R"({ "a" : {"x": "}"}, "b\"c": [1, 2],"n": -1.5e3 , "s": "v,}", "t": true})";
  const std::vector<JsonMember> members = ObjectMembers(text, 0);
  ASSERT_EQ(members.size(), 5u);
  const auto value = [&](const JsonMember& member) {
    return text.substr(member.value_begin, member.value_end - member.value_begin);
  };
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(value(members[0]), R"({"x": "}"})");
  EXPECT_EQ(members[1].key, R"(b\"c)");
  EXPECT_EQ(value(members[1]), "[1, 2]");
  EXPECT_EQ(value(members[2]), "-1.5e3");
  EXPECT_EQ(value(members[3]), R"("v,}")");
  EXPECT_EQ(members[4].key, "t");
  EXPECT_EQ(value(members[4]), "true");
  // Offset 8 is the opening brace of the value of "a", so only that object's own member is listed.
  ASSERT_EQ(ObjectMembers(text, 8).size(), 1u);
  EXPECT_EQ(ObjectMembers(text, 8)[0].key, "x") << "an inner object";
  EXPECT_TRUE(ObjectMembers("{}", 0).empty());
  // A start on a non-object yields nothing, and a string that never closes ends the list after the
  // members already read.
  EXPECT_TRUE(ObjectMembers("[1]", 0).empty());
  EXPECT_EQ(ObjectMembers(R"({"a": 1, "b": "open})", 0).size(), 1u)
      << "up to the unreadable member";
}

// Only direct object elements count: the number, the string holding a brace and the object inside
// the nested array are skipped.
TEST(JsonText, ObjectElementsListsObjectsInOrder) {
  const std::string text = R"({"inbounds": [1, "{", {"a": 1}, [{"b": 2}], {"c": {"d": 3}}]})";
  const auto array = TopLevelArray(text, "inbounds");
  ASSERT_TRUE(array);
  const auto objects = ObjectElements(text, *array);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(text.substr(objects[0].open, objects[0].close - objects[0].open + 1), R"({"a": 1})");
  EXPECT_EQ(text.substr(objects[1].open, objects[1].close - objects[1].open + 1),
            R"({"c": {"d": 3}})");
}

// Escapes apply outside strings too, so "\\{" escapes its brace and stays balanced; an embedded
// NUL is an ordinary byte.
TEST(IsBalancedJson, CountsBracesAndBracketsOutsideStrings) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"{}", true},
      {"{\"a\": [1, {}]}", true},
      {"{\"}\"}", true},
      {"{\"a\\\"}\"}", true},
      {"{", false},
      {"}{", false},
      {"[}", false},
      {"{\"a\"", false},
      {"{\"a}", false},
      {"\\{", true},
      {"{]", false},
      {std::string("{\0}", 3), true},
  };
  for (const auto& [text, balanced] : cases) EXPECT_EQ(IsBalancedJson(text), balanced) << text;
}

// The byte-by-byte reading IsBalancedJson stands for.
bool BalancedByteByByte(std::string_view text) {
  long braces = 0;
  long brackets = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      braces += c == '{' ? 1 : c == '}' ? -1 : 0;
      brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
      // A close with no open before it fails at once, so "}{" is rejected though its counts end at
      // zero.
      if (braces < 0 || brackets < 0) return false;
    }
  }
  return braces == 0 && brackets == 0 && !in_string;
}

TEST(IsBalancedJson, AgreesWithAByteByByteReadingOnGeneratedTexts) {
  const std::string pieces[] = {"{",    "}",    "[", "]", "\"",     "\\",
                                "\\\\", "\\\"", "a", " ", "\"k\": "};
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 16);
  int balanced = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const bool expected = BalancedByteByByte(text);
    balanced += expected;
    ASSERT_EQ(IsBalancedJson(text), expected) << text;
  }
  // Requiring over 500 balanced texts keeps the comparison from resting mostly on rejections.
  EXPECT_GT(balanced, 500);
}

}  // namespace
}  // namespace corvane::config
