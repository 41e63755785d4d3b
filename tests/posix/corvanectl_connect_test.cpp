// corvanectl connect: a connection in the tool's own process on the real core (the xray front over
// Debian's v2ray), its live status lines, each way a person ends it, and what a failed start
// leaves: in every case the system proxy setting it made is undone.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core_traffic.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "loopback_traffic.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::QuoteWindowsArgument;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Runs corvanectl's connect command as a child process in a chosen working directory, writes its
// stdin through a pipe and collects merged stdout and stderr into output_text_. The child records
// each system proxy change in a journal file whose path it gets from CORVANE_RECORDED_COMMANDS.
// Launch must come before ReadUntil or ExitCode, and each loop iteration removes the journal and
// clears output_text_ so no case sees another's output. kBound caps every wait. A finished
// connection must leave exactly a set line followed by a clear line, and a failed start must leave
// no journal.
constexpr auto kBound = std::chrono::seconds(30);

class CorvanectlConnectTest : public ::testing::Test {
 protected:
  // Both tests need this binary, including the failed-start cases, so the whole fixture skips
  // without it.
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
  }

  // corvanectl connect in `folder` (where the engine finds the core), input from a pipe, output
  // and diagnostics together.
  void Launch(const std::string& folder, const std::string& arguments) {
    platform::LaunchRequest request(
        QuoteWindowsArgument(testing::FixtureProgram("corvanectl")) + " connect " + arguments,
        platform::OutputCapture::kMerged, true);
    request.working_directory = folder;
    // The journal lives in the temporary folder, so each run's proxy changes can be read back and
    // compared.
    request.environment = {{"CORVANE_RECORDED_COMMANDS", Journal()}};
    launched_ = platform::DefaultPlatform().processes.Launch(request);
    ASSERT_NE(launched_.process, nullptr);
    input_ = launched_.process->TakeStdin();
    output_ = launched_.process->TakeStdout();
  }

  // Reads output until `done` holds for what was read, or the bound passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The predicate is checked before the first read, so text gathered by an earlier call can
    // satisfy it at once. output_text_ is never trimmed, so later predicates search everything
    // read since the last clear.
    while (!done(output_text_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The 200 ms read timeout returns control often enough for the deadline check; a timeout
      // status just loops.
      const platform::ReadResult read = output_->Read(buffer, milliseconds(200));
      if (read.status == platform::ReadResult::Status::kData)
        output_text_.append(buffer.data(), read.size);
      if (read.status == platform::ReadResult::Status::kEnd ||
          read.status == platform::ReadResult::Status::kError) {
        // Once output has ended, nothing more can arrive, so the answer is whatever the predicate
        // says about the final text.
        return done(output_text_);
      }
    }
    return true;
  }

  std::uint32_t ExitCode() {
    // The predicate is never true, so this drains output until end, error or kBound.
    ReadUntil([](const std::string&) { return false; });  // to the end of output
    if (!launched_.process->WaitForExit(kBound)) launched_.process->Terminate(1);
    // 998 stands in when no exit code is reported, which differs from the 0 and 1 the tests
    // expect.
    return launched_.process->ExitCode().value_or(998);
  }

  std::string WriteConfig(std::uint16_t socks, const std::string& text = "") {
    const std::string path = folder_.Utf8("config.json");
    // Non-empty text is written verbatim; otherwise the config has a loopback SOCKS inbound on
    // `socks` and two freedom outbounds.
    std::ofstream(path) << (!text.empty() ? text
                                          : R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
                                                std::to_string(socks) +
                                                R"(, "protocol": "socks"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})");
    return QuoteWindowsArgument(path);
  }

  std::string Journal() const { return folder_.Utf8("recorded-commands.log"); }
  // Expected journal line for setting the proxy: port 1080 gives server="socks=localhost:1080"
  // followed by the engine's bypass list.
  std::string SetLine(std::uint16_t socks) const {
    return "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(socks) +
           "\" bypass=\"" + std::string(proxy::kProxyBypassList) + "\"\n";
  }

  const std::string stand_ins_ =
      platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
  testing::TempDirectory folder_{"corvanectl-connect"};
  platform::LaunchOutcome launched_;
  std::unique_ptr<platform::InputPipe> input_;
  std::unique_ptr<platform::OutputPipe> output_;
  std::string output_text_;
};

// A status line whose totals show traffic.
const std::regex kLineWithTraffic(
    R"(CONNECTED \d+:\d\d:\d\d  up [^\n]*/s  down [^\n]*/s  sent (?!0 B)[^\n]+  received (?!0 B)[^\n]+\n)");

TEST_F(CorvanectlConnectTest, EveryWayOfEndingUndoesTheProxySetting) {
  const struct {
    const char* name;
    std::function<void()> end;
  } endings[] = {
      {"Enter", [this] { ASSERT_TRUE(input_->Write("\n")); }},
      {"end of input", [this] { input_.reset(); }},
      {"SIGTERM",
       [this] { ASSERT_EQ(::kill(static_cast<pid_t>(launched_.process->Id()), SIGTERM), 0); }},
      {"Ctrl-C",
       [this] { ASSERT_EQ(::kill(static_cast<pid_t>(launched_.process->Id()), SIGINT), 0); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    fs::remove(Journal());
    output_text_.clear();
    const std::uint16_t socks = testing::FreeLoopbackPort();
    // Running in stand_ins_ lets the engine find the core there.
    Launch(stand_ins_, "--proxy-only " + WriteConfig(socks));
    // Traffic is only sent after the tool prints its line ending in "disconnects".
    ASSERT_TRUE(ReadUntil([](const std::string& text) {
      return text.find("disconnects\n") != std::string::npos;
    })) << output_text_;

    // Traffic through the core shows in the status lines.
    ASSERT_TRUE(testing::EventuallyAccepts(socks)) << output_text_;
    testing::EchoServer echo;
    const std::string payload(64 * 1024, 'c');
    // The 64 KiB echo makes the sent and received totals non-zero, which kLineWithTraffic requires
    // through its "not 0 B" lookaheads.
    ASSERT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
    EXPECT_TRUE(ReadUntil([](const std::string& text) {
      return std::regex_search(text, kLineWithTraffic);
    })) << output_text_;

    // "end of input" closes stdin by destroying the pipe; the other endings write Enter or send a
    // signal to the child's process id.
    ending.end();
    EXPECT_EQ(ExitCode(), 0u) << output_text_;
    EXPECT_NE(output_text_.find("disconnected (disconnect requested); changes undone\n"),
              std::string::npos)
        << output_text_;
    // Set once, cleared once, and no TUN clean-up (which ends every core on the machine).
    EXPECT_EQ(testing::ReadWholeFile(Journal()), SetLine(socks) + "system proxy: flags=1\n");
    EXPECT_TRUE(testing::EventuallyRefuses(socks)) << "the core is gone";
  }
}

TEST_F(CorvanectlConnectTest, AFailedStartEndsWithTheEnginesMessageAndChangesNothing) {
  // One port serves both cases: it only goes into the generated config, and the second case's text
  // replaces that config entirely.
  const std::uint16_t socks = testing::FreeLoopbackPort();
  const struct {
    const char* name;
    std::string folder;
    std::string config_text;
    const char* message;
  } cases[] = {
      {"no core", folder_.Utf8(), "",
       "Could not start proxy mode. Ensure xray.exe is in the xray folder next to corvane.exe."},
      {"not a configuration", stand_ins_, "server=example",
       "Invalid VPN configuration. The server config could not be parsed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Journal());
    output_text_.clear();
    // "no core" runs in folder_, which holds no core; "not a configuration" has the core but a
    // config text that is not JSON.
    Launch(c.folder, "--proxy-only " + WriteConfig(socks, c.config_text));
    EXPECT_EQ(ExitCode(), 1u) << output_text_;
    EXPECT_NE(output_text_.find(std::string("corvanectl: ") + c.message + "\n"), std::string::npos)
        << output_text_;
    EXPECT_EQ(output_text_.find("CONNECTED"), std::string::npos) << output_text_;
    // No journal file means the system proxy was never set, so there is nothing to undo.
    EXPECT_FALSE(fs::exists(Journal())) << testing::ReadWholeFile(Journal());
  }
}

}  // namespace
}  // namespace corvane
