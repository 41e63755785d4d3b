#include "corvane/engine/hidden_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "captured_diagnostics.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::RecordingCommandRunner;

// Answers each program with a scripted outcome and remembers what it was asked.
class ScriptedInstances final : public platform::ProgramInstances {
 public:
  std::map<std::string, platform::InstancesOutcome> outcomes;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;

  platform::InstancesOutcome EndAll(const std::string& program_path,
                                    std::chrono::milliseconds wait) override {
    asked.emplace_back(program_path, wait);
    const auto found = outcomes.find(program_path);
    return found == outcomes.end() ? platform::InstancesOutcome{} : found->second;
  }
};

TEST(KillTunnelProcesses, EndsTun2SocksThenTheCoreOfTheSessionsOwnFiles) {
  ScriptedInstances instances;
  testing::CapturedDiagnostics diagnostics;
  KillTunnelProcesses(instances, std::string("D:\\app\\xray\\tun2socks.exe"),
                      std::string("D:\\app\\xray\\xray.exe"));
  using Asked = std::pair<std::string, std::chrono::milliseconds>;
  EXPECT_EQ(instances.asked, (std::vector<Asked>{{"D:\\app\\xray\\tun2socks.exe", kLeftoverEndWait},
                                                 {"D:\\app\\xray\\xray.exe", kLeftoverEndWait}}));
  EXPECT_TRUE(diagnostics.Lines().empty()) << "nothing was left, so nothing is reported";
}

TEST(KillTunnelProcesses, AProgramTheSessionDidNotFindIsSkipped) {
  ScriptedInstances instances;
  KillTunnelProcesses(instances, std::nullopt, std::string("/opt/corvane/xray"));
  ASSERT_EQ(instances.asked.size(), 1u);
  EXPECT_EQ(instances.asked[0].first, "/opt/corvane/xray");
  instances.asked.clear();
  KillTunnelProcesses(instances, std::nullopt, std::nullopt);
  EXPECT_TRUE(instances.asked.empty());
}

TEST(KillTunnelProcesses, ReportsEachLeftoverEndedOrNotAndWhyNoneWasLookedFor) {
  ScriptedInstances instances;
  instances.outcomes["C:\\x\\tun2socks.exe"] = {{{412, 0}, {977, 5}}, ""};
  instances.outcomes["C:\\x\\xray.exe"] = {{}, "the program file cannot be read"};
  testing::CapturedDiagnostics diagnostics;
  KillTunnelProcesses(instances, std::string("C:\\x\\tun2socks.exe"),
                      std::string("C:\\x\\xray.exe"));
  EXPECT_EQ(
      diagnostics.Lines(),
      (std::vector<std::string>{
          "KillTunnelProcesses: ended leftover tun2socks (PID 412) running "
          "\"C:\\x\\tun2socks.exe\"",
          "KillTunnelProcesses: could not end leftover tun2socks (PID 977) running "
          "\"C:\\x\\tun2socks.exe\" (error 5)",
          "KillTunnelProcesses: could not look for leftover xray running \"C:\\x\\xray.exe\": the "
          "program file cannot be read"}));
}

TEST(RunHiddenCommand, ReportsACreationFailureWithTheCallersLine) {
  RecordingCommandRunner runner;
  runner.FailCreation(2);
  testing::CapturedDiagnostics diagnostics;
  EXPECT_FALSE(RunHiddenCommand(runner, "route delete 0.0.0.0", 15000));
  EXPECT_EQ(diagnostics.Lines(),
            std::vector<std::string>{"RunHiddenCommand failed (2): route delete 0.0.0.0"});
}

TEST(RunHiddenCommand, RefusesACommandLineWithANulByte) {
  testing::CapturedDiagnostics diagnostics;
  const std::string line("echo a\0b", 8);
  EXPECT_FALSE(RunHiddenCommand(platform::DefaultPlatform().shell, line, 5000));
  ASSERT_EQ(diagnostics.Lines().size(), 1u);
  EXPECT_EQ(diagnostics.Lines()[0].rfind("RunHiddenCommand failed (", 0), 0u);
}

TEST(RunHiddenCommand, IsTrueWhenTheInterpreterRanEvenIfTheProgramDoesNotExist) {
  testing::CapturedDiagnostics diagnostics;
  EXPECT_TRUE(RunHiddenCommand(platform::DefaultPlatform().shell,
                               "corvane-no-such-program-anywhere --flag", 20000));
  EXPECT_TRUE(diagnostics.Lines().empty());
}

TEST(RunHiddenCommand, ReturnsAtTheTimeOutAndLeavesTheCommandRunning) {
  testing::TempDirectory directory;
  const std::string marker = directory.Utf8("finished");
  const std::string line =
      platform::QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) +
      " sleep:3000 " + platform::QuoteWindowsArgument("touch:" + marker);

  EXPECT_TRUE(RunHiddenCommand(platform::DefaultPlatform().shell, line, 0));
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "finished"))
      << "a time-out of 0 must not wait for the command";

  // Not killed at the time-out: the command finishes on its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(directory.path() / "finished") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "finished"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it close the file
}

}  // namespace
}  // namespace corvane
