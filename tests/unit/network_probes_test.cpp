/*
 * Tests the network helpers: the IPv4-literal shape check, reading the default gateway from
 * ipconfig text, picking a default gateway from a route table, and resolving host names. Two
 * std::regex patterns serve as reference definitions. Fixed cases pin the edge behaviour, and
 * seeded random texts built from fragments near the patterns' edges must get the same answer from
 * the helpers and from the regex. GetDefaultGateway runs against a scripted route table and the
 * recording command runner, showing that the table is read first and ipconfig is used only as a
 * fallback. ResolveToIPv4 runs against a counting socket implementation, showing that literals
 * skip the resolver.
 */
#include "corvane/engine/network_probes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "corvane/platform/platform.h"

namespace corvane {
namespace {

using platform::Ipv4Route;

// The expressions these helpers are defined by; std::regex is safe on these small inputs.
const std::regex& LiteralPattern() {
  static const std::regex pattern(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return pattern;
}
const std::regex& GatewayPattern() {
  static const std::regex pattern(
      R"(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  return pattern;
}
std::string ReferenceGateway(const std::string& text) {
  std::smatch match;
  // regex_search takes the first match anywhere in the text; if a gateway line fails, as with
  // "1234.1.1.1", the search moves on to a later "Default Gateway".
  return std::regex_search(text, match, GatewayPattern()) ? match[1].str() : std::string();
}

// Random texts built from the pieces that decide these patterns, so near-misses are common.
std::string RandomText(std::mt19937& random, const std::vector<std::string>& pieces,
                       int max_pieces) {
  // The count includes 0, so the empty text is among the inputs; pieces must not be empty, or
  // pick's upper bound wraps around.
  std::uniform_int_distribution<int> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  // Draws the count once, then appends that many randomly chosen pieces, repeats allowed.
  for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
  return text;
}

TEST(IsIPv4Literal, ChecksShapeNotRange) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.1", true},
      {"256.300.1.1", true},
      {"999.1.1.1", true},
      {"0.0.0.0", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"1234.1.1.1", false},
      {"1.2.3.4567", false},
      {"1..2.3", false},
      {"", false},
      {"a.b.c.d", false},
      {"1.2.3.4\n", false},
      {std::string("1.2.3.4\0", 8), false},
      {"\xef\xbc\x91.2.3.4", false},
  };
  // The failing text is streamed after the check so it appears in the failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsIPv4Literal(text), expected) << text;
}

TEST(IsIPv4Literal, AgreesWithTheRegularExpression) {
  // A fixed seed makes the 20000 texts the same on every run, so any disagreement can be
  // reproduced.
  std::mt19937 random(20261215);
  // Digit runs of one to four and single or double dots produce over-long groups, missing groups
  // and empty groups; blank, letter and newline sit at the anchors.
  const std::vector<std::string> pieces = {"1",  "12", "123", "1234", ".",
                                           "..", " ",  "a",   "\n",   "0"};
  for (int i = 0; i < 20000; ++i) {
    const std::string text = RandomText(random, pieces, 9);
    // ASSERT stops at the first disagreement; the quotes make leading or trailing blanks visible.
    ASSERT_EQ(IsIPv4Literal(text), std::regex_search(text, LiteralPattern())) << '"' << text << '"';
  }
}

TEST(ParseIpconfigDefaultGateway, ReadsTheFirstMatchingAdapter) {
  // In the "Next:" case, [\s]+ stops at the letter, so no digits follow and nothing matches.
  const std::pair<std::string, std::string> cases[] = {
      {"Ethernet adapter Ethernet:\r\n"
       "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n",
       "192.168.1.1"},
      // An adapter whose gateway line starts with an IPv6 address is passed over, even with
      // its IPv4 gateway on the continuation line; the next adapter's gateway is taken.
      {"Wireless LAN adapter Wi-Fi:\r\n"
       "   Default Gateway . . . . . . . . . : fe80::1%12\r\n"
       "                                       10.0.0.1\r\n"
       "Ethernet adapter Ethernet:\r\n"
       "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n",
       "192.168.1.1"},
      // An empty gateway line reaches a dotted quad at the start of the next line.
      {"   Default Gateway . . . . . . . . . : \r\n   172.16.0.1\r\n", "172.16.0.1"},
      {"   Default Gateway . . . . . . . . . : \r\n   Next: 172.16.0.1\r\n", ""},
      {"Windows IP Configuration\r\n   IPv4 Address: 10.1.1.5\r\n", ""},
      {"   Default gateway . . . . . . . . . : 192.168.1.1\r\n", ""},  // Wine's spelling
      {"   Standardgateway . . . . . . . . . : 192.168.1.1\r\n", ""},  // German Windows
      {"   Default Gateway . . . . . . . . . :192.168.1.1\r\n", ""},   // no blank after colon
      {"   Default Gateway . . . : 1234.1.1.1\r\n   Default Gateway . : 9.9.9.9", "9.9.9.9"},
      {"   Default Gateway . . . : 10.20.30.4567\r\n", "10.20.30.456"},
      {"Default Gateway", ""},
      {"", ""},
  };
  // Each expected value is checked against both the helper and the reference, so the table also
  // keeps the reference honest.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseIpconfigDefaultGateway(text), expected) << text;
    EXPECT_EQ(ReferenceGateway(text), expected) << "reference disagrees: " << text;
  }
}

TEST(ParseIpconfigDefaultGateway, AgreesWithTheRegularExpression) {
  std::mt19937 random(7);
  // The pieces include a truncated keyword, bare and spaced colons, tab, vertical tab (which \s
  // also matches), an IPv6 start, a NUL and a high byte, so both sides face near-misses and
  // non-text bytes.
  const std::vector<std::string> pieces = {"Default Gateway",
                                           "Default Gatewa",
                                           " . ",
                                           ":",
                                           ": ",
                                           " ",
                                           "\r\n",
                                           "\t",
                                           "1",
                                           "12",
                                           "123",
                                           "1234",
                                           ".",
                                           "fe80::1",
                                           "x",
                                           "\v",
                                           std::string(1, '\0'),
                                           "\xff"};
  for (int i = 0; i < 20000; ++i) {
    const std::string text = RandomText(random, pieces, 16);
    ASSERT_EQ(ParseIpconfigDefaultGateway(text), ReferenceGateway(text)) << '"' << text << '"';
  }
}

// Argument order follows Ipv4Route's fields: destination, prefix length, gateway, metric.
Ipv4Route Route(platform::Ipv4Address destination, std::uint8_t prefix,
                platform::Ipv4Address gateway, std::uint32_t metric) {
  return Ipv4Route{destination, prefix, gateway, metric};
}

TEST(PickDefaultGateway, TakesTheLowestMetricDefaultRouteWithAGateway) {
  const platform::Ipv4Address any{0, 0, 0, 0};
  struct Case {
    std::vector<Ipv4Route> routes;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{Route(any, 0, {192, 168, 1, 1}, 25)}, "192.168.1.1"},
      {{Route(any, 0, {192, 168, 1, 1}, 50), Route(any, 0, {10, 0, 0, 1}, 20)}, "10.0.0.1"},
      {{Route(any, 0, {10, 0, 0, 1}, 20), Route(any, 0, {10, 0, 0, 2}, 20)}, "10.0.0.1"},
      // On-link default routes (a VPN adapter's) have no gateway to keep a server on.
      {{Route(any, 0, any, 1), Route(any, 0, {172, 16, 0, 1}, 90)}, "172.16.0.1"},
      {{Route({10, 0, 0, 0}, 8, {10, 0, 0, 254}, 1), Route(any, 1, {10, 0, 0, 9}, 1)}, ""},
      {{Route({1, 0, 0, 0}, 0, {10, 0, 0, 9}, 1)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PickDefaultGateway(c.routes), c.expected);
}

class ScriptedRouteTable final : public platform::RouteTable {
 public:
  explicit ScriptedRouteTable(std::vector<Ipv4Route> routes) : routes_(std::move(routes)) {}
  // Returns a copy of the same routes on every call.
  std::vector<Ipv4Route> Ipv4Routes() override { return routes_; }

 private:
  std::vector<Ipv4Route> routes_;
};

TEST(GetDefaultGateway, PrefersTheRoutingTableOverIpconfig) {
  ScriptedRouteTable table({Route({0, 0, 0, 0}, 0, {192, 168, 7, 1}, 10)});
  platform::RecordingCommandRunner tools;
  EXPECT_EQ(GetDefaultGateway(table, tools), "192.168.7.1");
  // The recording runner logs every command it is handed, so an empty log proves ipconfig never
  // ran.
  EXPECT_TRUE(tools.Entries().empty()) << "ipconfig runs only when the table gives nothing";
}

TEST(GetDefaultGateway, FallsBackToIpconfigWhenTheTableHasNoGateway) {
  ScriptedRouteTable table({Route({0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1)});
  platform::RecordingCommandRunner tools;
  // Gives scripted output for the ipconfig command, which the gateway line is then parsed from.
  tools.ScriptOutput("ipconfig", "   Default Gateway . . . . . . . . . : 10.9.8.1\r\n");
  EXPECT_EQ(GetDefaultGateway(table, tools), "10.9.8.1");
  ASSERT_EQ(tools.Entries().size(), 1u);
  // captured marks a run made through CaptureOutput, the path that returns the command's output.
  EXPECT_TRUE(tools.Entries()[0].captured);
}

TEST(GetDefaultGateway, IsEmptyWhenNeitherSourceHasOne) {
  ScriptedRouteTable table({});
  platform::RecordingCommandRunner tools;  // ipconfig unscripted: it cannot be started
  EXPECT_EQ(GetDefaultGateway(table, tools), "");
}

TEST(GetDefaultGateway, MatchesTheHostsDefaultRoute) {
  // The test script passes the gateway the host's own tools report (empty when none).
  const char* expected = std::getenv("CORVANE_EXPECTED_GATEWAY");
  // GTEST_SKIP returns from the test; an empty value is still compared and expects no gateway.
  if (expected == nullptr) GTEST_SKIP() << "CORVANE_EXPECTED_GATEWAY is not set";
  EXPECT_EQ(GetDefaultGateway(), expected);
}

class CountingSockets final : public platform::Sockets {
 public:
  // Records each host and always answers with one fixed address, so a result equal to it shows the
  // resolver was used.
  std::string ResolveFirstIPv4(std::string_view host) override {
    asked.emplace_back(host);
    return "203.0.113.7";
  }
  bool IsLoopbackPortAvailable(std::uint16_t) override { return false; }
  std::uint16_t FindFreeLoopbackPort() override { return 0; }
  std::vector<std::string> asked;
};

TEST(ResolveToIPv4, PassesLiteralsThroughWithoutTheResolver) {
  CountingSockets sockets;
  EXPECT_EQ(ResolveToIPv4(sockets, "10.0.0.1"), "10.0.0.1");
  // The shape check alone decides, so an out-of-range literal is returned untouched.
  EXPECT_EQ(ResolveToIPv4(sockets, "999.1.1.1"), "999.1.1.1");
  EXPECT_TRUE(sockets.asked.empty());
  // A leading blank fails the shape check, so the text goes to the resolver unchanged, as the
  // recorded hosts confirm.
  EXPECT_EQ(ResolveToIPv4(sockets, " 10.0.0.1"), "203.0.113.7");
  EXPECT_EQ(ResolveToIPv4(sockets, "vpn.example.org"), "203.0.113.7");
  EXPECT_EQ(sockets.asked, (std::vector<std::string>{" 10.0.0.1", "vpn.example.org"}));
}

TEST(ResolveToIPv4, ResolvesThroughTheSystemResolver) {
  // Uses the system resolver, and expects the host to map localhost to 127.0.0.1.
  EXPECT_EQ(ResolveToIPv4("localhost"), "127.0.0.1");
}

TEST(ResolveToIPv4, GivesNothingForHostsThatCannotBeNames) {
  // A 15-byte name with an embedded NUL, an empty name and invalid bytes each give an empty
  // result.
  const std::string hosts[] = {std::string("localhost\0.evil", 15), "", "\xff\xfe\xfd"};
  for (const std::string& host : hosts) EXPECT_EQ(ResolveToIPv4(host), "") << host;
}

}  // namespace
}  // namespace corvane
