// The backend's answer to "does the process that wrote this still run", with real processes.
#include "corvane/platform/process_liveness.h"

#include <gtest/gtest.h>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

std::unique_ptr<Process> LaunchChild(const std::string& steps) {
  return DefaultPlatform()
      .processes
      .Launch(LaunchRequest{QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) +
                            " " + steps})
      .process;
}

TEST(ProcessLiveness, ThisProcessRunsUnderItsOwnStampOnly) {
  ProcessLiveness& liveness = DefaultPlatform().liveness;
  const ProcessStamp self = liveness.Current();
  EXPECT_NE(self.id, 0u);
  EXPECT_NE(self.start, 0u);
  EXPECT_EQ(liveness.Current(), self) << "the stamp stays the same for the process's life";
  EXPECT_TRUE(liveness.IsRunning(self));
  // The same id with another start is a later process that was given the id: not the writer.
  EXPECT_FALSE(liveness.IsRunning({self.id, self.start + 1}));
  EXPECT_FALSE(liveness.IsRunning({0, self.start}));
}

TEST(ProcessLiveness, AChildThatEndedIsGoneWhateverTheStart) {
  std::unique_ptr<Process> child = LaunchChild("sleep:30000");
  ASSERT_NE(child, nullptr);
  const std::uint32_t id = child->Id();
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 1})) << "running, but not that start";
  ASSERT_TRUE(child->Terminate(1));
  ASSERT_TRUE(child->WaitForExit(std::chrono::seconds(20)));
  child.reset();
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 1}));
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 0}));
}

}  // namespace
}  // namespace corvane::platform
