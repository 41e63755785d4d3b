// corvanectl as a real process: its output is what support compares byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "ipc_test_endpoint.h"
#include "test_environment.h"

namespace corvane {
namespace {

struct RunResult {
  std::uint32_t exit_code = 999;
  std::string out;
  std::string err;
};

// What the pipe delivers until it ends, or until `until` has arrived when one is given.
std::string ReadAll(platform::OutputPipe& pipe, std::string_view until = {}) {
  std::string text;
  std::array<char, 4096> buffer{};
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto read = pipe.Read(buffer, std::chrono::milliseconds(30000));
    if (read.status != platform::ReadResult::Status::kData) break;
    text.append(buffer.data(), read.size);
  }
  return text;
}

std::string CtlLine(const std::vector<std::string>& args) {
  std::string line = platform::QuoteWindowsArgument(testing::FixtureProgram("corvanectl"));
  for (const std::string& arg : args) line += " " + platform::QuoteWindowsArgument(arg);
  return line;
}

RunResult RunProgram(const std::string& line) {
  auto launched =
      platform::DefaultPlatform().processes.Launch({line, platform::OutputCapture::kSeparate});
  RunResult result;
  if (!launched.process) return result;
  auto out = launched.process->TakeStdout();
  auto err = launched.process->TakeStderr();
  // Standard error is small here; read it after standard output has ended.
  result.out = ReadAll(*out);
  result.err = ReadAll(*err);
  launched.process->WaitForExit(std::chrono::seconds(30));
  result.exit_code = launched.process->ExitCode().value_or(998);
  return result;
}

RunResult RunCtl(const std::vector<std::string>& args) { return RunProgram(CtlLine(args)); }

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

const std::string kDiscovered =
    "panel_host=10.9.9.9\nbypass_subnets=10.0.0.0/8,172.16.0.1\nserver=t.example\n"
    "tun_socks_port=2080\nproxy_socks_port=2080\nbalanced=1\n";

TEST_F(CorvanectlTest, DiscoverPrintsWhatTheSessionsFind) {
  const RunResult result = RunCtl({"discover", WriteConfig(kConfig)});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out, kDiscovered);
}

TEST_F(CorvanectlTest, ReadsAFileInAFolderNamedOutsideTheAnsiCodePage) {
  // Cyrillic and CJK letters: through the narrow arguments Windows would hand them over as
  // question marks, naming a file that does not exist.
  const std::string folder =
      "\xd0\xba\xd0\xbe\xd0\xbd\xd1\x84\xd0\xb8\xd0\xb3 \xe8\xa8\xad\xe5\xae\x9a";
  const std::filesystem::path file = PathFromUtf8(directory_.Utf8(folder)) / "c.json";
  std::filesystem::create_directory(file.parent_path());
  std::ofstream(file, std::ios::binary) << kConfig;
  const RunResult result = RunCtl({"discover", Utf8FromPath(file)});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out, kDiscovered);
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

// What the system holds is another test's business (the backends' own); here: one line in the
// form support reads, and nothing else.
TEST_F(CorvanectlTest, ProxySettingPrintsTheSettingAsOneLine) {
  const RunResult result = RunCtl({"proxy-setting"});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  ASSERT_TRUE(result.out.starts_with("system proxy: flags=")) << result.out;
  EXPECT_NE(result.out.find(" server=\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" bypass=\""), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;

  EXPECT_EQ(RunCtl({"proxy-setting", "extra"}).exit_code, 2u);
}

TEST_F(CorvanectlTest, AnUnreadableFileIsExitCodeTwo) {
  for (const char* command : {"discover", "tun-config", "proxy-config"}) {
    const RunResult result = RunCtl({command, directory_.Utf8("absent.json")});
    EXPECT_EQ(result.exit_code, 2u) << command;
    EXPECT_TRUE(result.out.empty()) << command;
    EXPECT_NE(result.err.find("cannot read"), std::string::npos) << command;
  }
}

#if !defined(_WIN32)
// Only a build without the Windows tools records them, so only there is there a journal.

std::string WithEnvironment(const std::string& assignments, const std::string& line) {
  return "/bin/sh -c " + platform::QuoteWindowsArgument(assignments + " exec " + line);
}

// Ends a child the test leaves running when an assertion stops it early.
struct EndsWithTheTest {
  platform::Process& process;
  ~EndsWithTheTest() {
    if (process.IsRunning()) process.Terminate(1);
  }
};

TEST_F(CorvanectlTest, TheServiceJournalsTheToolLinesItRecords) {
  const std::string journal = directory_.Utf8("recorded-commands.log");
  const std::string environment =
      "CORVANE_IPC_ENDPOINT=" + platform::QuoteWindowsArgument(testing::UniqueIpcEndpoint()) +
      " CORVANE_RECORDED_COMMANDS=" + platform::QuoteWindowsArgument(journal);
  const std::string service_line =
      platform::QuoteWindowsArgument(testing::FixtureProgram("CorvaneTunnel")) + " --console";
  auto service = platform::DefaultPlatform().processes.Launch(
      {WithEnvironment(environment, service_line), platform::OutputCapture::kStdoutOnly, true});
  ASSERT_NE(service.process, nullptr);
  const EndsWithTheTest ends{*service.process};
  const auto input = service.process->TakeStdin();
  const auto output = service.process->TakeStdout();
  ASSERT_NE(ReadAll(*output, "Press Enter to stop...").find("Press Enter to stop..."),
            std::string::npos);

  // A stop request stops the engine, then forces its clean-up: each tears down the session
  // that is not there, with the lines Windows would run. The reply comes after both.
  const RunResult stop = RunProgram(WithEnvironment(environment, CtlLine({"ipc", "stop"})));
  EXPECT_EQ(stop.exit_code, 0u) << stop.err;
  EXPECT_EQ(stop.out, "OK\n");
  const std::string teardown =
      "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active\n"
      "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"\n"
      "route DELETE 8.8.8.8\n"
      "route DELETE 1.1.1.1\n"
      "netsh interface ipv4 delete dns name=\"Corvane\" all\n";
  EXPECT_EQ(testing::ReadWholeFile(PathFromUtf8(journal)), teardown + teardown);

  ASSERT_TRUE(input->Write("\n"));
  EXPECT_TRUE(service.process->WaitForExit(std::chrono::seconds(20)));
}
#endif

}  // namespace
}  // namespace corvane
