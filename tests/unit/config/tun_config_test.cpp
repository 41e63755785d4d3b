/*
 * Tests for the text rewrite that prepares a stored proxy configuration for the tunnel session,
 * done by string search and splicing rather than by a JSON parser. ExtractPanelMeta runs first and
 * cuts the "corvaneMeta" member out of the text in place, returning the panel host and bypass
 * subnets it held. RewriteConfigForTun then inserts routing, dns, api, policy, stats and
 * api-inbound blocks the configuration lacks, and through InjectRoutingRules puts its rules into
 * an existing routing object or rules array. Results are checked byte for byte, by exact length,
 * and against the diagnostics and tunnel-log lines each step reports.
 */
#include "corvane/engine/config/tun_config.h"

#include <gtest/gtest.h>

#include <utility>

#include "captured_diagnostics.h"
#include "config_corpus.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/tunnel_log.h"

namespace corvane::config {
namespace {

// One extraction case: the input text, the text expected once the meta member is cut out, and the
// host and subnets expected to be read from it.
struct MetaCase {
  const char* name;
  std::string config;
  std::string expected_config;
  std::string panel_host;
  std::vector<std::string> bypass;
};

// The member names inside the meta object are matched whatever their letter case ("PanelHost",
// "BYPASSSUBNETS"). Braces are counted without regard to quotes, so a "}" inside a string closes
// the member early. When no closing brace is found the text stays, yet the host is still read.
TEST(ExtractPanelMeta, ReadsAndRemovesTheMetaMember) {
  const MetaCase cases[] = {
      {"last member: the comma before it and the blanks go",
       "{\n  \"a\": 1,\n  \"corvaneMeta\": {\"panelHost\": \"p.example\", \"bypassSubnets\": "
       "[\"10.0.0.0/8\", \"192.168.1.5\"]}\n}",
       "{\n  \"a\": 1}",
       "p.example",
       {"10.0.0.0/8", "192.168.1.5"}},
      {"first member: the comma after it goes, the blanks after that comma stay",
       "{\"corvaneMeta\": {\"PanelHost\": \"1.2.3.4\"} ,\n  \"a\": 1}",
       "{\n  \"a\": 1}",
       "1.2.3.4",
       {}},
      {"middle member",
       "{\"a\": 1, \"corvaneMeta\": {\"BYPASSSUBNETS\": []}, \"b\": 2}",
       "{\"a\": 1, \"b\": 2}",
       "",
       {}},
      {"only member", "{ \"corvaneMeta\": {\"panelHost\": \"h\"} }", "{}", "h", {}},
      {"nested objects are removed whole",
       "{\"corvaneMeta\": {\"x\": {\"y\": {}}}, \"a\": 1}",
       "{ \"a\": 1}",
       "",
       {}},
      {"a brace inside a quoted value ends the member early",
       "{\"a\": 1, \"corvaneMeta\": {\"panelHost\": \"}\"}}",
       "{\"a\": 1\"}}",
       "}",
       {}},
      {"no meta key: nothing changes even with a panelHost elsewhere",
       "{\"panelHost\": \"p\"}",
       "{\"panelHost\": \"p\"}",
       "",
       {}},
      {"meta key without a brace after it",
       "{\"x\": 1, \"corvaneMeta\": 5",
       "{\"x\": 1, \"corvaneMeta\": 5",
       "",
       {}},
      {"unbalanced meta value stays",
       "{\"corvaneMeta\": {\"panelHost\": \"q\"",
       "{\"corvaneMeta\": {\"panelHost\": \"q\"",
       "q",
       {}},
      {"too short to hold the key", "{\"corvane", "{\"corvane", "", {}},
  };
  // A copy per case, because ExtractPanelMeta edits the string it is given.
  for (const MetaCase& c : cases) {
    std::string config = c.config;
    const PanelMeta meta = ExtractPanelMeta(config);
    EXPECT_EQ(config, c.expected_config) << c.name;
    EXPECT_EQ(meta.panelHost, c.panel_host) << c.name;
    EXPECT_EQ(meta.bypassSubnets, c.bypass) << c.name;
  }
}

// A literal IPv4 address becomes an "ip" rule, any other name a "domain" rule, and an empty entry
// yields nothing, so three inputs give two rules.
TEST(BuildDirectRules, MakesIpRulesForLiteralsAndDomainRulesOtherwise) {
  EXPECT_EQ(BuildDirectRules({"1.2.3.4", "", "panel.example"}),
            "    {\n      \"type\": \"field\",\n      \"ip\": [\"1.2.3.4\"],\n      "
            "\"outboundTag\": \"direct\"\n    },\n"
            "    {\n      \"type\": \"field\",\n      \"domain\": [\"panel.example\"],\n      "
            "\"outboundTag\": \"direct\"\n    },\n");
  // No entries give an empty string, not an empty array.
  EXPECT_EQ(BuildDirectRules({}), "");
  // 36 + kind + 5 + value + 41 characters a rule.
  EXPECT_EQ(BuildDirectRules({"h"}).size(), 36u + 6 + 5 + 1 + 41);
}

// log_lines_ is declared before log_, so the vector exists before the sink that fills it and
// outlives it. Both sinks are scoped: they capture only while a test runs.
class TunRewriteTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_lines_;
  ScopedTunnelLogSink log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
  testing::CapturedDiagnostics diagnostics_;
};

TEST_F(TunRewriteTest, AddsEveryBlockToABareConfiguration) {
  const std::string config =
      "{\"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], \"outbounds\": "
      "[{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"203.0.113.9\", "
      "\"port\": 443}]}}]}";
  // With an empty panel host the rewrite puts kFallbackPanelHost in the domain rule. The expected
  // text shows every block inserted right after the root's first brace (routing, dns, api, policy,
  // stats, in that order), the api inbound placed first inside the existing inbounds array, and
  // the server rule built from the vnext address.
  const std::string out = RewriteConfigForTun(config, "");
  const std::string expected =
      "{"
      "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n"
      "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": "
      "\"api\"\n    },\n"
      "    {\n      \"type\": \"field\",\n      \"ip\": [\"203.0.113.9\"],\n      \"outboundTag\": "
      "\"direct\"\n    },\n"
      "    {\n      \"type\": \"field\",\n      \"domain\": [\"" +
      std::string(kFallbackPanelHost) +
      "\"],\n      \"outboundTag\": \"direct\"\n    },\n"
      "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      "
      "\"outboundTag\": \"direct\"\n    },\n"
      "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": "
      "\"proxy\"\n    }\n"
      "  ]\n},"
      "\n\"dns\": {\n  \"servers\": [\n    \"8.8.8.8\",\n    \"1.1.1.1\"\n  ]\n},"
      "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },"
      "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": "
      "true } },"
      "\n\"stats\": {},"
      "\"inbounds\": ["
      "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
      "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" "
      "}\n    },"
      "{\"port\": 10808, \"protocol\": \"socks\"}], \"outbounds\": "
      "[{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"203.0.113.9\", "
      "\"port\": 443}]}}]}";
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(IsBalancedJson(out));
  EXPECT_EQ(diagnostics_.Lines(),
            (std::vector<std::string>{"VPN Service: Extracted server address: 203.0.113.9",
                                      "VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)",
                                      "VPN Service: Added routing rules - VPN server (203.0.113.9) "
                                      "+ app panel -> direct, all other -> proxy"}));
  EXPECT_EQ(log_lines_,
            std::vector<std::string>{"Xray routing rules injected (api/stats + bypass)"});
}

TEST_F(TunRewriteTest, InsertedTextsHaveTheirExactLengths) {
  // Each block alone, measured by what it adds to a configuration that lacks only it.
  const std::string base =
      "{\"stats\":{},\"policy\":{},\"api\":{},\"dns\":{},\"routing\":{\"rules\":[\"x\"]},"
      "\"inbounds\":[\"y\"]}";
  // The fallback host's domain rule is 36 + 6 + 5 + host length + 41, as in BuildDirectRules. The
  // 163 is added in every case below, since "inbounds" here holds no dokodemo inbound and so gains
  // the api inbound.
  const std::size_t rules = 92 + 36 + 6 + 5 + std::string(kFallbackPanelHost).size() + 41 + 195 + 1;
  // The base has every key, so only the rules and the api inbound are added.
  EXPECT_EQ(RewriteConfigForTun(base, "").size(), base.size() + rules + 163);
  std::string without_stats = base;
  without_stats.replace(without_stats.find("\"stats\":{},"), 11, "");
  // The stats block is "\n\"stats\": {}," = 1 + 7 + 1 + 1 + 2 + 1 = 13 characters.
  EXPECT_EQ(RewriteConfigForTun(without_stats, "").size(), without_stats.size() + 13 + rules + 163);
  std::string without_dns = base;
  without_dns.replace(without_dns.find("\"dns\":{},"), 9, "");
  EXPECT_EQ(RewriteConfigForTun(without_dns, "").size(), without_dns.size() + 60 + rules + 163);
  std::string without_policy_and_api = base;
  without_policy_and_api.replace(without_policy_and_api.find("\"policy\":{},\"api\":{},"), 21, "");
  EXPECT_EQ(RewriteConfigForTun(without_policy_and_api, "").size(),
            without_policy_and_api.size() + 88 + 55 + rules + 163);
}

// Only the quoted "[::1]" is replaced, with or without a blank after the colon, and the
// replacement always carries one blank; a bare "::1" stays.
TEST_F(TunRewriteTest, ReplacesBracketedIpv6LoopbackListensOnly) {
  const std::string out = RewriteConfigForTun(
      "{\"stats\":1,\"policy\":1,\"api\":1,\"dns\":1,\"routing\":{\"rules\":[1]},\"a\":{\"listen\":"
      " \"[::1]\"},"
      "\"b\":{\"listen\":\"[::1]\"},\"c\":{\"listen\": \"::1\"}}",
      "p.example");
  EXPECT_NE(out.find("\"a\":{\"listen\": \"127.0.0.1\"},\"b\":{\"listen\": "
                     "\"127.0.0.1\"},\"c\":{\"listen\": \"::1\"}"),
            std::string::npos)
      << out;
}

// No block is added for a key that already exists, whatever its value holds.
TEST_F(TunRewriteTest, ExistingKeysGetNoBlocks) {
  const std::string config =
      "{\"stats\": {}, \"policy\": {}, \"api\": {}, \"dns\": {}, \"log\": {}}";
  const std::string out = RewriteConfigForTun(config, "10.1.1.1");
  // Only the routing object is new: it goes right after the first brace.
  EXPECT_EQ(out.substr(0, 11), "{\n\"routing\"");
  // A literal server address gets an "ip" direct rule.
  EXPECT_NE(out.find("\"ip\": [\"10.1.1.1\"]"), std::string::npos);
  // Apart from the first brace, the whole original text follows the inserted routing object
  // unchanged.
  EXPECT_EQ(out.substr(out.size() - config.size() + 1), config.substr(1));
}

// The injected rules go ahead of the rules already in the array, which follow right after the last
// injected rule's closing brace and comma.
TEST_F(TunRewriteTest, RulesGoFirstIntoAnExistingRulesArray) {
  const std::string config =
      "{\"routing\": {\"domainStrategy\": \"AsIs\", \"rules\": [{\"type\": \"field\", "
      "\"outboundTag\": \"block\"}]}}";
  std::string out = config;
  ASSERT_TRUE(InjectRoutingRules(out, "", {"panel.example"}));
  const std::size_t injected =
      out.find("\"rules\": [\n    {\n      \"type\": \"field\",\n      \"inboundTag\"");
  EXPECT_NE(injected, std::string::npos) << out;
  EXPECT_NE(out.find("\"domainStrategy\": \"AsIs\""), std::string::npos);
  EXPECT_NE(out.find("    },\n{\"type\": \"field\", \"outboundTag\": \"block\"}"),
            std::string::npos)
      << out;
  // An empty server address adds no server rule, so no address from elsewhere appears.
  EXPECT_EQ(out.find("203."), std::string::npos);
  EXPECT_TRUE(IsBalancedJson(out));
}

// A routing object without "rules" gets a new rules array right after its opening brace, followed
// at once by the members it already had.
TEST_F(TunRewriteTest, RoutingWithoutRulesGetsARulesArray) {
  std::string out = "{\"routing\": {\"domainStrategy\": \"AsIs\"}}";
  ASSERT_TRUE(InjectRoutingRules(out, "s.example", {}));
  EXPECT_EQ(out.substr(0, 27), "{\"routing\": {\n  \"rules\": [\n");
  EXPECT_NE(out.find("    }\n  ],\"domainStrategy\""), std::string::npos) << out;
}

// Each failure leaves its text unchanged: no place to inject, no root object, "rules" that is no
// array, or "routing" that is no object.
TEST_F(TunRewriteTest, InjectionFailsWithoutAPlaceForIt) {
  std::string nothing = "{\"a\": 1}";
  EXPECT_FALSE(InjectRoutingRules(nothing, "", {}));
  EXPECT_EQ(nothing, "{\"a\": 1}");
  std::string no_brace = "[1, 2]";
  EXPECT_FALSE(InjectRoutingRules(no_brace, "s", {"h"}));
  std::string rules_without_array = "{\"routing\": {\"rules\": 5}}";
  EXPECT_FALSE(InjectRoutingRules(rules_without_array, "s", {}));
  std::string routing_without_object = "{\"routing\": 5}";
  EXPECT_FALSE(InjectRoutingRules(routing_without_object, "s", {}));

  // A text without a brace is returned as given, and the failure goes to the tunnel log as a
  // warning.
  const std::string out = RewriteConfigForTun("no braces at all", "");
  EXPECT_EQ(out, "no braces at all");
  EXPECT_EQ(log_lines_, std::vector<std::string>{
                            "WARNING: failed to inject Xray routing rules (stats will be 0)"});
}

// Every inserted text ends in a comma, so in an empty container that comma must be dropped before
// the closing brace or bracket.
TEST_F(TunRewriteTest, EmptyContainersStayValidJson) {
  // Every inserted text ends in a comma; before a closing brace or bracket it must go.
  const std::string out = RewriteConfigForTun("{}", "");
  EXPECT_EQ(out.find(",\n}"), std::string::npos);
  // Stats is the last block inserted, so in "{}" it ends the root object.
  EXPECT_EQ(out.substr(out.size() - 3), "{}}")
      << "the stats block closes the object without a comma";
  EXPECT_TRUE(IsBalancedJson(out));

  std::string empty_rules = "{\"routing\": {\"rules\": []}}";
  ASSERT_TRUE(InjectRoutingRules(empty_rules, "s.example", {}));
  EXPECT_NE(empty_rules.find("\"outboundTag\": \"proxy\"\n    }\n]}}"), std::string::npos)
      << empty_rules;
  std::string empty_routing = "{\"routing\": { }}";
  ASSERT_TRUE(InjectRoutingRules(empty_routing, "s.example", {}));
  EXPECT_NE(empty_routing.find("    }\n  ] }}"), std::string::npos) << empty_routing;

  const std::string inbounds = RewriteConfigForTun(
      "{\"stats\":1,\"policy\":1,\"api\":1,\"dns\":1,\"routing\":{\"rules\":[1]},\"inbounds\": [ "
      "]}",
      "");
  // The api inbound ends an empty inbounds array with no comma before the closing bracket.
  EXPECT_NE(inbounds.find("\"address\": \"127.0.0.1\" }\n    } ]}"), std::string::npos) << inbounds;
}

// An existing dokodemo-door inbound, or no inbounds array at all, means no api inbound on port
// 10086 is added.
TEST_F(TunRewriteTest, NoApiInboundWhenADokodemoInboundExists) {
  const std::string config =
      "{\"stats\":1,\"policy\":1,\"api\":1,\"dns\":1,\"routing\":{\"rules\":[1]},"
      "\"inbounds\": [{\"protocol\": \"dokodemo-door\", \"port\": 53}]}";
  EXPECT_EQ(RewriteConfigForTun(config, "").find("10086"), std::string::npos);
  const std::string without_inbounds =
      "{\"stats\":1,\"policy\":1,\"api\":1,\"dns\":1,\"routing\":{\"rules\":[1]}}";
  EXPECT_EQ(RewriteConfigForTun(without_inbounds, "").find("10086"), std::string::npos);
}

// 3 << 20 is 3,145,728, so the meta member sits after megabytes of text and must still be found.
TEST(ExtractPanelMeta, FindsTheMetaMemberAtTheEndOfALargeConfiguration) {
  // Megabytes of routing rules before it; its member names in other letter case.
  const std::string large = testing::LargeConfig(3 << 20);
  const std::size_t root_end = large.rfind('}');
  std::string config = large.substr(0, root_end) +
                       ", \"corvaneMeta\": {\"PanelHost\": \"p.example\", \"BYPASSSUBNETS\": "
                       "[\"10.0.0.0/8\"]}\n}\n";
  const PanelMeta meta = ExtractPanelMeta(config);
  EXPECT_EQ(meta.panelHost, "p.example");
  EXPECT_EQ(meta.bypassSubnets, (std::vector<std::string>{"10.0.0.0/8"}));
  // The comma and blank before the member and the newline after it go, leaving "}\n".
  EXPECT_EQ(config, large.substr(0, root_end) + "}\n");
}

// The rewrite's text with what it reported, from a copy or from a text handed over.
struct Rewrite {
  std::string text;
  std::vector<std::string> diagnostics;
  std::vector<std::string> log;
  bool operator==(const Rewrite&) const = default;
};

// Forwards its argument, so an lvalue goes to RewriteConfigForTun as is and an rvalue is moved in;
// both are captured under identical sinks.
template <typename Config>
Rewrite RewriteReporting(Config&& config) {
  Rewrite rewrite;
  testing::CapturedDiagnostics diagnostics;
  ScopedTunnelLogSink log([&](std::string_view line) { rewrite.log.emplace_back(line); });
  rewrite.text = RewriteConfigForTun(std::forward<Config>(config), "panel.example");
  rewrite.diagnostics = diagnostics.Lines();
  return rewrite;
}

// Covers realistic configurations, a 256 KiB one (256 << 10 = 262,144) and one without braces.
TEST(RewriteConfigForTun, ATextHandedOverGivesWhatACopyGives) {
  std::vector<std::string> configs = testing::RealisticConfigs();
  configs.push_back(testing::LargeConfig(256 << 10));
  configs.emplace_back("no braces at all");
  for (const std::string& config : configs) {
    const Rewrite copied = RewriteReporting(config);
    std::string handed_over = config;
    EXPECT_EQ(RewriteReporting(std::move(handed_over)), copied);
    // Every configuration with a brace gains blocks; the one without stays as it is.
    EXPECT_EQ(copied.text == config, config.find('{') == std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::config
