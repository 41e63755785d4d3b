// The portable parts of the `xray` front, on their own: command lines, the configuration check,
// the API address rewrite and the statistics' printed forms.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "api_inbound.h"
#include "config_syntax.h"
#include "front_command.h"
#include "stats_text.h"

namespace corvane::xray_front {
namespace {

// Each accepted spelling lands in the right variant. std::get throws when the parse gives another
// alternative, which fails the test.
TEST(XrayFrontCommand, ReadsEachAcceptedFormIntoItsCommand) {
  const auto run = [](std::vector<std::string> arguments) {
    return std::get<CoreRun>(ParseFrontCommand(arguments));
  };
  EXPECT_TRUE(run({"run", "-test", "-config", "a b.json"}).test_only);
  EXPECT_EQ(run({"run", "-test", "-config", "a b.json"}).config, "a b.json");
  EXPECT_FALSE(run({"-config", "c.json"}).test_only);
  EXPECT_EQ(run({"run", "-config=c.json"}).config, "c.json");
  // Options may come in any order, and the value may be a separate argument.
  EXPECT_EQ(run({"-c", "d.json", "-test"}).config, "d.json");
  // Only the first '=' separates the name, so the path keeps its own '='.
  EXPECT_EQ(run({"-c=e=f.json"}).config, "e=f.json");

  const auto stats = [](std::vector<std::string> arguments) {
    return std::get<StatsQuery>(ParseFrontCommand(arguments));
  };
  EXPECT_EQ(stats({"api", "statsquery", "-server=127.0.0.1:10086"}).server, "127.0.0.1:10086");
  EXPECT_FALSE(stats({"api", "statsquery", "-server=127.0.0.1:10086"}).pattern);
  // An explicitly empty pattern is present, not absent.
  EXPECT_EQ(stats({"api", "statsquery", "-s", "h:1", "-pattern", ""}).pattern, "");
  // The double-dash spellings work too, with the value as the next argument.
  EXPECT_EQ(stats({"api", "statsquery", "--pattern=up", "--server", "h:2"}).server, "h:2");
  EXPECT_EQ(stats({"api", "statsquery", "--pattern=up", "--server", "h:2"}).pattern, "up");

  EXPECT_TRUE(std::holds_alternative<VersionQuery>(ParseFrontCommand({"version"})));
  EXPECT_TRUE(std::holds_alternative<VersionQuery>(ParseFrontCommand({"-version"})));
}

// Each case must be refused, and its usage text must contain the usage line.
TEST(XrayFrontCommand, RefusesWhatIsNotACoreCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"run"},
      {"run", "-test"},
      {"run", "-config"},
      {"run", "-config", ""},
      {"run", "-config=", "-test"},
      {"-test", "-config", "a.json", "b.json"},
      {"run", "run", "-config", "a.json"},
      {"api"},
      {"api", "statsquery"},
      {"api", "statsquery", "-server"},
      {"api", "statsquery", "-server=h:1", "-pattern"},
      {"api", "statsquery", "-server=h:1", "-reset"},
      {"api", "stats", "-server=h:1"},
      {"version", "-v"},
      {"help"},
  };
  for (const auto& arguments : cases) {
    std::string line;
    // Brackets make empty arguments visible in the failure message.
    for (const std::string& argument : arguments) line += "[" + argument + "]";
    const FrontCommand command = ParseFrontCommand(arguments);
    ASSERT_TRUE(std::holds_alternative<Refused>(command)) << line;
    EXPECT_NE(UsageText(std::get<Refused>(command).why).find("usage: xray"), std::string::npos);
  }
}

TEST(XrayFrontConfig, CommentsBecomeBlanksOutsideStrings) {
  EXPECT_EQ(BlankComments("{# a\n\"k\": \"#//\" // b\n/* c\nd */}"),
            "{   \n\"k\": \"#//\"     \n    \n    }");
  // An escaped quote does not end the string, so the '#' after it stays.
  EXPECT_EQ(BlankComments(R"({"a\"#": 1})"), R"({"a\"#": 1})");
  // An unterminated block comment is blanked up to the end.
  EXPECT_EQ(BlankComments("{/* open"), "{       ");
}

// Only a single strict JSON object is valid: no trailing commas, leading zeros, bare keys, single
// quotes, unknown escapes or raw tabs in strings.
TEST(XrayFrontConfig, AcceptsOneJsonObjectAndNothingElse) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {" \n{ \"a\" : [1, -2.5e+3, 0, true, false, null, \"x\\u00e9\\n\", {}, []] }\n", true},
      {R"({"a": {"b": [[{"c": "}"}]]}})", true},
      {"", false},
      {"[]", false},
      {"{} {}", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": [1,]}", false},
      {"{\"a\" 1}", false},
      {"{\"a\": 01}", false},
      {"{\"a\": 1.}", false},
      {"{\"a\": -}", false},
      {"{\"a\": tru}", false},
      {"{\"a\": 'x'}", false},
      {"{\"a\": \"\\x41\"}", false},
      {"{\"a\": \"\\u12\"}", false},
      {"{\"a\": \"tab\there\"}", false},
      {"{a: 1}", false},
      {"{\"a\": [1, 2}", false},
      {"{\"a\": \"open}", false},
      {"{\"inbounds\": [", false},
  };
  for (const auto& config : cases) {
    std::string why;
    EXPECT_EQ(IsJsonObjectText(config.text, why), config.valid) << config.text;
    // `why` is empty exactly when the text is valid.
    EXPECT_EQ(why.empty(), config.valid) << config.text << ": " << why;
  }
}

TEST(XrayFrontConfig, DeepNestingIsReadWithoutRecursion) {
  const std::size_t depth = 200000;
  // Builds 200000 nested arrays; the second check cuts off the final "]}" so the text ends
  // unbalanced.
  const std::string deep = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string why;
  EXPECT_TRUE(IsJsonObjectText(deep, why)) << why;
  EXPECT_FALSE(IsJsonObjectText(deep.substr(0, deep.size() - 2), why));
}

// The api tag and listen address become a dokodemo-door inbound, inserted first, with the port
// split from the address. A rule routing that inbound to the api tag goes first in the rules. All
// other text stays byte for byte.
TEST(XrayFrontApi, AListenAddressBecomesAnInboundAndARuleFirst) {
  const std::string config = R"({
  "api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
  "inbounds": [{"tag": "in_proxy", "port": 10808, "protocol": "socks"}],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "outboundTag": "direct"}]}
})";
  const std::optional<std::string> changed = WithApiInbound(config);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, R"({
  "api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
  "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}},{"tag": "in_proxy", "port": 10808, "protocol": "socks"}],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"},{"type": "field", "outboundTag": "direct"}]}
})");
  std::string why;
  // The rewritten text must still pass the strict check.
  EXPECT_TRUE(IsJsonObjectText(*changed, why)) << why;
}

// A missing "inbounds" list and "routing" object are inserted right after the opening brace. An
// empty list or object receives the entry and keeps its own spacing. A routing object without
// "rules" gets them as its first member.
TEST(XrayFrontApi, MissingListsAndRoutingAreCreated) {
  const struct {
    const char* config;
    const char* expected;
  } cases[] = {
      {R"({"api": {"listen": "127.0.0.1:1", "tag": "t"}})",
       R"({"inbounds": [{"tag": "t", "listen": "127.0.0.1", "port": 1, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}}],"routing": {"rules": [{"type": "field", "inboundTag": ["t"], "outboundTag": "t"}]},"api": {"listen": "127.0.0.1:1", "tag": "t"}})"},
      {R"({"api": {"listen": "127.0.0.1:2", "tag": "t"}, "inbounds": [ ], "routing": { }})",
       R"({"api": {"listen": "127.0.0.1:2", "tag": "t"}, "inbounds": [{"tag": "t", "listen": "127.0.0.1", "port": 2, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}} ], "routing": {"rules": [{"type": "field", "inboundTag": ["t"], "outboundTag": "t"}] }})"},
      {R"({"routing": {"x": 1}, "api": {"tag": "t", "listen": "127.0.0.1:3"}, "inbounds": []})",
       R"({"routing": {"rules": [{"type": "field", "inboundTag": ["t"], "outboundTag": "t"}],"x": 1}, "api": {"tag": "t", "listen": "127.0.0.1:3"}, "inbounds": [{"tag": "t", "listen": "127.0.0.1", "port": 3, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}}]})"},
  };
  for (const auto& row : cases) {
    const std::optional<std::string> changed = WithApiInbound(row.config);
    ASSERT_TRUE(changed) << row.config;
    EXPECT_EQ(*changed, row.expected);
    std::string why;
    EXPECT_TRUE(IsJsonObjectText(*changed, why)) << why << "\n" << *changed;
  }
}

// No rewrite when there is no api object, tag or usable port (absent, 0, 65536, non-digit, not a
// string), when an inbound already has the tag, when lists have the wrong shape, or when the key
// is only inside a string.
TEST(XrayFrontApi, LeavesTheConfigurationAloneWhenNothingIsMissing) {
  const char* cases[] = {
      R"({})",
      R"({"api": {"tag": "api", "services": ["StatsService"]}})",
      R"({"api": {"listen": "127.0.0.1:10085"}})",
      R"({"api": {"tag": "api", "listen": "127.0.0.1"}})",
      R"({"api": {"tag": "api", "listen": "127.0.0.1:0"}})",
      R"({"api": {"tag": "api", "listen": "127.0.0.1:65536"}})",
      R"({"api": {"tag": "api", "listen": "127.0.0.1:12x"}})",
      R"({"api": {"tag": "api", "listen": 10085}})",
      R"({"api": "none", "inbounds": []})",
      // Already there: the TUN session's configuration has its own API inbound.
      R"({"api": {"tag": "api", "listen": "127.0.0.1:10085"}, "inbounds": [{"port": 1}, {"tag": "api", "port": 10086}]})",
      // Not lists where lists belong: the core's own check speaks about those.
      R"({"api": {"tag": "api", "listen": "127.0.0.1:10085"}, "inbounds": {}})",
      R"({"api": {"tag": "api", "listen": "127.0.0.1:10085"}, "routing": {"rules": {}}})",
      // A key inside a string is no key.
      R"({"note": "\"api\": {\"tag\": \"a\", \"listen\": \"127.0.0.1:1\"}"})",
  };
  for (const char* config : cases) EXPECT_FALSE(WithApiInbound(config)) << config;
}

// With a repeated "listen", the port comes from the last one: 7.
TEST(XrayFrontApi, TheLastOfDuplicateMembersCounts) {
  const std::optional<std::string> changed =
      WithApiInbound(R"({"api": {"tag": "a", "listen": "127.0.0.1:1", "listen": "127.0.0.1:7"}})");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("\"port\": 7,"), std::string::npos) << *changed;
}

constexpr const char* kReply = R"(stat: <
  name: "inbound>>>api>>>traffic>>>uplink"
>
stat: <
  name: "outbound>>>proxy>>>traffic>>>downlink"
  value: 5120
>
stat: <
  name: "user>>>\"q\\\t>>>\303\251\001>>>it\'s"
  value: 7
>
)";

TEST(XrayFrontStats, OneLineWithoutAPattern) {
  EXPECT_EQ(StatsJson(kReply, StatsForm::kOneLine),
            R"({"stat": [{"name": "inbound>>>api>>>traffic>>>uplink", "value": 0}, )"
            R"({"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 5120}, )"
            R"({"name": "user>>>\"q\\\t>>>)"
            "\xc3\xa9"
            R"(\u0001>>>it's", "value": 7}]})"
            "\n");
  EXPECT_EQ(StatsJson("", StatsForm::kOneLine), "{\"stat\": []}\n");
}

// The layout indents by two spaces per level, with no comma after the last member.
TEST(XrayFrontStats, AMemberPerLineWithAPattern) {
  EXPECT_EQ(
      StatsJson(kReply, StatsForm::kMemberPerLine),
      "{\n  \"stat\": [\n"
      "    {\n      \"name\": \"inbound>>>api>>>traffic>>>uplink\",\n      \"value\": 0\n    },\n"
      "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": 5120\n"
      "    },\n"
      "    {\n      \"name\": \"user>>>\\\"q\\\\\\t>>>\xc3\xa9\\u0001>>>it's\",\n      \"value\": "
      "7\n"
      "    }\n  ]\n}\n");
  EXPECT_EQ(StatsJson("", StatsForm::kMemberPerLine), "{\n  \"stat\": [\n  ]\n}\n");
}

// Backslash and double quote are escaped inside the quoted pattern.
TEST(XrayFrontStats, TheRequestQuotesThePattern) {
  EXPECT_EQ(StatsRequest(""), R"(pattern: "" reset: false)");
  EXPECT_EQ(StatsRequest(R"(a"b\c)"), R"(pattern: "a\"b\\c" reset: false)");
}

}  // namespace
}  // namespace corvane::xray_front
