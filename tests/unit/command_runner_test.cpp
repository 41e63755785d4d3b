#include "corvane/platform/command_runner.h"

#include <gtest/gtest.h>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

std::string Child(const std::string& steps) {
  return QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " + steps;
}

TEST(InterpreterCommandRunner, CapturesStandardOutputOnly) {
  const std::optional<std::string> output = DefaultPlatform().shell.CaptureOutput(
      Child("out:visible err:hidden out:-tail"), milliseconds(20000));
  ASSERT_TRUE(output.has_value());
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

TEST(RecordingCommandRunner, RecordsInOrderAndAnswersScriptedOutput) {
  RecordingCommandRunner runner(3);
  runner.ScriptOutput("ipconfig", "scripted");
  EXPECT_TRUE(runner.RunHidden("a", milliseconds(1)).created);
  EXPECT_EQ(runner.CaptureOutput("ipconfig", milliseconds(2)), "scripted");
  EXPECT_EQ(runner.CaptureOutput("unscripted", milliseconds(3)), std::nullopt);
  runner.FailCreation(5);
  const RunOutcome failed = runner.RunHidden("d", milliseconds(4));
  EXPECT_FALSE(failed.created);
  EXPECT_EQ(failed.system_error, 5u);

  // The oldest entry went when the fourth arrived.
  EXPECT_EQ(runner.CommandLines(), (std::vector<std::string>{"ipconfig", "unscripted", "d"}));
  const auto entries = runner.Entries();
  EXPECT_TRUE(entries[0].captured);
  EXPECT_FALSE(entries[2].captured);
  EXPECT_EQ(entries[2].timeout, milliseconds(4));
}

}  // namespace
}  // namespace corvane::platform
