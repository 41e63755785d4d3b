// Children that end with their parent, and children with restricted rights, on the platform's
// own backend (POSIX here, Win32 under Wine): everything a launch offers works the same with
// these options, and a parent killed from outside takes exactly its owned children with it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "corvane/platform/processes.h"
#include "other_process.h"
#include "pipe_text.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

// How long an owned child may take to go once its parent has been reaped.
constexpr milliseconds kChildGoneBound(1000);

std::string ChildCommand(const std::string& steps) {
  return QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " + steps;
}

std::string ReadAll(OutputPipe& pipe, milliseconds bound = milliseconds(20000)) {
  return testing::ReadPipeToEnd(pipe, bound);
}

struct Options {
  const char* name;
  bool ends_with_parent;
  bool restricted_rights;
};

class ProcessOptionsTest : public ::testing::TestWithParam<Options> {
 protected:
  LaunchRequest Request(const std::string& steps, OutputCapture capture) const {
    LaunchRequest request(ChildCommand(steps), capture);
    request.ends_with_parent = GetParam().ends_with_parent;
    request.restricted_rights = GetParam().restricted_rights;
    return request;
  }
};

TEST_P(ProcessOptionsTest, StreamsFolderEnvironmentAndExitCodeAreThoseOfAPlainLaunch) {
  testing::TempDirectory directory("corvane-owned");
  LaunchRequest request =
      Request("out:[ cat out:] err:E env:CORVANE_OWNED_VALUE cwd exit:5", OutputCapture::kSeparate);
  request.stdin_pipe = true;
  request.working_directory = directory.Utf8();
  request.environment = {{"CORVANE_OWNED_VALUE", "v1"}};
  LaunchOutcome launched = DefaultPlatform().processes.Launch(request);
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  auto in = launched.process->TakeStdin();
  auto out = launched.process->TakeStdout();
  auto err = launched.process->TakeStderr();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(in->Write("fed"));
  in.reset();
  const std::string text = ReadAll(*out);
  const std::string prefix = "[fed]v1";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_TRUE(std::filesystem::equivalent(text.substr(prefix.size()), directory.path())) << text;
  EXPECT_EQ(ReadAll(*err), "E");
  ASSERT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
  EXPECT_EQ(launched.process->ExitCode(), 5u);
}

TEST_P(ProcessOptionsTest, MergedAndDiscardedOutput) {
  LaunchOutcome merged =
      DefaultPlatform().processes.Launch(Request("out:1 err:2 out:3", OutputCapture::kMerged));
  ASSERT_NE(merged.process, nullptr) << merged.system_error;
  auto out = merged.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ReadAll(*out), "123");

  LaunchOutcome quiet =
      DefaultPlatform().processes.Launch(Request("out:x err:y exit:4", OutputCapture::kNone));
  ASSERT_NE(quiet.process, nullptr) << quiet.system_error;
  EXPECT_EQ(quiet.process->TakeStdout(), nullptr);
  ASSERT_TRUE(quiet.process->WaitForExit(milliseconds(20000)));
  EXPECT_EQ(quiet.process->ExitCode(), 4u);
}

TEST_P(ProcessOptionsTest, TerminateEndsTheChild) {
  LaunchOutcome launched =
      DefaultPlatform().processes.Launch(Request("sleep:60000", OutputCapture::kNone));
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  EXPECT_TRUE(launched.process->IsRunning());
  EXPECT_TRUE(launched.process->Terminate(1));
  EXPECT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
}

TEST_P(ProcessOptionsTest, RefusesWhatCannotBeLaunched) {
  LaunchRequest missing = Request("", OutputCapture::kSeparate);
  missing.command_line =
      QuoteWindowsArgument(testing::FixtureProgram("corvane_no_such_program")) + " x";
  LaunchRequest no_folder = Request("exit:0", OutputCapture::kSeparate);
  testing::TempDirectory directory("corvane-owned-refusal");
  no_folder.working_directory = directory.Utf8("missing");
  for (const LaunchRequest& request : {missing, no_folder}) {
    LaunchOutcome launched = DefaultPlatform().processes.Launch(request);
    EXPECT_EQ(launched.process, nullptr) << request.command_line;
    EXPECT_NE(launched.system_error, 0u) << request.command_line;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ProcessOptionsTest,
                         ::testing::Values(Options{"EndsWithParent", true, false},
                                           Options{"RestrictedRights", false, true},
                                           Options{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixture parent with its one child running; the child's id once the parent printed it.
struct ParentWithChild {
  std::unique_ptr<Process> parent;
  std::uint32_t child = 0;
};

ParentWithChild StartParent(const std::string& mode) {
  ParentWithChild run;
  LaunchOutcome launched = DefaultPlatform().processes.Launch(LaunchRequest(
      QuoteWindowsArgument(testing::FixtureProgram("corvane_launching_parent")) + " " + mode + " " +
          QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " sleep:60000",
      OutputCapture::kStdoutOnly));
  if (!launched.process) return run;
  run.parent = std::move(launched.process);
  // The line ends once the child runs; the parent's output stays open while it waits.
  std::unique_ptr<OutputPipe> out = run.parent->TakeStdout();
  std::string line;
  std::array<char, 64> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ReadResult read = out->Read(buffer, milliseconds(200));
    if (read.status == ReadResult::Status::kData) line.append(buffer.data(), read.size);
    if (read.status == ReadResult::Status::kEnd || read.status == ReadResult::Status::kError) break;
  }
  if (line.find('\n') != std::string::npos)
    run.child = static_cast<std::uint32_t>(std::stoul(line));
  return run;
}

TEST(ProcessOwnership, AnOwnedChildEndsWhenItsParentIsKilledFromOutside) {
  ParentWithChild run = StartParent("owned");
  ASSERT_NE(run.parent, nullptr);
  ASSERT_NE(run.child, 0u);
  // The parent launched it from a thread that has ended since: that did not end the child.
  EXPECT_TRUE(testing::ProcessIsAlive(run.child));
  ASSERT_TRUE(run.parent->Terminate(9));
  ASSERT_TRUE(run.parent->WaitForExit(milliseconds(20000)));
  const bool gone = testing::WaitUntilProcessGone(run.child, kChildGoneBound);
  if (!gone) testing::EndProcessById(run.child);
  EXPECT_TRUE(gone);
}

TEST(ProcessOwnership, AChildLaunchedWithoutTheOptionOutlivesItsParent) {
  ParentWithChild run = StartParent("unowned");
  ASSERT_NE(run.parent, nullptr);
  ASSERT_NE(run.child, 0u);
  ASSERT_TRUE(run.parent->Terminate(9));
  ASSERT_TRUE(run.parent->WaitForExit(milliseconds(20000)));
  // Past the time an owned child has to go, this one still runs.
  EXPECT_FALSE(testing::WaitUntilProcessGone(run.child, 2 * kChildGoneBound));
  EXPECT_TRUE(testing::EndProcessById(run.child));
  EXPECT_TRUE(testing::WaitUntilProcessGone(run.child, milliseconds(20000)));
}

}  // namespace
}  // namespace corvane::platform
