// corvanectl as a real process: its output is what support compares byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

struct RunResult {
  std::uint32_t exit_code = 999;
  std::string out;
  std::string err;
};

std::string ReadAll(platform::OutputPipe& pipe) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto read = pipe.Read(buffer, std::chrono::milliseconds(30000));
    if (read.status != platform::ReadResult::Status::kData) return text;
    text.append(buffer.data(), read.size);
  }
}

RunResult RunCtl(const std::vector<std::string>& args) {
  std::string line = platform::QuoteWindowsArgument(testing::FixtureProgram("corvanectl"));
  for (const std::string& arg : args) line += " " + platform::QuoteWindowsArgument(arg);
  auto launched =
      platform::DefaultPlatform().processes.Launch({line, platform::OutputCapture::kSeparate});
  RunResult result;
  if (!launched.process) return result;
  auto out = launched.process->TakeStdout();
  auto err = launched.process->TakeStderr();
  std::string err_text;
  // Standard error is small here; read it after standard output has ended.
  result.out = ReadAll(*out);
  result.err = ReadAll(*err);
  launched.process->WaitForExit(std::chrono::seconds(30));
  result.exit_code = launched.process->ExitCode().value_or(998);
  return result;
}

const std::string kConfig =
    "{\n  \"corvaneMeta\": {\"panelHost\": \"10.9.9.9\", \"bypassSubnets\": [\"10.0.0.0/8\", "
    "\"172.16.0.1\"]},\n"
    "  \"inbounds\": [{\"port\": 2080, \"protocol\": \"socks\", \"tag\": \"socks-in\"}],\n"
    "  \"outbounds\": [{\"protocol\": \"trojan\", \"settings\": {\"servers\": [{\"address\": "
    "\"t.example:443\"}]}}]\n}\n";

class CorvanectlTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& text) {
    std::ofstream(directory_.path() / "c.json", std::ios::binary) << text;
    return directory_.Utf8("c.json");
  }
  testing::TempDirectory directory_;
};

TEST_F(CorvanectlTest, DiscoverPrintsWhatTheSessionsFind) {
  const RunResult result = RunCtl({"discover", WriteConfig(kConfig)});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out,
            "panel_host=10.9.9.9\nbypass_subnets=10.0.0.0/8,172.16.0.1\nserver=t.example\n"
            "tun_socks_port=2080\nproxy_socks_port=2080\nbalanced=1\n");
}

TEST_F(CorvanectlTest, TunConfigPrintsTheRewrittenTextExactly) {
  std::string stored = kConfig;
  const config::PanelMeta meta = config::ExtractPanelMeta(stored);
  std::string expected;
  {
    ScopedTunnelLogSink quiet([](std::string_view) {});
    expected = config::RewriteConfigForTun(stored, meta.panelHost);
  }
  const RunResult result = RunCtl({"tun-config", WriteConfig(kConfig)});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out, expected);
  EXPECT_NE(result.err.find("Xray routing rules injected (api/stats + bypass)"), std::string::npos);
}

TEST_F(CorvanectlTest, ProxyConfigPrintsTheCopyThenTheApiAddress) {
  const std::string text =
      "{\"stats\": {}, \"policy\": {}, \"api\": {\"listen\": \"127.0.0.1:1\"}}";
  const RunResult result = RunCtl({"proxy-config", WriteConfig(text)});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out, text + "\napi=127.0.0.1:10085\n");
}

TEST_F(CorvanectlTest, AnUnreadableFileIsExitCodeTwo) {
  for (const char* command : {"discover", "tun-config", "proxy-config"}) {
    const RunResult result = RunCtl({command, directory_.Utf8("absent.json")});
    EXPECT_EQ(result.exit_code, 2u) << command;
    EXPECT_TRUE(result.out.empty()) << command;
    EXPECT_NE(result.err.find("cannot read"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace corvane
