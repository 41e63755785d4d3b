/*
 * Tests the interpreter-backed command runner using a fixture child program, and the recording
 * runner that keeps a bounded in-memory history. The recording runner can also append each command
 * line to a journal file. A test names the journal directly or through the
 * CORVANE_RECORDED_COMMANDS environment variable, and the journal must keep every line whole even
 * when several runners write it at once.
 */
#include "corvane/platform/command_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "corvane/engine/utf8_path.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

// The fixture path is quoted because the build directory may contain spaces; the steps after it
// tell the child what to print, sleep or exit with.
std::string Child(const std::string& steps) {
  return QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " + steps;
}

TEST(InterpreterCommandRunner, CapturesStandardOutputOnly) {
  const std::optional<std::string> output = DefaultPlatform().shell.CaptureOutput(
      Child("out:visible err:hidden out:-tail"), milliseconds(20000));
  ASSERT_TRUE(output.has_value());
  // The two pieces join with nothing between them, so no separator is added, and stderr never
  // reaches the captured text.
  EXPECT_EQ(*output, "visible-tail");
}

TEST(InterpreterCommandRunner, GoesThroughTheInterpreter) {
  // "echo" is an interpreter built-in on both platforms, and && is interpreter syntax.
  const std::optional<std::string> output =
      DefaultPlatform().shell.CaptureOutput("echo one&& echo two", milliseconds(20000));
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("one"), std::string::npos);
  EXPECT_NE(output->find("two"), std::string::npos);
}

TEST(InterpreterCommandRunner, CaptureOfAHungCommandEndsAtItsBoundWithWhatArrived) {
  const std::optional<std::string> output =
      DefaultPlatform().shell.CaptureOutput(Child("out:early sleep:60000"), milliseconds(1500));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, "early");
}

TEST(InterpreterCommandRunner, AHiddenRunReportsTheExitCodeOrThatItIsStillRunning) {
  const RunOutcome ended = DefaultPlatform().shell.RunHidden(Child("exit:3"), milliseconds(20000));
  EXPECT_TRUE(ended.created);
  EXPECT_EQ(ended.exit_code, std::optional<std::uint32_t>(3));
  EXPECT_FALSE(ended.recorded_only);
  // Left running by design; it ends on its own a little later.
  const RunOutcome hung = DefaultPlatform().shell.RunHidden(Child("sleep:5000"), milliseconds(200));
  EXPECT_TRUE(hung.created);
  EXPECT_EQ(hung.exit_code, std::nullopt);
}

TEST(RecordingCommandRunner, RecordsInOrderAndAnswersScriptedOutput) {
  // Capacity 3: the four calls below push out the oldest one, "a".
  RecordingCommandRunner runner(3);
  runner.ScriptOutput("ipconfig", "scripted");
  EXPECT_TRUE(runner.RunHidden("a", milliseconds(1)).created);
  EXPECT_EQ(runner.CaptureOutput("ipconfig", milliseconds(2)), "scripted");
  EXPECT_EQ(runner.CaptureOutput("unscripted", milliseconds(3)), std::nullopt);
  // Only the next RunHidden fails; it reports error 5 yet is still recorded.
  runner.FailCreation(5);
  const RunOutcome failed = runner.RunHidden("d", milliseconds(4));
  EXPECT_FALSE(failed.created);
  EXPECT_EQ(failed.system_error, 5u);

  // The oldest entry went when the fourth arrived.
  EXPECT_EQ(runner.CommandLines(), (std::vector<std::string>{"ipconfig", "unscripted", "d"}));
  const auto entries = runner.Entries();
  // Trace: entries hold ipconfig, unscripted and d, so [0] is a capture and [2] is the hidden run
  // made with a 4 ms timeout.
  EXPECT_TRUE(entries[0].captured);
  EXPECT_FALSE(entries[2].captured);
  EXPECT_EQ(entries[2].timeout, milliseconds(4));
}

// The journal's lines; a Windows text-mode file ends each with CR LF.
std::vector<std::string> JournalLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(testing::ReadWholeFile(PathFromUtf8(path)));
  for (std::string line; std::getline(text, line);) {
    // getline already drops LF, so only a trailing CR is left to strip.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(RecordingCommandRunner, JournalsEveryLineAsItIsRecorded) {
  testing::TempDirectory directory;
  // In a folder that does not exist yet, as on a fresh machine.
  const std::string journal = directory.Utf8("corvane/commands.log");
  // Capacity 2 with three calls shows the journal is not trimmed along with memory.
  RecordingCommandRunner runner(2, DefaultPlatform().files, journal);
  runner.RunHidden("route DELETE 8.8.8.8", milliseconds(1));
  EXPECT_EQ(JournalLines(journal), (std::vector<std::string>{"route DELETE 8.8.8.8"}));
  runner.CaptureOutput("ipconfig", milliseconds(2));
  runner.FailCreation(5);
  // The run fails to be created, yet its line still reaches the journal.
  runner.RunHidden("taskkill /F /IM xray.exe /T", milliseconds(3));

  // Memory keeps the newest two; the journal keeps every line.
  EXPECT_EQ(JournalLines(journal), (std::vector<std::string>{"route DELETE 8.8.8.8", "ipconfig",
                                                             "taskkill /F /IM xray.exe /T"}));
  EXPECT_EQ(runner.CommandLines(),
            (std::vector<std::string>{"ipconfig", "taskkill /F /IM xray.exe /T"}));
}

TEST(RecordingCommandRunner, AJournalThatCannotBeWrittenLosesNothingInMemory) {
  testing::TempDirectory directory;
  // A folder where the file should be, and a file two missing folders deep.
  for (const std::string& journal : {directory.Utf8(), directory.Utf8("a/b/commands.log")}) {
    RecordingCommandRunner runner(4, DefaultPlatform().files, journal);
    runner.ScriptOutput("ipconfig", "scripted");
    EXPECT_TRUE(runner.RunHidden("route print", milliseconds(1)).created) << journal;
    EXPECT_EQ(runner.CaptureOutput("ipconfig", milliseconds(2)), "scripted") << journal;
    EXPECT_EQ(runner.CommandLines(), (std::vector<std::string>{"route print", "ipconfig"}))
        << journal;
  }
  // The runner is expected not to create two missing folders, unlike the single missing folder in
  // the test above.
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "a"));
}

TEST(RecordingCommandRunner, RunnersOnSeveralThreadsAppendWholeLines) {
  // Two runners, as two processes would have, each opening the file for every line.
  testing::TempDirectory directory;
  const std::string journal = directory.Utf8("commands.log");
  RecordingCommandRunner first(8, DefaultPlatform().files, journal);
  RecordingCommandRunner second(8, DefaultPlatform().files, journal);
  // 600 lines of over 200 bytes each, from two runners on four threads. Sorting drops the order,
  // so the comparison checks only that no line is lost, split or merged.
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordingCommandRunner& runner = t % 2 == 0 ? first : second;
      for (int i = 0; i < kLines; ++i) {
        runner.RunHidden("route DELETE 10.0." + std::to_string(t) + "." + std::to_string(i) + " " +
                             std::string(200, 'x'),
                         milliseconds(1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back("route DELETE 10.0." + std::to_string(t) + "." + std::to_string(i) + " " +
                         std::string(200, 'x'));
    }
  }
  std::vector<std::string> lines = JournalLines(journal);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// Sets the journal variable of this process for the object's life (empty removes it).
class JournalVariable {
 public:
  explicit JournalVariable(const std::string& value) {
    // When the variable was unset, previous_ stays empty and the destructor removes it again.
    if (const char* old = std::getenv(kName)) previous_ = old;
    Set(value);
  }
  ~JournalVariable() { Set(previous_); }
  JournalVariable(const JournalVariable&) = delete;
  JournalVariable& operator=(const JournalVariable&) = delete;

 private:
  static constexpr const char* kName = "CORVANE_RECORDED_COMMANDS";
  static void Set(const std::string& value) {
#if defined(_WIN32)
    // With an empty value _putenv_s removes the variable, matching the unsetenv branch.
    _putenv_s(kName, value.c_str());
#else
    if (value.empty()) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, value.c_str(), 1);
    }
#endif
  }
  std::string previous_;
};

TEST(RecordedCommandsJournal, TheEnvironmentNamesTheFile) {
  testing::TempDirectory directory;
  const std::string journal = directory.Utf8("named.log");
  {
    const JournalVariable variable(journal);
    EXPECT_EQ(RecordedCommandsJournal("/default/commands.log"), journal);
    RecordingCommandRunner runner(4, DefaultPlatform().files,
                                  RecordedCommandsJournal("/default/commands.log"));
    runner.RunHidden("netsh interface ipv4 delete dns name=\"Corvane\" all", milliseconds(1));
    runner.RunHidden("route DELETE 1.1.1.1", milliseconds(1));
  }
  EXPECT_EQ(JournalLines(journal),
            (std::vector<std::string>{"netsh interface ipv4 delete dns name=\"Corvane\" all",
                                      "route DELETE 1.1.1.1"}));
  const JournalVariable empty("");
  // With the variable removed, the default path given is returned unchanged.
  EXPECT_EQ(RecordedCommandsJournal("/default/commands.log"), "/default/commands.log");
}

}  // namespace
}  // namespace corvane::platform
