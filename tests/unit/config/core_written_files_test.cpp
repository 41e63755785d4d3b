/*
 * Tests the function that removes members naming files the core would write. Those are access and
 * error paths inside the root log object, and masterKeyLog at any depth. Table cases fix exact
 * outputs, including case-insensitive and escaped keys, lookalike text inside strings, non-object
 * roots and duplicate log objects. Text that cannot be scanned reliably, such as unbalanced input
 * or comments, must be refused with no value. A seeded generator checks random member orders and
 * spacing against the object rebuilt from its kept members alone.
 */
#include "corvane/engine/config/core_written_files.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

class CoreWrittenFilesTest : public ::testing::TestWithParam<Case> {};

// Every table case must be accepted; refusals are covered separately.
TEST_P(CoreWrittenFilesTest, DropsExactlyTheFileMembers) {
  const std::optional<std::string> result = WithoutCoreWrittenFiles(GetParam().input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, GetParam().expected);
}

// Values "none" and "" name no file and are kept; other path values are dropped, even when they
// are not strings. Only the root's log object is touched.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreWrittenFilesTest,
    ::testing::Values(
        Case{"BothPathsFirstAndLast",
             "{\n  \"log\": {\n    \"access\": \"C:\\\\x\\\\a.log\",\n    \"loglevel\": \"info\",\n"
             "    \"error\": \"C:\\\\x\\\\e.log\"\n  },\n  \"inbounds\": []\n}",
             "{\n  \"log\": {\n    \"loglevel\": \"info\"\n  },\n  \"inbounds\": []\n}"},
        Case{"OnlyMembersLeaveAnEmptyObject", R"({"log":{"access":"/a","error":"/e"},"x":1})",
             R"({"log":{},"x":1})"},
        Case{"LastTwoOfThree", R"({"log":{"loglevel":"debug","access":"/a","error":"/e"}})",
             R"({"log":{"loglevel":"debug"}})"},
        Case{"NoneAndEmptyNameNoFile",
             R"({"log":{"access":"none","error":"","loglevel":"warning"}})",
             R"({"log":{"access":"none","error":"","loglevel":"warning"}})"},
        Case{"NoneOnOneSideOnly", R"({"log":{"access":"none","error":"/tmp/e"}})",
             R"({"log":{"access":"none"}})"},
        Case{"NestedLogInAnOutboundUntouched",
             R"({"outbounds":[{"tag":"proxy","log":{"access":"/keep"}}],"log":{"access":"/drop"}})",
             R"({"outbounds":[{"tag":"proxy","log":{"access":"/keep"}}],"log":{}})"},
        Case{"LogKeyInsideAStringValue",
             R"({"remark":"\"log\": {\"access\": \"/a\"}","inbounds":[]})",
             R"({"remark":"\"log\": {\"access\": \"/a\"}","inbounds":[]})"},
        Case{"BracesAndEscapedQuotesInValues",
             R"({"a":"{[\"}","log":{"error":"C:\\x\"}{.log","loglevel":"}"},"b":"]"})",
             R"({"a":"{[\"}","log":{"loglevel":"}"},"b":"]"})"},
        Case{"NoLogObject", R"({"inbounds":[{"port":1080}]})", R"({"inbounds":[{"port":1080}]})"},
        Case{"LogThatIsNoObject", R"({"log":"access","x":{"access":"/a"}})",
             R"({"log":"access","x":{"access":"/a"}})"},
        Case{"KeysMatchWithoutRegardToCaseAndEscapes",
             R"({"LOG":{"Access":"/a","\u0065rror":"/e","acce\u017fs":"/s","level":1}})",
             R"({"LOG":{"level":1}})"},
        Case{"LongSAndKelvinInUtf8",
             "{\"log\":{\"acce\xc5\xbfs\":\"/s\"},\"o\":{\"master\xe2\x84\xaa"
             "eyLog\":\"/k\"}}",
             "{\"log\":{},\"o\":{}}"},
        Case{"NonStringPathIsDroppedToo", R"({"log":{"access":{"p":"/a"},"error":7}})",
             R"({"log":{}})"},
        Case{"DuplicateLogObjects", R"({"log":{"access":"/a"},"x":0,"log":{"error":"/e"}})",
             R"({"log":{},"x":0,"log":{}})"},
        Case{
            "MasterKeyLogAtAnyDepth",
            R"({"outbounds":[{"streamSettings":{"tlsSettings":{"serverName":"s","masterKeyLog":"/k"},)"
            R"("realitySettings":{"masterKeyLog":"/r","show":false}}}]})",
            R"({"outbounds":[{"streamSettings":{"tlsSettings":{"serverName":"s"},)"
            R"("realitySettings":{"show":false}}}]})"},
        Case{"MasterKeyLogInsideADroppedPath", R"({"log":{"access":{"masterKeyLog":"/k"},"a":1}})",
             R"({"log":{"a":1}})"},
        Case{"NotARoot", R"(["log",{"log":{"access":"/a"}}])",
             R"(["log",{"log":{"access":"/a"}}])"},
        Case{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreWrittenFiles, TextThatCannotBeReadSafelyIsRefused) {
  // Each case is text the scanner cannot read reliably, so it must return no value rather than a
  // guessed rewrite.
  const char* cases[] = {
      R"({"log":{"access":"/a"})",                 // unbalanced
      R"({"log":{"access":"/a}})",                 // ends inside a string
      "{\"log\": /* { */ {\"access\":\"/a\"}}",    // a block comment
      "{\"log\": {\"access\":\"/a\"} // note\n}",  // a line comment
      "{# note\n\"log\": {\"access\":\"/a\"}}",    // a hash comment
      R"({"log":{"acc\u00zzss":"/a"}})",           // a malformed escape in a key
  };
  for (const char* text : cases) EXPECT_FALSE(WithoutCoreWrittenFiles(text).has_value()) << text;
  // A slash inside a string is no comment.
  EXPECT_TRUE(WithoutCoreWrittenFiles(R"({"path":"/ws//x","n":"#1"})").has_value());
}

// Generated log objects: the result is the object built without the members that name a file,
// whatever their order, count and spacing.
TEST(CoreWrittenFiles, GeneratedLogObjectsKeepEverythingElse) {
  // A fixed seed keeps the 2000 generated objects the same on every run.
  std::mt19937 random(7);
  // The flag tells whether a member must survive: file paths go, while "none", "" and unrelated
  // members stay.
  const std::vector<std::pair<std::string, bool>> members = {
      {"\"access\": \"/a.log\"", false},  {"\"error\":\"C:\\\\e.log\"", false},
      {"\"access\": \"none\"", true},     {"\"error\": \"\"", true},
      {"\"loglevel\": \"info\"", true},   {"\"dnsLog\": true", true},
      {"\"maskAddress\": \"half\"", true}};
  const std::vector<std::string> spaces = {"", " ", "\n  ", "\t"};
  for (int round = 0; round < 2000; ++round) {
    // Zero to five members, drawn with repeats, so duplicates and empty log objects occur.
    const int count = static_cast<int>(random() % 6);
    std::vector<std::pair<std::string, bool>> chosen;
    for (int i = 0; i < count; ++i) chosen.push_back(members[random() % members.size()]);
    const std::string gap = spaces[random() % spaces.size()];
    auto build = [&](bool kept_only) {
      std::string text = "{\"log\":{";
      bool first = true;
      for (const auto& [member, kept] : chosen) {
        if (kept_only && !kept) continue;
        // The gap is placed both before each member and after each comma, so cuts must tidy
        // spacing on either side.
        if (!first) text += "," + gap;
        text += gap + member;
        first = false;
      }
      return text + "}}";
    };
    const std::optional<std::string> result = WithoutCoreWrittenFiles(build(false));
    ASSERT_TRUE(result.has_value()) << build(false);
    // Spacing around a cut member may go with it; the members and commas must be exact.
    std::string expected = build(true);
    std::string got = *result;
    // Whitespace is removed from both sides before comparing; no member value contains spaces, so
    // nothing inside a value is lost.
    std::erase_if(expected, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    std::erase_if(got, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    ASSERT_EQ(got, expected) << build(false) << "\n->\n" << *result;
  }
}

}  // namespace
}  // namespace corvane::config
