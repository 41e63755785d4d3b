// The answer to "does the process that wrote this still run": the decision from what was
// observed, and the backend with real processes.
#include "corvane/platform/process_liveness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

TEST(ProcessLivenessDecision, EachObservationDecidesAsItShould) {
  using Open = ProcessOpen;
  using Boot = BootRelation;
  const ProcessStamp writer{4321, 1000, "boot-a"};
  struct Case {
    const char* name;
    ProcessObservation seen;
    bool runs;
  };
  const Case cases[] = {
      {"opened, same start, same boot", {Open::kOpened, false, 1000, Boot::kSame}, true},
      {"opened, same start, boot unknown", {Open::kOpened, false, 1000, Boot::kUnknown}, true},
      {"opened, start unreadable", {Open::kOpened, false, std::nullopt, Boot::kSame}, true},
      {"opened, another start: the id was reused",
       {Open::kOpened, false, 2000, Boot::kSame},
       false},
      {"opened, ended (exit code or zombie)", {Open::kOpened, true, 1000, Boot::kSame}, false},
      {"opened, same start, an earlier boot", {Open::kOpened, false, 1000, Boot::kEarlier}, false},
      {"no such process", {Open::kNoSuchProcess, false, std::nullopt, Boot::kSame}, false},
      {"no such process, boot unknown",
       {Open::kNoSuchProcess, false, std::nullopt, Boot::kUnknown},
       false},
      {"access denied, same boot, no start",
       {Open::kAccessDenied, false, std::nullopt, Boot::kSame},
       true},
      {"access denied, boot unknown, no start",
       {Open::kAccessDenied, false, std::nullopt, Boot::kUnknown},
       true},
      {"access denied, started before the boot",
       {Open::kAccessDenied, false, std::nullopt, Boot::kEarlier},
       false},
      {"access denied, another start learnt without access",
       {Open::kAccessDenied, false, 2000, Boot::kSame},
       false},
      {"access denied, the same start learnt without access",
       {Open::kAccessDenied, false, 1000, Boot::kUnknown},
       true},
      {"another error, same boot", {Open::kOtherError, false, std::nullopt, Boot::kSame}, true},
      {"another error, an earlier boot",
       {Open::kOtherError, false, std::nullopt, Boot::kEarlier},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(StillRuns(writer, c.seen), c.runs) << c.name;
  EXPECT_FALSE(StillRuns({0, 1000, "boot-a"}, {Open::kOpened, false, 1000, Boot::kSame}))
      << "id 0 names no process";
}

TEST(ProcessLivenessDecision, BootTimesAreToldApartBeyondTheTolerance) {
  constexpr std::uint64_t kMinute = 60ull * 10'000'000;
  constexpr std::uint64_t kBoot = 133'000'000'000'000'000ull;  // a boot time in 2022
  const std::string recorded = std::to_string(kBoot);
  struct Case {
    const char* name;
    std::string recorded;
    std::uint64_t start;
    std::uint64_t current;
    BootRelation relation;
  };
  const Case cases[] = {
      {"the same reading", recorded, kBoot + 5 * kMinute, kBoot, BootRelation::kSame},
      {"read again a second later", recorded, kBoot + 5 * kMinute, kBoot + 10'000'000,
       BootRelation::kSame},
      {"a boot after the writer started", recorded, kBoot + 5 * kMinute, kBoot + 60 * kMinute,
       BootRelation::kEarlier},
      {"no recorded boot, started before this boot", "", kBoot + 5 * kMinute, kBoot + 60 * kMinute,
       BootRelation::kEarlier},
      {"no recorded boot, started since", "", kBoot + 5 * kMinute, kBoot, BootRelation::kUnknown},
      {"within the tolerance of the start", "", kBoot + 5 * kMinute, kBoot + 6 * kMinute,
       BootRelation::kUnknown},
      {"started since, recorded boot far earlier", std::to_string(kBoot - 60 * kMinute),
       kBoot + 5 * kMinute, kBoot, BootRelation::kEarlier},
      {"the clock was set back since", std::to_string(kBoot + 60 * kMinute), kBoot + 65 * kMinute,
       kBoot, BootRelation::kUnknown},
      {"a recorded boot that is no number", "12x", kBoot + 5 * kMinute, kBoot,
       BootRelation::kUnknown},
      {"the current boot unknown", recorded, kBoot + 5 * kMinute, 0, BootRelation::kUnknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelateBootTimes(c.recorded, c.start, c.current), c.relation) << c.name;
}

TEST(ProcessLivenessDecision, BootIdsAreEqualOrNot) {
  EXPECT_EQ(RelateBootIds("0a1b-2c", "0a1b-2c"), BootRelation::kSame);
  EXPECT_EQ(RelateBootIds("0a1b-2c", "0a1b-2d"), BootRelation::kEarlier);
  EXPECT_EQ(RelateBootIds("", "0a1b-2c"), BootRelation::kUnknown) << "a stamp without a boot";
  EXPECT_EQ(RelateBootIds("0a1b-2c", ""), BootRelation::kUnknown) << "the boot id unreadable";
  EXPECT_TRUE(IsBootIdentity("5f0e1c2a-44b1-4d47-9a3c-0d9c8a7b6e5f"));
  EXPECT_TRUE(IsBootIdentity("133000000000000000"));
  for (const char* bad : {"", "a b", "a\nb", "-x;rm", "\xc3\xa9"})
    EXPECT_FALSE(IsBootIdentity(bad)) << bad;
  EXPECT_FALSE(IsBootIdentity(std::string(65, 'a')));
}

TEST(ProcessLiveness, ThisProcessRunsUnderItsOwnStampOnly) {
  ProcessLiveness& liveness = DefaultPlatform().liveness;
  const ProcessStamp self = liveness.Current();
  EXPECT_NE(self.id, 0u);
  EXPECT_NE(self.start, 0u);
  EXPECT_EQ(liveness.Current(), self) << "the stamp stays the same for the process's life";
  EXPECT_TRUE(liveness.IsRunning(self));
  // The same id with another start is a later process that was given the id: not the writer.
  EXPECT_FALSE(liveness.IsRunning({self.id, self.start + 1, self.boot}));
  EXPECT_FALSE(liveness.IsRunning({0, self.start, self.boot}));
}

TEST(ProcessLiveness, TheBootIsReadAndAStampOfAnotherBootIsGone) {
  ProcessLiveness& liveness = DefaultPlatform().liveness;
  const ProcessStamp self = liveness.Current();
  ASSERT_TRUE(IsBootIdentity(self.boot)) << self.boot;
  // A stamp recorded before boots were kept: judged by the rest.
  EXPECT_TRUE(liveness.IsRunning({self.id, self.start, ""}));
  // The same process and start, said to be from another boot (on Windows: an hour earlier, on
  // Linux: another boot id): no process outlives its boot.
  const std::string other_boot =
      std::all_of(self.boot.begin(), self.boot.end(), [](char c) { return c >= '0' && c <= '9'; })
          ? std::to_string(std::stoull(self.boot) - 36'000'000'000ull)
          : std::string("00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(liveness.IsRunning({self.id, self.start, other_boot}));
}

TEST(ProcessLiveness, AChildThatEndedIsGoneWhateverTheStart) {
  std::unique_ptr<Process> child = LaunchChild("sleep:30000");
  ASSERT_NE(child, nullptr);
  const std::uint32_t id = child->Id();
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 1})) << "running, but not that start";
  const ProcessStamp boot_only{id, 0, DefaultPlatform().liveness.Current().boot};
  ASSERT_TRUE(child->Terminate(1));
  ASSERT_TRUE(child->WaitForExit(std::chrono::seconds(20)));
  child.reset();
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 1}));
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning({id, 0}));
  EXPECT_FALSE(DefaultPlatform().liveness.IsRunning(boot_only)) << "of this boot, but gone";
}

}  // namespace
}  // namespace corvane::platform
