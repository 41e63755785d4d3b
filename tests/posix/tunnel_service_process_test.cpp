// The tunnel service in console mode as a real process, driven by corvanectl processes over the
// socket, as support would drive it.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "ipc_test_endpoint.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::QuoteWindowsArgument;
using std::chrono::milliseconds;

// A program run with the test's own endpoint in its environment, and a data folder named after
// it: tests run side by side, and a service replays the journals it finds.
std::string WithEndpoint(const std::string& endpoint, const std::string& program,
                         const std::string& arguments) {
  // The assignments before exec give only this program the variables, and exec replaces the shell
  // so that the launched process's id and exit code are the program's own; the data folder is the
  // endpoint plus ".data", so every endpoint gets its own.
  const std::string script = "CORVANE_IPC_ENDPOINT=" + QuoteWindowsArgument(endpoint) +
                             " CORVANE_DATA_HOME=" + QuoteWindowsArgument(endpoint + ".data") +
                             " exec " + QuoteWindowsArgument(testing::FixtureProgram(program)) +
                             " " + arguments;
  return "/bin/sh -c " + QuoteWindowsArgument(script);
}

// Reads in slices of up to 1024 bytes, waiting at most 200 ms each, until the wanted text appears,
// the pipe ends or 20 s pass; it returns everything read, which may run past the wanted text or
// fall short of it on a timeout.
std::string ReadUntil(platform::OutputPipe& pipe, const std::string& wanted) {
  std::string text;
  std::array<char, 1024> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const auto read = pipe.Read(buffer, milliseconds(200));
    if (read.status == platform::ReadResult::Status::kData) text.append(buffer.data(), read.size);
    if (read.status == platform::ReadResult::Status::kEnd) break;
  }
  return text;
}

// 999 stays when the launch fails or the process outlives the wait; Ctl uses 998 for an exit with
// no code.
struct CtlResult {
  std::uint32_t exit_code = 999;
  std::string out;
};

CtlResult Ctl(const std::string& endpoint, const std::string& arguments) {
  auto launched = platform::DefaultPlatform().processes.Launch(
      {WithEndpoint(endpoint, "corvanectl", arguments), platform::OutputCapture::kMerged});
  CtlResult result;
  if (!launched.process) return result;
  auto out = launched.process->TakeStdout();
  // The marker never appears in the output, so this reads until the pipe ends or the 20 s deadline
  // passes, collecting all the output.
  result.out = ReadUntil(*out, "\x01never");
  if (launched.process->WaitForExit(std::chrono::seconds(30))) {
    result.exit_code = launched.process->ExitCode().value_or(998);
  }
  return result;
}

class TunnelServiceProcessTest : public ::testing::Test {
 protected:
  // The stdin pipe is kept so that Enter (or closing the pipe) can stop the service; the banner
  // must arrive before the prompt.
  void SetUp() override {
    service_ = platform::DefaultPlatform().processes.Launch(
        {WithEndpoint(endpoint_, "CorvaneTunnel", "--console"),
         platform::OutputCapture::kStdoutOnly, true});
    ASSERT_NE(service_.process, nullptr);
    stdin_ = service_.process->TakeStdin();
    stdout_ = service_.process->TakeStdout();
    ASSERT_NE(ReadUntil(*stdout_, "Press Enter to stop...\n")
                  .find("Corvane tunnel service (console mode)\n"),
              std::string::npos);
  }
  void TearDown() override {
    if (service_.process && service_.process->IsRunning()) service_.process->Terminate(1);
  }

  std::string endpoint_ = testing::UniqueIpcEndpoint();
  platform::LaunchOutcome service_;
  std::unique_ptr<platform::InputPipe> stdin_;
  std::unique_ptr<platform::OutputPipe> stdout_;
};

// status prints two lines: the service's raw reply, then corvanectl's readable form of it.
TEST_F(TunnelServiceProcessTest, AnswersEveryCommandAndStopsOnEnter) {
  EXPECT_EQ(Ctl(endpoint_, "ipc ping").out, "OK\n");
  const CtlResult status = Ctl(endpoint_, "ipc status");
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.out, "OK running=0 tunnel=0 up=0 down=0\nrunning=no tunnel=no up=0 down=0\n");

  testing::TempDirectory directory;
  std::ofstream(directory.path() / "c.json") << "{\"outbounds\": []}";
  const CtlResult start =
      Ctl(endpoint_, "ipc start --proxy-only " + QuoteWindowsArgument(directory.Utf8("c.json")));
  // An ERR reply gives exit code 1; the message names the missing core.
  EXPECT_EQ(start.exit_code, 1u) << "the service finds no core where it looks";
  EXPECT_NE(start.out.find("ERR:Could not start proxy mode. Ensure xray.exe is in the xray folder "
                           "next to corvane.exe."),
            std::string::npos)
      << start.out;

  const CtlResult stop = Ctl(endpoint_, "ipc stop");
  EXPECT_EQ(stop.exit_code, 0u);
  EXPECT_EQ(stop.out, "OK\n");

  ASSERT_TRUE(stdin_->Write("\n"));
  EXPECT_TRUE(service_.process->WaitForExit(std::chrono::seconds(20)));
  EXPECT_EQ(service_.process->ExitCode(), 0u);
  // No service manager runs it any more: nothing is waited for.
  const CtlResult gone = Ctl(endpoint_, "ipc ping");
  // With no service listening, corvanectl exits at once with code 2 and a plain message instead of
  // waiting for a service manager.
  EXPECT_EQ(gone.exit_code, 2u) << gone.out;
  EXPECT_EQ(gone.out, "the tunnel service is not running\n");
}

TEST_F(TunnelServiceProcessTest, ASilentClientDoesNotStopOthersFromBeingServed) {
  // The connection is opened and never written to, so the ping below is answered only if one idle
  // client does not hold up the others.
  auto silent = platform::DefaultPlatform().ipc.Connect(endpoint_, milliseconds(20000));
  ASSERT_NE(silent.connection, nullptr);
  const CtlResult ping = Ctl(endpoint_, "ipc ping");
  EXPECT_EQ(ping.exit_code, 0u);
  EXPECT_EQ(ping.out, "OK\n");
  stdin_.reset();  // the end of input stops the service as Enter does
  EXPECT_TRUE(service_.process->WaitForExit(std::chrono::seconds(20)));
  EXPECT_EQ(service_.process->ExitCode(), 0u);
}

// "--Console" with a capital C is not taken as console mode; without a service manager the program
// must then exit with a nonzero code instead of running.
TEST(TunnelServiceProgram, WithoutAServiceManagerOnlyConsoleModeRuns) {
  auto launched = platform::DefaultPlatform().processes.Launch(
      {WithEndpoint(testing::UniqueIpcEndpoint(), "CorvaneTunnel", "--Console"),
       platform::OutputCapture::kMerged});
  ASSERT_NE(launched.process, nullptr);
  ASSERT_TRUE(launched.process->WaitForExit(std::chrono::seconds(20)));
  EXPECT_NE(launched.process->ExitCode(), 0u);
}

}  // namespace
}  // namespace corvane
