#include "corvane/engine/config/json_text.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

TEST(JsonText, MatchingCloseSkipsStrings) {
  const std::string text = R"({"a": "}]\"}", "b": [1, {"c": "["}]})";
  EXPECT_EQ(MatchingClose(text, 0), text.size() - 1);
  const std::size_t bracket = text.find('[', 14);
  EXPECT_EQ(MatchingClose(text, bracket), text.size() - 2);
  EXPECT_FALSE(MatchingClose("{\"a\": [", 0));
  EXPECT_FALSE(MatchingClose("{\"unterminated}", 0));
  EXPECT_FALSE(MatchingClose("abc", 1));
  EXPECT_FALSE(MatchingClose("{", 5));
}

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

}  // namespace
}  // namespace corvane::config
