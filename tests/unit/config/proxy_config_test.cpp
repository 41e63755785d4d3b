/*
 * Tests rewriting a proxy configuration file in place, using a temporary config.json and a
 * scripted set of loopback ports, and compares the exact bytes written. The rewrite adds missing
 * "policy" and "stats" members and an "api" object on a free loopback port, moves local listeners
 * off taken ports, and leaves the file untouched when nothing is missing. Further tests cover raw
 * and line-end-normalizing file reads, reading the API address and SOCKS port from text, and
 * probing real loopback ports.
 */
#include "corvane/engine/config/proxy_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "corvane/engine/config/config_file.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::config {
namespace {

// Loopback ports as a test declares them: some taken, free ones handed out in order.
class ScriptedPorts final : public platform::Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view) override { return {}; }
  bool IsLoopbackPortAvailable(std::uint16_t port) override { return !taken.count(port); }
  // Hands out next_free front to back, each port once, and 0 once the list is used up, which the
  // tests below treat as no free port.
  std::uint16_t FindFreeLoopbackPort() override {
    if (next_free.empty()) return 0;
    const std::uint16_t port = next_free.front();
    next_free.erase(next_free.begin());
    return port;
  }
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> next_free;
};

class ProxyConfigTest : public ::testing::Test {
 protected:
  // Binary mode and truncation put the bytes on disk unchanged, CR LF and NUL included, with no
  // tail left from a longer earlier text.
  std::string Write(const std::string& text) {
    const std::string path = directory_.Utf8("config.json");
    std::ofstream(directory_.path() / "config.json", std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  std::string Read() { return testing::ReadWholeFile(directory_.path() / "config.json"); }
  std::filesystem::file_time_type Stamp() {
    return std::filesystem::last_write_time(directory_.path() / "config.json");
  }

  testing::TempDirectory directory_;
  ScriptedPorts ports_;
  std::string api_address_ = std::string(kDefaultApiAddress);
};

// The exact policy member expected after a rewrite, with two-space indentation and a trailing
// comma; its length is pinned at 182 bytes below.
const std::string kPolicy =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";

std::string ApiBlock(int port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" +
         std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

TEST_F(ProxyConfigTest, ACompleteConfigurationIsNotWritten) {
  const std::string text =
      "{\"stats\": {}, \"policy\": {}, \"api\": {\"tag\": \"api\"}, \"inbounds\": [{\"port\": "
      "1080}]}";
  const std::string path = Write(text);
  // With the stamp moved an hour back, any write, even of identical bytes, would show as a changed
  // time.
  std::filesystem::last_write_time(
      directory_.path() / "config.json",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = Stamp();
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read(), text);
  EXPECT_EQ(Stamp(), before);
  // The api object has neither listen nor port, so no address is read from it and the default
  // stays.
  EXPECT_EQ(api_address_, kDefaultApiAddress);
}

TEST_F(ProxyConfigTest, StatsAndPolicyGoAfterTheFirstBracePolicyFirst) {
  const std::string path = Write("{\"api\": {}, \"log\": {}}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  // Policy and then stats go straight after the first brace, before the existing members; an api
  // object already exists, so no api block is added.
  EXPECT_EQ(Read(), "{" + kPolicy + "\n  \"stats\": {}," + "\"api\": {}, \"log\": {}}");
  EXPECT_EQ(kPolicy.size(), 182u);
}

TEST_F(ProxyConfigTest, ApiBlockFollowsTheLogObject) {
  const std::string path =
      Write("{\"stats\":{},\"policy\":{},\"log\": {\"a\": \"}{\\\"\"} \n ,\"x\": 1}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  // The log value's string holds braces and an escaped quote, so its end is found by the
  // string-aware scan; the api block goes after the comma that follows it and brings its own
  // comma, and 10085 is used while it is free.
  EXPECT_EQ(Read(), "{\"stats\":{},\"policy\":{},\"log\": {\"a\": \"}{\\\"\"} \n ," +
                        ApiBlock(10085) + ",\"x\": 1}");
  EXPECT_EQ(api_address_, "127.0.0.1:10085");
}

TEST_F(ProxyConfigTest, ApiBlockAfterTheFirstBraceWithoutALogObject) {
  // 10085 is taken, so the api port comes from the scripted free list, and the block goes after
  // the first brace.
  ports_.taken = {10085};
  ports_.next_free = {23456};
  const std::string path = Write("{\"stats\":{},\"policy\":{},\"outbounds\": []}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read(), "{" + ApiBlock(23456) + ",\"stats\":{},\"policy\":{},\"outbounds\": []}");
  EXPECT_EQ(api_address_, "127.0.0.1:23456");
  EXPECT_TRUE(IsBalancedJson(Read()));
}

TEST_F(ProxyConfigTest, OnlyLocalListenersMove) {
  // Port 443 is taken here, and it is both the server's port and an inbound's.
  ports_.taken = {443, 8080, 10085};
  // The inbound's 443 takes 40001 and the loopback listen takes 40002; 70000 and 0 lie outside the
  // port range, the outbound's 443 is a remote port, and "port" 8080 outside the inbounds is no
  // listener, so all of them stay.
  ports_.next_free = {40001, 40002, 40003};
  const std::string path = Write(
      "{\"stats\":{},\"policy\":{},\"api\":{},"
      "\"inbounds\": [{\"port\": 443, \"protocol\": \"socks\"}, {\"port\": 70000}, {\"port\": 0}],"
      "\"outbounds\": [{\"settings\": {\"vnext\": [{\"address\": \"s.example\", \"port\": 443}]}}],"
      "\"x\": {\"listen\": \"127.0.0.1:8080\", \"port\": 8080}}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(
      Read(),
      "{\"stats\":{},\"policy\":{},\"api\":{},"
      "\"inbounds\": [{\"port\": 40001, \"protocol\": \"socks\"}, {\"port\": 70000}, {\"port\": "
      "0}],"
      "\"outbounds\": [{\"settings\": {\"vnext\": [{\"address\": \"s.example\", \"port\": 443}]}}],"
      "\"x\": {\"listen\": \"127.0.0.1:40002\", \"port\": 8080}}");
}

TEST_F(ProxyConfigTest, ATakenPortStaysWhenNoFreeOneIsHandedOut) {
  // No free port is scripted, so FindFreeLoopbackPort answers 0 and the taken port stays as
  // written.
  ports_.taken = {1080};
  const std::string text =
      "{\"stats\":{},\"policy\":{},\"api\":{},\"inbounds\":[{\"port\": 1080}]}";
  const std::string path = Write(text);
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read(), text);
}

TEST_F(ProxyConfigTest, DigitsBeyondThirtyTwoBitsAreLeftAlone) {
  // 4294967297 is 2^32 + 1, whose low 32 bits give 1, a taken port; a wrapping read would have
  // moved it to 5, so these long digit runs must be passed over whole.
  ports_.taken = {1};
  ports_.next_free = {5};
  const std::string text =
      "{\"stats\":{},\"policy\":{},\"api\":{},\"inbounds\":[{\"port\": 99999999999999999999}],"
      "\"l\":\"127.0.0.1:4294967297\"}";
  const std::string path = Write(text);
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read(), text);
}

TEST_F(ProxyConfigTest, CrLfReadsAsLfAndIsWrittenBackAsLf) {
  const std::string path = Write("{\r\n\"api\": {}\r\n}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  // The CR LF after the first brace reads as LF, so the line break that follows the inserted
  // members is written back as LF.
  EXPECT_EQ(Read(), "{" + kPolicy + "\n  \"stats\": {},\n\"api\": {}\n}");
}

TEST_F(ProxyConfigTest, ReadFileBytesKeepsEveryByte) {
  // Megabytes, as a long routing list makes them (the reader asks for large pages there), with
  // line ends of both kinds, a lone CR and a NUL; ReadConfigFile turns only CR LF into LF.
  std::string bytes("{\r\n\"a\": \"\0\"\r}\r\n", 15);
  std::string lines("{\n\"a\": \"\0\"\r}\n", 13);
  // Grows past 5 MiB; every third line ends in LF alone, so the expected text gets "\n" for every
  // line.
  for (int i = 0; bytes.size() < (5u << 20); ++i) {
    const std::string line = "\"domain:site" + std::to_string(i) + ".example\",";
    bytes += line + (i % 3 == 0 ? "\n" : "\r\n");
    lines += line + "\n";
  }
  Write(bytes);
  EXPECT_EQ(ReadFileBytes(directory_.Utf8("config.json")), bytes);
  EXPECT_EQ(ReadConfigFile(directory_.Utf8("config.json")), lines);
  EXPECT_EQ(ReadFileBytes(directory_.Utf8("absent.json")), std::nullopt);
  EXPECT_EQ(ReadFileBytes(directory_.Utf8()), std::nullopt) << "a folder is not a file";
  Write("\r");
  EXPECT_EQ(ReadConfigFile(directory_.Utf8("config.json")), "\r");
  // An empty file reads as an empty string, unlike an absent one, which gives no value.
  Write("");
  EXPECT_EQ(ReadFileBytes(directory_.Utf8("config.json")), "");
}

TEST_F(ProxyConfigTest, EmptyObjectStaysValid) {
  const std::string path = Write("{}");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read().find(",}"), std::string::npos);
  EXPECT_TRUE(IsBalancedJson(Read()));
  // The last member added ends with an empty object just before the root's closing brace, with no
  // comma between them.
  EXPECT_EQ(Read().substr(Read().size() - 3), "{}}");
}

TEST_F(ProxyConfigTest, MissingFileAndTextWithoutBraces) {
  // A missing file fails; text with no braces succeeds without change and leaves the address at
  // its default.
  EXPECT_FALSE(RewriteProxyConfig(directory_.Utf8("absent.json"), ports_, api_address_));
  const std::string path = Write("no braces");
  EXPECT_TRUE(RewriteProxyConfig(path, ports_, api_address_));
  EXPECT_EQ(Read(), "no braces");
  EXPECT_EQ(api_address_, kDefaultApiAddress);
}

TEST_F(ProxyConfigTest, DetectApiAddressReadsTheApiObject) {
  // The key "api" matches in any letter case, but only whole; listen wins over address and port,
  // an address without a colon gets ":port" added, one with a colon stays, and a port alone goes
  // on 127.0.0.1. The body ends at its first closing brace, so a listen after a nested object is
  // not seen, and "listen" must be lower case.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{\"api\": {\"listen\": \"127.0.0.1:10555\", \"port\": 1}}", "127.0.0.1:10555"},
      {"{\"API\": {\"address\": \"10.0.0.2\", \"port\": 9000}}", "10.0.0.2:9000"},
      {"{\"Api\": {\"address\": \"10.0.0.2:77\", \"port\": 9000}}", "10.0.0.2:77"},
      {"{\"api\": {\"address\": \"h\"}}", "h"},
      {"{\"api\": {\"port\": 9001}}", "127.0.0.1:9001"},
      {"{\"api\": {\"tag\": \"api\"}}", std::nullopt},
      {"{\"api\": {\"services\": {\"a\": 1}, \"listen\": \"x:1\"}}", std::nullopt},
      {"{\"api\": {\"LISTEN\": \"x:1\"}}", std::nullopt},
      {"{\"apis\": {\"listen\": \"x:1\"}}", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(DetectApiAddress(Write(text)), expected) << text;
  EXPECT_EQ(DetectApiAddress(directory_.Utf8("absent.json")), std::nullopt);
}

TEST(DetectProxySocksPort, ReadsThePortOfTheInboundItself) {
  // With no SOCKS inbound the answer is 10807; only a port that is a member of the inbound object
  // counts, never one under settings or in the outbounds, and a port above 65535 gives 0.
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"{}", 10807},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks", "tag": "in_proxy"}],
          "outbounds": [{"protocol": "vless", "port": 443}]})",
       10808},
      {R"({"inbounds": [{"tag": "in_proxy", "settings": {"port": 5}}, {"port": 2080, "protocol": "socks"}]})",
       2080},
      {R"({"inbounds": [{"port": 8080, "protocol": "http"}, {"port": 1090, "protocol": "socks"}],
          "outbounds": [{"port": 443}]})",
       1090},
      {R"({"inbounds": [{"listen": "127.0.0.1", "settings": {"port": 1}}, {"port": 3128, "protocol": "http"}]})",
       3128},
      {R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"port": 1080}]}}]})",
       10807},
      {R"({"inbounds": [{"protocol": "socks", "port": 65536}]})", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(DetectProxySocksPort(text), port) << text;
}

TEST(LoopbackPortProbes, AHandedOutPortIsAvailable) {
  // Uses the real platform sockets, so this probes the machine's own loopback; the handed-out port
  // must be nonzero and free, and port 0 is reported unavailable.
  platform::Sockets& sockets = platform::DefaultPlatform().sockets;
  const std::uint16_t free_port = FindFreePort(sockets);
  ASSERT_NE(free_port, 0);
  EXPECT_TRUE(IsPortAvailable(sockets, free_port));
  EXPECT_FALSE(IsPortAvailable(sockets, 0));
}

}  // namespace
}  // namespace corvane::config
