/*
 * Tests how a server address and a local SOCKS port are pulled from proxy configuration text,
 * checking both each answer and the diagnostic lines the lookup writes. Address cases cover port
 * stripping, IPv6 brackets, local addresses, objects outside the outbounds and a gap beyond one
 * pattern's bound. Port cases cover each way the SOCKS inbound is found, the default, and
 * oversized digits; the last test places an object's key on both sides of each widening search
 * stretch.
 */
#include "corvane/engine/config/server_discovery.h"

#include <gtest/gtest.h>

#include "captured_diagnostics.h"
#include "corvane/engine/config/config_patterns.h"
#include "corvane/engine/config/socks_port_rules.h"

namespace corvane::config {
namespace {

struct AddressCase {
  const char* name;
  std::string config;
  std::string expected;
};

TEST(ExtractServerAddress, FindsTheOutboundsServer) {
  // A port is cut off an IPv4 address or host name and a bracketed IPv6 address loses its
  // brackets, while an IPv6 address without brackets is kept whole; a "[" without its pair gets no
  // bracket handling, so the text is cut at its colon.
  const AddressCase cases[] = {
      {"vless with an IPv4 address",
       R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}]})",
       "203.0.113.5"},
      {"address with a port",
       R"({"outbounds": [{"settings": {"servers": [{"address": "198.51.100.7:8443"}]}}]})",
       "198.51.100.7"},
      {"bracketed IPv6 with a port", R"({"outbounds": [{"address": "[2001:db8::1]:443"}]})",
       "2001:db8::1"},
      {"unbracketed IPv6 keeps its colons", R"({"outbounds": [{"address": "2001:db8::2"}]})",
       "2001:db8::2"},
      {"a bracket without its pair falls to the colon rule",
       R"({"outbounds": [{"address": "[abc:1"}]})", "[abc"},
      {"a local first address abandons pattern 1 for pattern 2",
       R"({"outbounds": [{"protocol": "freedom", "settings": {"address": "127.0.0.1"}}, )"
       R"({"protocol": "trojan", "settings": {"servers": [{"address": "t.example"}]}}]})",
       "t.example"},
      {"wireguard endpoint",
       R"({"outbounds": [{"protocol": "wireguard", "settings": {"peers": [{"endpoint": "wg.example:51820"}]}}]})",
       "wg.example"},
      {"none of the keys", R"({"inbounds": []})", ""},
      {"localhost everywhere",
       R"({"outbounds": [{"protocol": "vmess", "vnext": [{"address": "localhost"}]}]})", ""},
      {"no outbounds array: the whole text counts", R"({"servers": [{"address": "s.example"}]})",
       "s.example"},
  };
  for (const AddressCase& c : cases) {
    // Fresh captured diagnostics per case, so the lines checked come from that call alone: one
    // line naming the address on success and none when nothing is found.
    testing::CapturedDiagnostics diagnostics;
    EXPECT_EQ(ExtractServerAddress(c.config), c.expected) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(diagnostics.Lines(),
                std::vector<std::string>{"VPN Service: Extracted server address: " + c.expected})
          << c.name;
    } else {
      EXPECT_TRUE(diagnostics.Lines().empty()) << c.name;
    }
  }
}

TEST(ExtractServerAddress, MoreThan2000CharactersDefeatPatternOneOnly) {
  // 2100 spaces put the address past the 2000-byte gap of the first pattern, but the vless
  // protocol pattern still reaches it within its 1000-byte gap.
  const std::string filler(2100, ' ');
  const std::string config =
      "{\"outbounds\": [" + filler +
      R"({"protocol": "vless", "settings": {"vnext": [{"address": "far.example"}]}}]})";
  EXPECT_EQ(ExtractServerAddress(config), "far.example");
}

TEST(ExtractServerAddress, IgnoresDnsServerObjectsOutsideTheOutbounds) {
  // DNS over HTTPS servers written as objects carry an "address" too; it is not the server.
  const std::string config = R"({
  "dns": {"servers": [{"address": "https://1.1.1.1/dns-query"}]},
  "outbounds": [
    {"protocol": "wireguard", "settings": {"peers": [{"endpoint": "162.159.192.1:2408"}]}},
    {"protocol": "freedom", "tag": "direct"}
  ]
})";
  // The first outbound's endpoint comes back with its port cut off, and the DNS object's address
  // is never taken, even when it comes before the outbounds.
  EXPECT_EQ(ExtractServerAddress(config), "162.159.192.1");
  const std::string first_in_dns = R"({"dns": {"servers": [{"address": "8.8.4.4"}]},
    "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "v.example"}]}}]})";
  EXPECT_EQ(ExtractServerAddress(first_in_dns), "v.example");
}

struct PortCase {
  const char* name;
  std::string config;
  std::uint16_t port;
  std::string message;
};

TEST(DetectTunSocksPort, ReadsThePortOfTheSocksInboundItself) {
  // Each case logs how the port was found and then a summary line. A tagged inbound's port counts
  // even when written before the tag, and the later object's 3128 does not; 65537 keeps its low 16
  // bits, 65537 - 65536 = 1.
  const PortCase cases[] = {
      {"tag before port",
       R"({"inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}]})", 10808,
       "VPN Service: Found tagged SOCKS inbound on port 10808"},
      {"port before tag, then a later object's port",
       R"({"inbounds": [{"port": 2080, "tag": "socks"}, {"tag": "http", "port": 3128}]})", 2080,
       "VPN Service: Found tagged SOCKS inbound on port 2080"},
      {"protocol decides for another tag",
       R"({"inbounds": [{"port": 1089, "tag": "mine", "protocol": "socks"}]})", 1089,
       "VPN Service: Found SOCKS protocol on port 1089"},
      {"a nested port does not count", R"({"inbounds": [{"tag": "socks", "settings": {"port": 1}}],
         "x": {"port": 9, "protocol": "socks"}})",
       9, "VPN Service: Found SOCKS protocol on port 9"},
      {"reverse search", R"({"port": 7070, "inbound": {"protocol": "socks"}})", 7070,
       "VPN Service: Found SOCKS port (reverse search) 7070"},
      {"no socks inbound", R"({"inbounds": [{"port": 8080, "protocol": "http"}]})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port 10807"},
      {"digits beyond 16 bits keep their low bits",
       R"({"inbounds": [{"tag": "socks", "port": 65537}]})", 1,
       "VPN Service: Found tagged SOCKS inbound on port 1"},
  };
  for (const PortCase& c : cases) {
    testing::CapturedDiagnostics diagnostics;
    EXPECT_EQ(DetectTunSocksPort(c.config), c.port) << c.name;
    EXPECT_EQ(diagnostics.Lines(),
              (std::vector<std::string>{
                  c.message, "VPN Service: Xray SOCKS port detected as " + std::to_string(c.port)}))
        << c.name;
  }
}

TEST(PortOfObjectWithKey, FindsKeysFarAheadOfAnObjectThatHasNone) {
  // A SOCKS outbound without a port of its own comes first, so the pass runs on through many
  // objects (each with a port, none with the key) to the inbound whose port counts. Keys are
  // looked for in growing stretches ahead of the pass; the inbound's key is placed on both sides
  // of where the first stretches end, and a key taken too early would land in a filler object
  // and answer 3.
  const std::string head =
      R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"port": 1}]}}], "x": [)";
  // One byte into the first "protocol" key; the stretch ends below lie 1, 3, 7 and 255 stretches
  // of 512 bytes from here, each with a small extra offset, plus one just past the head.
  const std::size_t after_first_key = head.find("\"protocol\"") + 1;
  constexpr std::size_t kStretch = 512;  // the first stretch
  for (const std::size_t stretch_end :
       {after_first_key + kStretch, after_first_key + 3 * kStretch + 1,
        after_first_key + 7 * kStretch + 2, after_first_key + 255 * kStretch + 7,
        head.size() + 1}) {
    // Every key offset within four bytes of a stretch end is tried, except those that would fall
    // inside the head.
    for (std::size_t key = stretch_end - 4; key <= stretch_end + 4; ++key) {
      if (key <= head.size()) continue;
      std::string text = head;
      while (text.size() + 14 < key) text += R"({"port": 3}, )";
      text.append(key - 1 - text.size(), ' ');
      // The brace sits at key - 1, so "protocol" starts at key; the later object with port 8
      // checks that the first match wins.
      text += R"({"protocol": "socks", "port": 7}, {"protocol": "socks", "port": 8}]})";
      ASSERT_EQ(text.find("\"protocol\": \"socks\", \"port\": 7"), key);
      // The answer must be 7: the earlier SOCKS outbound's only port is nested under servers, and
      // the filler ports belong to objects without the key.
      const std::optional<TextMatch> port = PortOfObjectWithKey(text, patterns::SocksProtocol());
      ASSERT_TRUE(port) << "key at " << key;
      EXPECT_EQ(port->Capture(text), "7") << "key at " << key;
    }
  }
}

}  // namespace
}  // namespace corvane::config
