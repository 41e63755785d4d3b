/*
 * Checks how RunHiddenCommand reports each command's outcome and how KillTunnelProcesses ends
 * leftover tunnel programs. Scripted CommandRunner and ProgramInstances implementations return
 * fixed outcomes and record what they were asked. The tests then compare the tunnel log, the
 * captured diagnostics and the order of requests against exact expected values. The last tests run
 * real command lines through the default platform shell. One of them starts a fixture child that
 * sleeps and then creates a marker file, to show that the time-out returns without ending the
 * command.
 */
#include "corvane/engine/hidden_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "captured_diagnostics.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::RecordingCommandRunner;

// Answers each program with a scripted outcome and remembers what it was asked.
class ScriptedInstances final : public platform::ProgramInstances {
 public:
  // Outcome per exact program path; a path missing from this map yields a default-constructed
  // InstancesOutcome, which the first test expects to produce no diagnostic lines.
  std::map<std::string, platform::InstancesOutcome> outcomes;
  // Every EndAll call in call order, with the path and the wait passed, so tests can check both
  // the sequence and the wait.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;

  platform::InstancesOutcome EndAll(const std::string& program_path,
                                    std::chrono::milliseconds wait) override {
    // Recorded before the lookup, so unscripted paths are counted as asked too.
    asked.emplace_back(program_path, wait);
    const auto found = outcomes.find(program_path);
    return found == outcomes.end() ? platform::InstancesOutcome{} : found->second;
  }
};

// Every network command and how it ended reaches the tunnel log, where support reads what a
// service changed (its standard error goes nowhere).
TEST(RunHiddenCommand, LogsEachCommandAndItsOutcomeToTheTunnelLog) {
  struct Case {
    platform::RunOutcome outcome;
    const char* logged;
  };
  // Fields run as created, system error, exit code: a created command with an exit code logs that
  // code, one without an exit code is logged as still running, and one not created logs its error.
  platform::RunOutcome exited{true, 0, 1u};
  platform::RunOutcome hung{true, 0, std::nullopt};
  platform::RunOutcome refused{false, 740, std::nullopt};
  platform::RunOutcome recorded{true, 0, std::nullopt};
  // Once recorded_only is set, the line reads "recorded, not run", whatever the other fields hold.
  recorded.recorded_only = true;
  // The 15000 ms in the hung line is the wait RunHiddenCommand was given, so this case expects
  // kNetworkCommandTimeoutMs to be 15000.
  const Case cases[] = {
      {exited, "Command: route delete 0.0.0.0 -> exit code 1"},
      {hung, "Command: route delete 0.0.0.0 -> still running after 15000 ms, left running"},
      {refused, "Command: route delete 0.0.0.0 -> not started (error 740)"},
      {recorded, "Command: route delete 0.0.0.0 -> recorded, not run"},
  };
  for (const Case& c : cases) {
    // Gives the case's outcome for any command line, so only RunHiddenCommand's reporting varies
    // between cases.
    class Scripted final : public platform::CommandRunner {
     public:
      explicit Scripted(platform::RunOutcome outcome) : outcome_(outcome) {}
      platform::RunOutcome RunHidden(std::string_view, std::chrono::milliseconds) override {
        return outcome_;
      }
      std::optional<std::string> CaptureOutput(std::string_view,
                                               std::chrono::milliseconds) override {
        return std::nullopt;
      }

     private:
      const platform::RunOutcome outcome_;
    } runner(c.outcome);
    std::vector<std::string> log;
    // Any diagnostic lines a case writes are captured here; this test compares only the tunnel
    // log.
    testing::CapturedDiagnostics quiet;
    {
      // The sink lives in an inner block so it is removed before the log is compared; each case
      // must add exactly one line.
      ScopedTunnelLogSink sink([&](std::string_view line) { log.emplace_back(line); });
      // The result is the created flag alone: a hung command and a recorded-only one both count as
      // run.
      EXPECT_EQ(RunHiddenCommand(runner, "route delete 0.0.0.0", kNetworkCommandTimeoutMs),
                c.outcome.created);
    }
    EXPECT_EQ(log, std::vector<std::string>{c.logged});
  }
  // The recording runner says it ran nothing.
  RecordingCommandRunner recording;
  // RecordingCommandRunner marks its results recorded_only, which is what makes RunHiddenCommand
  // log "recorded, not run".
  EXPECT_TRUE(recording.RunHidden("netsh", std::chrono::milliseconds(1)).recorded_only);
}

TEST(KillTunnelProcesses, EndsTun2SocksThenTheCoreOfTheSessionsOwnFiles) {
  ScriptedInstances instances;
  testing::CapturedDiagnostics diagnostics;
  KillTunnelProcesses(instances, std::string("D:\\app\\xray\\tun2socks.exe"),
                      std::string("D:\\app\\xray\\xray.exe"));
  using Asked = std::pair<std::string, std::chrono::milliseconds>;
  // tun2socks is asked first and the core second, each with kLeftoverEndWait.
  EXPECT_EQ(instances.asked, (std::vector<Asked>{{"D:\\app\\xray\\tun2socks.exe", kLeftoverEndWait},
                                                 {"D:\\app\\xray\\xray.exe", kLeftoverEndWait}}));
  EXPECT_TRUE(diagnostics.Lines().empty()) << "nothing was left, so nothing is reported";
}

TEST(KillTunnelProcesses, AProgramTheSessionDidNotFindIsSkipped) {
  ScriptedInstances instances;
  // A nullopt path is not passed to EndAll at all; only the known core path is asked.
  KillTunnelProcesses(instances, std::nullopt, std::string("/opt/corvane/xray"));
  ASSERT_EQ(instances.asked.size(), 1u);
  EXPECT_EQ(instances.asked[0].first, "/opt/corvane/xray");
  instances.asked.clear();
  // With neither path known, no instance lookup happens.
  KillTunnelProcesses(instances, std::nullopt, std::nullopt);
  EXPECT_TRUE(instances.asked.empty());
}

TEST(KillTunnelProcesses, ReportsEachLeftoverEndedOrNotAndWhyNoneWasLookedFor) {
  ScriptedInstances instances;
  // Each listed instance is a PID and an error; error 0 is reported as ended and any other value
  // as could not end, with that error. An empty reason means the lookup itself worked.
  instances.outcomes["C:\\x\\tun2socks.exe"] = {{{412, 0}, {977, 5}}, ""};
  // A non-empty reason with no instances is reported as a failed lookup, with the reason after the
  // path.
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
  // The next run fails to start with error 2; the diagnostic carries that number and the caller's
  // exact line.
  runner.FailCreation(2);
  testing::CapturedDiagnostics diagnostics;
  EXPECT_FALSE(RunHiddenCommand(runner, "route delete 0.0.0.0", 15000));
  EXPECT_EQ(diagnostics.Lines(),
            std::vector<std::string>{"RunHiddenCommand failed (2): route delete 0.0.0.0"});
}

TEST(RunHiddenCommand, RefusesACommandLineWithANulByte) {
  testing::CapturedDiagnostics diagnostics;
  // The length argument keeps the embedded NUL and the trailing 'b' in the 8-byte line.
  const std::string line("echo a\0b", 8);
  EXPECT_FALSE(RunHiddenCommand(platform::DefaultPlatform().shell, line, 5000));
  ASSERT_EQ(diagnostics.Lines().size(), 1u);
  // rfind at position 0 is a starts-with test; the error number after the prefix depends on the
  // platform, so only the prefix is checked.
  EXPECT_EQ(diagnostics.Lines()[0].rfind("RunHiddenCommand failed (", 0), 0u);
}

TEST(RunHiddenCommand, IsTrueWhenTheInterpreterRanEvenIfTheProgramDoesNotExist) {
  testing::CapturedDiagnostics diagnostics;
  // The shell itself starts, so this counts as run; the missing program only makes the shell exit
  // with an error, which is not a creation failure and adds no diagnostic.
  EXPECT_TRUE(RunHiddenCommand(platform::DefaultPlatform().shell,
                               "corvane-no-such-program-anywhere --flag", 20000));
  EXPECT_TRUE(diagnostics.Lines().empty());
}

TEST(RunHiddenCommand, ReturnsAtTheTimeOutAndLeavesTheCommandRunning) {
  testing::TempDirectory directory;
  const std::string marker = directory.Utf8("finished");
  // The fixture child gets steps to sleep 3000 ms and then touch the marker; both the program path
  // and the touch step are quoted so paths with spaces stay whole.
  const std::string line =
      platform::QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) +
      " sleep:3000 " + platform::QuoteWindowsArgument("touch:" + marker);

  // A time-out of 0 returns at once, and it is true because the process was created.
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
  // The temporary directory is removed when the test returns, and a file still held open may stop
  // that removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it close the file
}

}  // namespace
}  // namespace corvane
