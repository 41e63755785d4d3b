#include "corvane/engine/hidden_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::RecordingCommandRunner;

TEST(KillTunnelProcesses, EndsBothTreesByImageNameInOrder) {
  RecordingCommandRunner runner;
  KillTunnelProcesses(runner);
  const auto entries = runner.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].command_line, "taskkill /F /IM tun2socks.exe /T");
  EXPECT_EQ(entries[1].command_line, "taskkill /F /IM xray.exe /T");
  for (const auto& entry : entries) EXPECT_EQ(entry.timeout, std::chrono::milliseconds(15000));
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
