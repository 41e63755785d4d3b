// The Win32 process launcher, the interpreter runner on top of it and the default platform,
// run for real under Wine (and Windows).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/command_runner.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"
#include "win32/file_system.h"
#include "win32/paths.h"
#include "win32/process_launcher.h"
#include "win32/route_table.h"
#include "win32/sockets.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FixtureProgram;
using corvane::testing::TempDirectory;
using corvane::testing::win32::ChildGuard;
using corvane::testing::win32::Drain;
using corvane::testing::win32::Drained;
using corvane::testing::win32::kNonAnsiName;
using corvane::testing::win32::PathFromUtf8;
using corvane::testing::win32::Quoted;
using corvane::testing::win32::TestHandle;
using corvane::testing::win32::Utf8;

// The fixture's steps need no quoting; its path is quoted for spaces in the build folder.
std::string ChildCommand(const std::vector<std::string>& steps) {
  // Builds the fixture child's command line. From the expected outputs below: out: writes to
  // stdout, err: writes to stderr, exit: sets the exit code and sleep: pauses in milliseconds.
  std::string line = Quoted(FixtureProgram("corvane_test_child"));
  for (const std::string& step : steps) line += " " + step;
  return line;
}

// Uses a fresh launcher on each call and no output capture by default. Callers that need to read
// output must pass a capture mode.
LaunchOutcome LaunchChild(const std::vector<std::string>& steps,
                          OutputCapture capture = OutputCapture::kNone) {
  Win32ProcessLauncher launcher;
  return launcher.Launch(LaunchRequest{ChildCommand(steps), capture});
}

// One launch with a capture mode. The trailing comments give the expected pipe presence, and
// exit_code is compared after the child is waited for.
struct CaptureCase {
  const char* name;
  OutputCapture capture;
  std::vector<std::string> steps;
  std::optional<std::string> expected_stdout;  // nullopt: no stdout pipe handed out
  std::optional<std::string> expected_stderr;  // nullopt: no stderr pipe handed out
  std::uint32_t exit_code;
};

class CaptureModes : public ::testing::TestWithParam<CaptureCase> {};

// Both pipes are drained before WaitForExit. With LargeOutput the child blocks on a full pipe
// until it is read, so waiting first would stall until the timeout.
TEST_P(CaptureModes, DeliverEachStreamWhereAsked) {
  const CaptureCase& c = GetParam();
  LaunchOutcome launched = LaunchChild(c.steps, c.capture);
  ASSERT_NE(launched.process, nullptr) << "error " << launched.system_error;
  EXPECT_EQ(launched.system_error, 0u);
  ChildGuard guard(launched.process.get());

  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  std::unique_ptr<OutputPipe> err = launched.process->TakeStderr();
  // Pipe presence must follow the mode: kNone hands out none, kStdoutOnly and kMerged hand out
  // stdout only, and kSeparate hands out both, even when stderr stays silent.
  ASSERT_EQ(out != nullptr, c.expected_stdout.has_value());
  ASSERT_EQ(err != nullptr, c.expected_stderr.has_value());
  if (out) {
    const Drained drained = Drain(*out);
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.text, *c.expected_stdout);
  }
  if (err) {
    const Drained drained = Drain(*err);
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.text, *c.expected_stderr);
  }
  ASSERT_TRUE(launched.process->WaitForExit(30s));
  EXPECT_EQ(launched.process->ExitCode(), c.exit_code);
  // A pipe is handed out once.
  EXPECT_EQ(launched.process->TakeStdout(), nullptr);
  EXPECT_EQ(launched.process->TakeStderr(), nullptr);
}

// In StdoutOnly the err: text appears nowhere. In Merged both streams share one pipe, so the
// writes arrive in the child's order as ABCD.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureModes,
    ::testing::Values(
        CaptureCase{"None", OutputCapture::kNone, {"exit:7"}, std::nullopt, std::nullopt, 7},
        CaptureCase{"StdoutOnly",
                    OutputCapture::kStdoutOnly,
                    {"out:hello", "err:discarded", "out:-world", "exit:3"},
                    "hello-world",
                    std::nullopt,
                    3},
        CaptureCase{"Separate",
                    OutputCapture::kSeparate,
                    {"out:to-stdout", "err:to-stderr", "exit:4"},
                    "to-stdout",
                    "to-stderr",
                    4},
        CaptureCase{"SeparateSilentStderr", OutputCapture::kSeparate, {"out:only"}, "only", "", 0},
        CaptureCase{"Merged",
                    OutputCapture::kMerged,
                    {"out:A", "err:B", "out:C", "err:D"},
                    "ABCD",
                    std::nullopt,
                    0},
        // Far more than a pipe buffer holds: the child must block on a full pipe and go on
        // once the parent reads, not lose or duplicate anything.
        CaptureCase{"LargeOutput",
                    OutputCapture::kStdoutOnly,
                    {"outbytes:1048576"},
                    std::string(1048576, 'x'),
                    std::nullopt,
                    0}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

// Each pair is the text given to exit: and the unsigned 32-bit code expected back.
class ExitCodes : public ::testing::TestWithParam<std::pair<std::string, std::uint32_t>> {};

// The exit code is read only after WaitForExit succeeded and IsRunning turned false.
TEST_P(ExitCodes, AreReportedOnceObserved) {
  LaunchOutcome launched = LaunchChild({"exit:" + GetParam().first});
  ASSERT_NE(launched.process, nullptr) << "error " << launched.system_error;
  ASSERT_TRUE(launched.process->WaitForExit(30s));
  EXPECT_FALSE(launched.process->IsRunning());
  EXPECT_EQ(launched.process->ExitCode(), GetParam().second);
}

// 255 and 65536 show that codes above one byte survive. -1 comes back as 0xFFFFFFFF because the
// code is an unsigned 32-bit value with all bits set.
INSTANTIATE_TEST_SUITE_P(Cases, ExitCodes,
                         ::testing::Values(std::pair<std::string, std::uint32_t>{"0", 0},
                                           std::pair<std::string, std::uint32_t>{"1", 1},
                                           std::pair<std::string, std::uint32_t>{"255", 255},
                                           std::pair<std::string, std::uint32_t>{"65536", 65536},
                                           std::pair<std::string, std::uint32_t>{"-1",
                                                                                 0xFFFFFFFFu}));

// The 30000 ms sleep keeps the child alive through every check made before Terminate. While it
// runs, Id is nonzero, a 50 ms wait times out and ExitCode is nullopt.
TEST(Win32Process, TimesOutOnASleepingChildThenTerminates) {
  LaunchOutcome launched = LaunchChild({"sleep:30000"});
  ASSERT_NE(launched.process, nullptr) << "error " << launched.system_error;
  Process& child = *launched.process;
  ChildGuard guard(&child);

  EXPECT_NE(child.Id(), 0u);
  EXPECT_FALSE(child.WaitForExit(50ms));
  EXPECT_TRUE(child.IsRunning());
  EXPECT_EQ(child.ExitCode(), std::nullopt);

  // The code passed to Terminate becomes the exit code. A second Terminate on the ended child
  // returns false and does not overwrite the 9.
  EXPECT_TRUE(child.Terminate(9));
  ASSERT_TRUE(child.WaitForExit(30s));
  EXPECT_FALSE(child.IsRunning());
  EXPECT_EQ(child.ExitCode(), 9u);

  // An ended child cannot be ended again, and its exit code stays.
  EXPECT_FALSE(child.Terminate(10));
  EXPECT_EQ(child.ExitCode(), 9u);
}

// A negative wait, down to milliseconds::min, must return at once with false instead of becoming a
// huge unsigned wait on the sleeping child. milliseconds::max is far beyond the DWORD range, so a
// truncated value could become a short wait; the quick child must still be seen to exit with 5.
TEST(Win32Process, WaitBoundsOutsideTheDwordRangeAreClamped) {
  LaunchOutcome sleeping = LaunchChild({"sleep:30000"});
  ASSERT_NE(sleeping.process, nullptr);
  ChildGuard guard(sleeping.process.get());
  // A negative timeout is "do not wait", not a huge unsigned one.
  EXPECT_FALSE(sleeping.process->WaitForExit(-1ms));
  EXPECT_FALSE(sleeping.process->WaitForExit(std::chrono::milliseconds::min()));

  // A timeout longer than a DWORD holds must neither wrap to a short wait nor hang.
  LaunchOutcome quick = LaunchChild({"exit:5"});
  ASSERT_NE(quick.process, nullptr);
  EXPECT_TRUE(quick.process->WaitForExit(std::chrono::milliseconds::max()));
  EXPECT_EQ(quick.process->ExitCode(), 5u);
}

// Id must be the system process id: opening it while the child sleeps and asking for its exit code
// gives STILL_ACTIVE.
TEST(Win32Process, IdNamesTheChild) {
  LaunchOutcome launched = LaunchChild({"sleep:30000"});
  ASSERT_NE(launched.process, nullptr);
  ChildGuard guard(launched.process.get());
  TestHandle opened(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, launched.process->Id()));
  ASSERT_TRUE(opened.valid()) << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(opened.get(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
}

// The Process object is destroyed at the end of the inner block, but the child must still be
// running. A zero-length wait returning WAIT_TIMEOUT shows this, and the test then ends the child
// itself.
TEST(Win32Process, DestroyingTheObjectLeavesTheChildRunning) {
  DWORD id = 0;
  {
    LaunchOutcome launched = LaunchChild({"sleep:30000"});
    ASSERT_NE(launched.process, nullptr);
    id = launched.process->Id();
  }
  TestHandle child(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
  ASSERT_TRUE(child.valid()) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(child.get(), 1);
  WaitForSingleObject(child.get(), 10000);
}

// Two threads poll IsRunning and one blocks in WaitForExit; all three must see the same end. Each
// poller adds to saw_running once, on its first loop that finds the child running.
TEST(Win32Process, SeveralThreadsObserveTheEndTogether) {
  LaunchOutcome launched = LaunchChild({"sleep:30000"});
  ASSERT_NE(launched.process, nullptr);
  Process& child = *launched.process;
  ChildGuard guard(&child);

  std::atomic<int> saw_running{0};
  std::atomic<int> saw_end{0};
  auto poll = [&] {
    bool counted = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child.IsRunning()) {
        saw_end.fetch_add(1);
        return;
      }
      if (!counted) {
        counted = true;
        saw_running.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(poll);
  threads.emplace_back(poll);
  threads.emplace_back([&] {
    if (child.WaitForExit(30s)) saw_end.fetch_add(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Terminate is held back until both pollers have counted the child as running. Without this a
  // poller could first see the child already ended, and saw_running would stay below 2.
  while (saw_running.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(child.Terminate(6));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(saw_running.load(), 2);
  // saw_end is 3 only if both pollers and the waiting thread all noticed the exit within their 30
  // s deadlines.
  EXPECT_EQ(saw_end.load(), 3);
  EXPECT_EQ(child.ExitCode(), 6u);
}

// The child prints ready and then sleeps, so the pipe stays open but silent.
TEST(Win32OutputPipe, TimesOutWhileTheChildIsSilentAndEndsAfterIt) {
  LaunchOutcome launched = LaunchChild({"out:ready", "sleep:30000"}, OutputCapture::kStdoutOnly);
  ASSERT_NE(launched.process, nullptr);
  ChildGuard guard(launched.process.get());
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);

  std::string text;
  std::array<char, 64> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A read may return fewer bytes than were written, so the loop gathers text until it reads
  // ready. End or error here would mean the child ended before sleeping.
  while (text != "ready" && std::chrono::steady_clock::now() < deadline) {
    const ReadResult read = out->Read(buffer, 1000ms);
    ASSERT_NE(read.status, ReadResult::Status::kEnd);
    ASSERT_NE(read.status, ReadResult::Status::kError);
    if (read.status == ReadResult::Status::kData) text.append(buffer.data(), read.size);
  }
  ASSERT_EQ(text, "ready");

  // With nothing written and the writer alive, a 0 ms read and a 30 ms read both time out rather
  // than report the end. After Terminate the same pipe reports kEnd.
  EXPECT_EQ(out->Read(buffer, 0ms).status, ReadResult::Status::kTimeout);
  EXPECT_EQ(out->Read(buffer, 30ms).status, ReadResult::Status::kTimeout);

  ASSERT_TRUE(launched.process->Terminate(2));
  ASSERT_TRUE(launched.process->WaitForExit(30s));
  EXPECT_EQ(out->Read(buffer, 30s).status, ReadResult::Status::kEnd);
  // The end stays the end.
  EXPECT_EQ(out->Read(buffer, 0ms).status, ReadResult::Status::kEnd);
}

// Reads go into a 7-byte window, storage[4] to storage[10], inside a 16-byte array filled with
// '#'. 10000 bytes need at least 1429 reads of up to 7 bytes, each of size 1 to 7.
TEST(Win32OutputPipe, NeverWritesBeyondTheBuffer) {
  LaunchOutcome launched = LaunchChild({"outbytes:10000"}, OutputCapture::kStdoutOnly);
  ASSERT_NE(launched.process, nullptr);
  ChildGuard guard(launched.process.get());
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);

  std::array<char, 16> storage{};
  storage.fill('#');
  const std::span<char> window(storage.data() + 4, 7);
  std::size_t total = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const ReadResult read = out->Read(window, 1000ms);
    ASSERT_NE(read.status, ReadResult::Status::kError);
    if (read.status == ReadResult::Status::kData) {
      ASSERT_GE(read.size, 1u);
      ASSERT_LE(read.size, window.size());
      total += read.size;
    }
    ended = read.status == ReadResult::Status::kEnd;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(total, 10000u);
  // The indexes listed are the bytes outside the window. Any change to them means a read wrote
  // past the span it was given.
  for (std::size_t i : {0u, 1u, 2u, 3u, 11u, 12u, 13u, 14u, 15u}) EXPECT_EQ(storage[i], '#') << i;
}

// No Terminate is needed here: the child prints x and exits.
TEST(Win32OutputPipe, AnEmptyBufferIsAnError) {
  LaunchOutcome launched = LaunchChild({"out:x"}, OutputCapture::kStdoutOnly);
  ASSERT_NE(launched.process, nullptr);
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  // An empty span gives kError without taking any data: the Drain that follows still gets the x.
  EXPECT_EQ(out->Read(std::span<char>(), 10ms).status, ReadResult::Status::kError);
  EXPECT_EQ(Drain(*out).text, "x");
  EXPECT_TRUE(launched.process->WaitForExit(30s));
}

// A handle the parent made inheritable for some other purpose must not leak into a child: if
// the child held the write end of this pipe, the reader would not see the pipe end until the
// child exits.
class HandleInheritance : public ::testing::TestWithParam<OutputCapture> {};

// The pipe is created inheritable before the launch, and the parent closes its write end after it.
// If the child had inherited the write end, the peek would still succeed. With no writer left, it
// must fail with ERROR_BROKEN_PIPE. Every capture mode is checked.
TEST_P(HandleInheritance, ChildGetsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  TestHandle reader(read_end);
  TestHandle writer(write_end);

  LaunchOutcome launched = LaunchChild({"sleep:30000"}, GetParam());
  ASSERT_NE(launched.process, nullptr);
  ChildGuard guard(launched.process.get());
  writer.Close();

  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleInheritance,
                         ::testing::Values(OutputCapture::kNone, OutputCapture::kStdoutOnly,
                                           OutputCapture::kSeparate, OutputCapture::kMerged));

// Six threads launch at once, each child printing its own index around a 50 ms pause. If pipes
// crossed between launches, a thread would read another child's text or miss the -done part.
TEST(Win32ProcessLauncher, ConcurrentLaunchesKeepTheirOwnPipes) {
  constexpr int kThreads = 6;
  std::array<std::string, kThreads> outputs;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only outputs[i], so the array needs no lock. A failed launch leaves its
    // slot empty, and the check below then fails.
    threads.emplace_back([i, &outputs] {
      LaunchOutcome launched = LaunchChild(
          {"out:child-" + std::to_string(i), "sleep:50", "out:-done"}, OutputCapture::kMerged);
      if (!launched.process) return;
      if (std::unique_ptr<OutputPipe> out = launched.process->TakeStdout()) {
        outputs[i] = Drain(*out).text;
      }
      launched.process->WaitForExit(30s);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outputs[i], "child-" + std::to_string(i) + "-done");
  }
}

// The fixture is copied into a folder and file named kNonAnsiName and started through its UTF-8
// path. The started output and exit code 12 prove that the copy at that path ran.
TEST(Win32ProcessLauncher, StartsAProgramWhosePathIsOutsideTheAnsiCodePage) {
  TempDirectory temp;
  const std::filesystem::path folder = temp.path() / kNonAnsiName;
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / (kNonAnsiName + u8".exe");
  std::filesystem::copy_file(PathFromUtf8(FixtureProgram("corvane_test_child")), copy);

  Win32ProcessLauncher launcher;
  LaunchOutcome launched = launcher.Launch(
      LaunchRequest{Quoted(Utf8(copy)) + " out:started exit:12", OutputCapture::kStdoutOnly});
  ASSERT_NE(launched.process, nullptr) << "error " << launched.system_error;
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Drain(*out).text, "started");
  ASSERT_TRUE(launched.process->WaitForExit(30s));
  EXPECT_EQ(launched.process->ExitCode(), 12u);
}

TEST(Win32ProcessLauncher, AMissingProgramReportsTheSystemError) {
  TempDirectory temp;
  Win32ProcessLauncher launcher;
  // Both the path without pipes and the path with separate pipes must report ERROR_FILE_NOT_FOUND
  // and give no process.
  for (const OutputCapture capture : {OutputCapture::kNone, OutputCapture::kSeparate}) {
    const LaunchOutcome launched =
        launcher.Launch(LaunchRequest{Quoted(temp.Utf8("missing.exe")) + " out:x", capture});
    EXPECT_EQ(launched.process, nullptr);
    EXPECT_EQ(launched.system_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
}

// The text appended to the quoted fixture path, and the system error its launch must report.
struct RefusedLine {
  const char* name;
  std::string command_line;
  std::uint32_t error;
};

class RefusedCommandLines : public ::testing::TestWithParam<RefusedLine> {};

// Cutting the line at the NUL or guessing at the bytes would start a different command.
TEST_P(RefusedCommandLines, AreNotStarted) {
  // Each line is tried without capture and with merged capture. Both must refuse it with the same
  // error and start nothing.
  const std::string line = Quoted(FixtureProgram("corvane_test_child")) + GetParam().command_line;
  Win32ProcessLauncher launcher;
  for (const OutputCapture capture : {OutputCapture::kNone, OutputCapture::kMerged}) {
    const LaunchOutcome launched = launcher.Launch(LaunchRequest{line, capture});
    EXPECT_EQ(launched.process, nullptr);
    EXPECT_EQ(launched.system_error, GetParam().error);
  }
}

// The length argument keeps the NUL inside the std::string; without it the constructor would stop
// at the NUL. The UTF-8 faults give ERROR_NO_UNICODE_TRANSLATION rather than a guessed conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLines,
    ::testing::Values(
        RefusedLine{"EmbeddedNul", std::string(" out:a\0b", 8), ERROR_INVALID_PARAMETER},
        RefusedLine{"TrailingNul", std::string(" out:a\0", 7), ERROR_INVALID_PARAMETER},
        RefusedLine{"InvalidUtf8", " out:\xC3(", ERROR_NO_UNICODE_TRANSLATION},
        RefusedLine{"EncodedSurrogate", " out:\xED\xA0\x80", ERROR_NO_UNICODE_TRANSLATION}),
    [](const ::testing::TestParamInfo<RefusedLine>& info) { return std::string(info.param.name); });

// An empty line is refused with ERROR_INVALID_PARAMETER even when stdout capture is requested.
TEST(Win32ProcessLauncher, AnEmptyCommandLineIsRefused) {
  Win32ProcessLauncher launcher;
  const LaunchOutcome launched = launcher.Launch(LaunchRequest{"", OutputCapture::kStdoutOnly});
  EXPECT_EQ(launched.process, nullptr);
  EXPECT_EQ(launched.system_error, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

// The command is appended after cmd.exe /C as it is, with no quoting. An empty command still
// leaves the trailing space.
TEST(Win32Interpreter, PrefixesTheCommandInterpreter) {
  EXPECT_EQ(InterpreterCommandLine("echo hi"), "cmd.exe /C echo hi");
  EXPECT_EQ(InterpreterCommandLine("route print -4"), "cmd.exe /C route print -4");
  EXPECT_EQ(InterpreterCommandLine(""), "cmd.exe /C ");
}

// CaptureOutput returns the interpreter's text untrimmed, including echo's CRLF.
TEST(Win32Interpreter, CapturesWhatACommandPrints) {
  Win32ProcessLauncher launcher;
  InterpreterCommandRunner runner(launcher);
  EXPECT_EQ(runner.CaptureOutput("echo corvane", 30s), "corvane\r\n");
}

// The marker file is the only evidence the hidden child ran; created and a zero system_error alone
// do not prove it.
TEST(Win32Interpreter, RunsAProgramHidden) {
  TempDirectory temp;
  const std::string marker = temp.Utf8("ran");
  Win32ProcessLauncher launcher;
  InterpreterCommandRunner runner(launcher);
  const RunOutcome outcome =
      runner.RunHidden(Quoted(FixtureProgram("corvane_test_child")) + " touch:" + marker, 30s);
  EXPECT_TRUE(outcome.created);
  EXPECT_EQ(outcome.system_error, 0u);
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "ran"));
}

// Four threads call DefaultPlatform at the same time and must all get the same address, so the
// first concurrent use still builds a single instance. The casts then check each backend's
// concrete type.
TEST(Win32DefaultPlatform, IsOneSetOfWin32Backends) {
  std::array<Platform*, 4> seen{};
  std::vector<std::thread> threads;
  for (Platform*& slot : seen) {
    threads.emplace_back([&slot] { slot = &DefaultPlatform(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (Platform* platform : seen) EXPECT_EQ(platform, &DefaultPlatform());

  Platform& platform = DefaultPlatform();
  EXPECT_NE(dynamic_cast<Win32ProcessLauncher*>(&platform.processes), nullptr);
  EXPECT_NE(dynamic_cast<InterpreterCommandRunner*>(&platform.shell), nullptr);
  // On Windows the network tools run for real, through the same runner.
  EXPECT_EQ(&platform.system_tools, &platform.shell);
  EXPECT_NE(dynamic_cast<Win32Sockets*>(&platform.sockets), nullptr);
  EXPECT_NE(dynamic_cast<Win32RouteTable*>(&platform.routes), nullptr);
  EXPECT_NE(dynamic_cast<Win32Paths*>(&platform.paths), nullptr);
  EXPECT_NE(dynamic_cast<Win32FileSystem*>(&platform.files), nullptr);
  // A command run through system_tools returns its output the same way as shell.
  EXPECT_EQ(platform.system_tools.CaptureOutput("echo tools", 30s), "tools\r\n");
}

}  // namespace
}  // namespace corvane::platform::win32
