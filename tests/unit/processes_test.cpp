// The process port's contract, on the platform's own backend (POSIX here, Win32 under Wine).
#include "corvane/platform/processes.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "pipe_text.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

std::string ChildCommand(const std::string& steps) {
  return QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " + steps;
}

LaunchOutcome LaunchChild(const std::string& steps, OutputCapture capture) {
  return DefaultPlatform().processes.Launch(LaunchRequest{ChildCommand(steps), capture});
}

std::string ReadAll(OutputPipe& pipe, milliseconds bound = milliseconds(20000)) {
  return testing::ReadPipeToEnd(pipe, bound);
}

TEST(Processes, CapturesStandardOutputAndErrorSeparately) {
  LaunchOutcome launched =
      LaunchChild("out:to-out err:to-err out:-again", OutputCapture::kSeparate);
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  auto out = launched.process->TakeStdout();
  auto err = launched.process->TakeStderr();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ReadAll(*out), "to-out-again");
  EXPECT_EQ(ReadAll(*err), "to-err");
  EXPECT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
  EXPECT_EQ(launched.process->ExitCode(), 0u);
  EXPECT_EQ(launched.process->TakeStdout(), nullptr) << "a pipe is handed over once";
}

TEST(Processes, MergedCaptureCarriesBothStreamsInOrder) {
  LaunchOutcome launched = LaunchChild("out:1 err:2 out:3", OutputCapture::kMerged);
  ASSERT_NE(launched.process, nullptr);
  auto out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(launched.process->TakeStderr(), nullptr);
  EXPECT_EQ(ReadAll(*out), "123");
}

TEST(Processes, LargeOutputArrivesWhole) {
  LaunchOutcome launched = LaunchChild("outbytes:300000 exit:7", OutputCapture::kStdoutOnly);
  ASSERT_NE(launched.process, nullptr);
  auto out = launched.process->TakeStdout();
  EXPECT_EQ(ReadAll(*out).size(), 300000u);
  EXPECT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
  EXPECT_EQ(launched.process->ExitCode(), 7u);
}

TEST(Processes, WaitTimesOutOnARunningChildUntilItIsTerminated) {
  LaunchOutcome launched = LaunchChild("out:started sleep:60000", OutputCapture::kStdoutOnly);
  ASSERT_NE(launched.process, nullptr);
  auto out = launched.process->TakeStdout();
  std::array<char, 64> buffer{};
  ReadResult read = out->Read(buffer, milliseconds(20000));
  ASSERT_EQ(read.status, ReadResult::Status::kData);
  EXPECT_EQ(std::string(buffer.data(), read.size), "started");
  EXPECT_EQ(out->Read(buffer, milliseconds(50)).status, ReadResult::Status::kTimeout);

  EXPECT_FALSE(launched.process->WaitForExit(milliseconds(100)));
  EXPECT_TRUE(launched.process->IsRunning());
  EXPECT_FALSE(launched.process->ExitCode().has_value());

  EXPECT_TRUE(launched.process->Terminate(1));
  EXPECT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
  EXPECT_FALSE(launched.process->IsRunning());
  EXPECT_TRUE(launched.process->ExitCode().has_value());
  EXPECT_EQ(out->Read(buffer, milliseconds(20000)).status, ReadResult::Status::kEnd);
  EXPECT_FALSE(launched.process->Terminate(1)) << "an ended child cannot be ended again";
}

TEST(Processes, ConcurrentQueriesAgreeOnTheEnd) {
  LaunchOutcome launched = LaunchChild("sleep:200 exit:3", OutputCapture::kNone);
  ASSERT_NE(launched.process, nullptr);
  Process& process = *launched.process;
  std::thread poller([&] {
    while (process.IsRunning()) std::this_thread::yield();
  });
  EXPECT_TRUE(process.WaitForExit(milliseconds(20000)));
  poller.join();
  EXPECT_EQ(process.ExitCode(), 3u);
}

TEST(Processes, FeedsStandardInputThroughAPipe) {
  LaunchOutcome launched = DefaultPlatform().processes.Launch(
      LaunchRequest{ChildCommand("out:< cat out:>"), OutputCapture::kStdoutOnly, true});
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  auto in = launched.process->TakeStdin();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(launched.process->TakeStdin(), nullptr) << "handed over once";
  auto out = launched.process->TakeStdout();
  // Read while writing: the child echoes as it reads, and a full output pipe would stop it
  // reading its input (Windows pipes hold only a few kilobytes).
  std::string text;
  std::thread reader([&] { text = ReadAll(*out); });
  EXPECT_TRUE(in->Write("fed "));
  EXPECT_TRUE(in->Write(std::string(100000, 'i')));
  in.reset();  // the end of its input
  reader.join();
  EXPECT_EQ(text, "<fed " + std::string(100000, 'i') + ">");
  EXPECT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
}

TEST(Processes, StartsInTheRequestedWorkingDirectory) {
  testing::TempDirectory directory("corvane-cwd");
  LaunchRequest request{ChildCommand("cwd"), OutputCapture::kStdoutOnly};
  request.working_directory = directory.Utf8();
  LaunchOutcome launched = DefaultPlatform().processes.Launch(request);
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  auto out = launched.process->TakeStdout();
  EXPECT_TRUE(std::filesystem::equivalent(ReadAll(*out), directory.path()));

  request.working_directory = directory.Utf8("missing");
  EXPECT_EQ(DefaultPlatform().processes.Launch(request).process, nullptr);
}

TEST(Processes, RefusesWhatCannotBeLaunched) {
  const std::string missing =
      QuoteWindowsArgument(testing::FixtureProgram("corvane_no_such_program")) + " x";
  const std::string cases[] = {missing, "", std::string("prog\0arg", 8)};
  for (const std::string& line : cases) {
    LaunchOutcome launched = DefaultPlatform().processes.Launch(LaunchRequest{line});
    EXPECT_EQ(launched.process, nullptr) << line;
    EXPECT_NE(launched.system_error, 0u) << line;
  }
}

}  // namespace
}  // namespace corvane::platform
