// Random mutations of real configurations through every configuration function: nothing may
// crash, hang or read out of bounds (this runs under AddressSanitizer too).
#include <gtest/gtest.h>

#include <random>

#include "captured_diagnostics.h"
#include "config_corpus.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/proxy_config.h"
#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/tunnel_log.h"

namespace corvane::config {
namespace {

// Applies one to six random edits: delete, insert a piece, duplicate a range, flip a byte or
// truncate. The pieces are JSON punctuation, keys these functions look for, an overlong number, a
// NUL and stray bytes.
std::string Mutate(std::string text, std::mt19937& random) {
  static const std::vector<std::string> pieces = {"{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  "\"",
                                                  ",",
                                                  ":",
                                                  "\\",
                                                  "\"port\": ",
                                                  "\"address\": \"",
                                                  "\"corvaneMeta\": {",
                                                  "\"outbounds\": [",
                                                  "\"inbounds\": [",
                                                  "\"routing\": {",
                                                  "\"rules\": [",
                                                  "\"tag\": \"socks\"",
                                                  "\"protocol\": \"socks\"",
                                                  "99999999999999999999",
                                                  std::string(1, '\0'),
                                                  "\xff\xfe",
                                                  "\n",
                                                  "[::1]"};
  std::uniform_int_distribution<int> kind(0, 4);
  for (int round = std::uniform_int_distribution<int>(1, 6)(random); round > 0; --round) {
    const std::size_t size = text.size();
    // Positions run up to size inclusive, which erase, insert, substr and resize all accept;
    // counts past the end are clamped by std::string.
    std::uniform_int_distribution<std::size_t> at(0, size);
    switch (kind(random)) {
      case 0: {  // delete a range
        const std::size_t from = at(random);
        text.erase(from, std::uniform_int_distribution<std::size_t>(0, 40)(random));
        break;
      }
      case 1:  // insert a piece
        text.insert(
            at(random),
            pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)]);
        break;
      case 2: {  // duplicate a range
        const std::size_t from = at(random);
        const std::string copy =
            text.substr(from, std::uniform_int_distribution<std::size_t>(0, 80)(random));
        text.insert(at(random), copy);
        break;
      }
      case 3:  // flip a byte
        // The size guard avoids modulo by zero, and the modulo maps the position size back inside
        // the string.
        if (size > 0) text[at(random) % size] = static_cast<char>(random());
        break;
      default:  // truncate
        text.resize(at(random));
        break;
    }
  }
  return text;
}

class NoPorts final : public platform::Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view) override { return {}; }
  bool IsLoopbackPortAvailable(std::uint16_t port) override { return port % 3 != 0; }
  std::uint16_t FindFreeLoopbackPort() override { return 40000; }
};

TEST(ConfigFuzz, MutatedConfigurationsNeverBreakAnything) {
  testing::CapturedDiagnostics quiet_diagnostics;
  ScopedTunnelLogSink quiet_log([](std::string_view) {});
  // A fixed seed makes any failing mutation reproducible from run to run.
  std::mt19937 random(99);
  for (const std::string& original : testing::RealisticConfigs()) {
    for (int i = 0; i < 400; ++i) {
      std::string config = Mutate(original, random);
      const std::size_t before = config.size();
      const PanelMeta meta = ExtractPanelMeta(config);
      // ExtractPanelMeta may cut text out of config but must never lengthen it.
      ASSERT_LE(config.size(), before);
      const std::string rewritten = RewriteConfigForTun(config, meta.panelHost);
      ASSERT_GE(rewritten.size(), config.size()) << "the rewrite only adds";
      // Results are ignored here: only crashes, hangs and out-of-bounds reads matter.
      ExtractServerAddress(config);
      DetectTunSocksPort(config);
      DetectProxySocksPort(config);
      IsBalancedJson(config);
      // A copy is used because InjectRoutingRules edits its argument in place, and an empty host
      // is among the hosts given.
      std::string routing = config;
      InjectRoutingRules(routing, "s", {"h", ""});
    }
  }
}

TEST(ConfigFuzz, DegenerateTextsAreHandled) {
  testing::CapturedDiagnostics quiet_diagnostics;
  ScopedTunnelLogSink quiet_log([](std::string_view) {});
  // These include 16 MiB of one brace or quote (16 << 20 = 16,777,216 bytes), which probes deep
  // nesting and endless strings, 1 MiB of NULs, and an address string that never ends.
  const std::string texts[] = {"",
                               "   ",
                               "{",
                               "}}}}",
                               "\"",
                               "{\"corvaneMeta\"",
                               std::string(16 << 20, '{'),
                               std::string(16 << 20, '"'),
                               std::string(1 << 20, '\0'),
                               "{\"outbounds\": [{\"address\": \"" + std::string(1 << 20, 'x')};
  for (const std::string& text : texts) {
    std::string config = text;
    const PanelMeta meta = ExtractPanelMeta(config);
    EXPECT_NO_THROW(RewriteConfigForTun(config, meta.panelHost));
    EXPECT_EQ(ExtractServerAddress(config), "");
    // With no readable inbound, both detectors fall back to the default SOCKS port.
    EXPECT_EQ(DetectProxySocksPort(config), kDefaultSocksPort);
    EXPECT_EQ(DetectTunSocksPort(config), kDefaultSocksPort);
  }
}

TEST(ConfigFuzz, SixteenMebibyteConfigurationIsHandledWhole) {
  testing::CapturedDiagnostics diagnostics;
  ScopedTunnelLogSink quiet_log([](std::string_view) {});
  std::string config = testing::LargeConfig(16 << 20);
  // The generated configuration may fall up to 300 bytes short of 16 MiB.
  ASSERT_GE(config.size(), std::size_t{16 << 20} - 300);
  EXPECT_EQ(ExtractServerAddress(config), "203.0.113.50");
  EXPECT_EQ(DetectTunSocksPort(config), 10808);
  EXPECT_EQ(DetectProxySocksPort(config), 10808);
  // An empty panel host is passed; the rewrite must stay balanced and carry the server address
  // into an ip rule.
  const std::string out = RewriteConfigForTun(config, "");
  EXPECT_TRUE(IsBalancedJson(out));
  EXPECT_NE(out.find("\"ip\": [\"203.0.113.50\"]"), std::string::npos);
}

}  // namespace
}  // namespace corvane::config
