/*
 * Checks the POSIX backends one at a time against the real system: file operations of
 * PosixFileSystem, PosixPaths and its CORVANE_DATA_HOME handling, the /proc stat parser, local
 * time against localtime_r, name resolution, shell command lines, the process launcher, and how
 * DefaultPlatform records network tools and program endings instead of running them. Tests use
 * their own temporary folders, and the one that changes an environment variable puts back any
 * earlier value. The launcher tests read the child's merged output until it stops and then wait
 * for its exit.
 */
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "corvane/engine/hidden_commands.h"
#include "corvane/platform/local_time.h"
#include "corvane/platform/platform.h"
#include "posix/file_system.h"
#include "posix/paths.h"
#include "posix/process_liveness.h"
#include "posix/sockets.h"
#include "test_environment.h"

namespace corvane::platform::posix {
namespace {

namespace fs = std::filesystem;

TEST(PosixFileSystem, RenameNeverReplaces) {
  testing::TempDirectory directory;
  PosixFileSystem files;
  const std::string from = directory.Utf8("from"), to = directory.Utf8("to");
  ASSERT_TRUE(files.AppendText(from, "new"));
  ASSERT_TRUE(files.AppendText(to, "old"));
  // An existing target makes the rename fail, and the target keeps its old content.
  EXPECT_FALSE(files.RenameNoReplace(from, to));
  EXPECT_EQ(testing::ReadWholeFile(to), "old");
  ASSERT_TRUE(files.RemoveFile(to));
  EXPECT_TRUE(files.RenameNoReplace(from, to));
  EXPECT_EQ(testing::ReadWholeFile(to), "new");
  EXPECT_FALSE(fs::exists(from));
  // After a successful move the source is gone, so a second rename fails.
  EXPECT_FALSE(files.RenameNoReplace(from, to)) << "the source is gone";
}

TEST(PosixFileSystem, SizesDirectoriesAndRefusals) {
  testing::TempDirectory directory;
  PosixFileSystem files;
  const std::string dir = directory.Utf8("sub");
  EXPECT_TRUE(files.MakeDirectory(dir));
  EXPECT_FALSE(files.MakeDirectory(dir)) << "exists already";
  // A missing file gives nullopt, not a size of 0.
  EXPECT_EQ(files.SizeOf(directory.Utf8("sub/none")), std::nullopt);
  ASSERT_TRUE(files.AppendText(directory.Utf8("sub/f"), "abc\n"));
  ASSERT_TRUE(files.AppendText(directory.Utf8("sub/f"), "de"));
  // The two appends add 4 and 2 bytes, for 6 in all.
  EXPECT_EQ(files.SizeOf(directory.Utf8("sub/f")), 6u);
  // The path carries an embedded NUL after "sub/f"; each call must refuse it rather than act on
  // the existing "sub/f" before the NUL.
  const std::string with_nul = directory.Utf8("sub/f") + std::string("\0x", 2);
  EXPECT_FALSE(files.AppendText(with_nul, "x"));
  EXPECT_FALSE(files.MakeDirectory(with_nul));
  EXPECT_EQ(files.SizeOf(with_nul), std::nullopt);
  EXPECT_FALSE(files.RemoveFile(with_nul));
  // Appending never creates the missing parent folder.
  EXPECT_FALSE(files.AppendText(directory.Utf8("missing/f"), "x"));
}

TEST(PosixPaths, DataFoldersFollowTheDataHomeWhenItIsSet) {
  PosixPaths paths;
  const char* saved = std::getenv("CORVANE_DATA_HOME");
  // The value is copied at once, because setenv below may invalidate the pointer that getenv
  // returned.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("CORVANE_DATA_HOME", "/srv/corvane-test", 1);
  EXPECT_EQ(paths.ServiceDataDirectory(), "/srv/corvane-test/service");
  EXPECT_EQ(paths.UserDataDirectory(), "/srv/corvane-test/user");
  ::setenv("CORVANE_DATA_HOME", "relative/folder", 1);  // ignored: only an absolute path counts
  // A relative data home falls back to the same default as an unset one.
  EXPECT_EQ(paths.ServiceDataDirectory(), "/var/tmp/corvane/service");
  ::unsetenv("CORVANE_DATA_HOME");
  EXPECT_EQ(paths.ServiceDataDirectory(), "/var/tmp/corvane/service");
  // Without a data home, user data lives in a "corvane" folder under the roaming application data
  // folder.
  EXPECT_EQ(paths.UserDataDirectory(), paths.RoamingAppDataDirectory() + "/corvane");
  // The variable is restored only if it was set before; otherwise it stays unset.
  if (saved != nullptr) ::setenv("CORVANE_DATA_HOME", previous.c_str(), 1);
}

TEST(PosixFileSystem, DurableAppendsAddBytesUnchangedAndRefuseLinks) {
  const testing::TempDirectory directory;
  PosixFileSystem files;
  const std::string path = directory.Utf8("journal");
  ASSERT_TRUE(files.AppendDurably(path, "first\r\n"));
  ASSERT_TRUE(files.AppendDurably(path, "second\n"));
  // Bytes are appended as given; the CR LF ending is kept as it is.
  EXPECT_EQ(testing::ReadWholeFile(path), "first\r\nsecond\n");
  fs::create_symlink(path, directory.path() / "link");
  // A link is refused even though it points at the journal itself, and the journal stays
  // unchanged.
  EXPECT_FALSE(files.AppendDurably(directory.Utf8("link"), "through a link\n"));
  EXPECT_FALSE(files.AppendDurably(directory.Utf8("missing/journal"), "x\n"));
  EXPECT_EQ(testing::ReadWholeFile(path), "first\r\nsecond\n");
}

TEST(ProcStat, ReadsTheStateAndStartAfterTheLastParenthesis) {
  // Fields 4 to 21, then the start time (field 22) and one more.
  const std::string middle = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
  // The command name "a) b) c" contains ')' itself, so the parser must split after the last ')',
  // then read the state 'S', 18 fields, the start time 424242 and one more field.
  const auto parsed = ParseProcStat("123 (a) b) c) S" + middle + " 424242 23");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->state, 'S');
  EXPECT_EQ(parsed->start_ticks, 424242u);
  EXPECT_EQ(ParseProcStat("123 (zombie) Z" + middle + " 99")->state, 'Z');
  // Too few fields after the state gives nullopt.
  EXPECT_EQ(ParseProcStat("123 (short) S 1 2 3"), std::nullopt);
  // The fields stop just before the start time, so it is missing.
  EXPECT_EQ(ParseProcStat("123 (short) S" + middle), std::nullopt);
  EXPECT_EQ(ParseProcStat("no parenthesis S" + middle + " 99"), std::nullopt);
  // A start time with a trailing letter is rejected, not read as 99.
  EXPECT_EQ(ParseProcStat("1 (x) S" + middle + " 99x"), std::nullopt);
  // The state must be a single character.
  EXPECT_EQ(ParseProcStat("1 (x) SS" + middle + " 99"), std::nullopt);
}

TEST(PosixPaths, ExecutableDirectoryHoldsTheTests) {
  PosixPaths paths;
  const std::string directory = paths.ExecutableDirectory();
  // The fixture program corvane_test_child is built next to the test executable.
  EXPECT_TRUE(fs::exists(fs::path(directory) / "corvane_test_child"));
  const TunnelLogLocation log = paths.TunnelLog();
  EXPECT_EQ(log.current_file, log.log_directory + "/tunnel.log");
  EXPECT_EQ(log.previous_file, log.current_file + ".old");
}

TEST(PosixLocalTime, MatchesTheCRuntime) {
  // The epoch, a fixed instant and the current time are each compared field by field with
  // localtime_r.
  for (const std::time_t seconds : {std::time_t{0}, std::time_t{1700000000}, std::time(nullptr)}) {
    std::tm expected{};
    ASSERT_NE(::localtime_r(&seconds, &expected), nullptr);
    const std::tm got = ToLocalTime(seconds);
    EXPECT_EQ(got.tm_year, expected.tm_year);
    EXPECT_EQ(got.tm_yday, expected.tm_yday);
    EXPECT_EQ(got.tm_hour, expected.tm_hour);
    EXPECT_EQ(got.tm_sec, expected.tm_sec);
  }
}

TEST(PosixSockets, ResolvesLoopbackAndRefusesNul) {
  PosixSockets sockets;
  EXPECT_EQ(sockets.ResolveFirstIPv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(sockets.ResolveFirstIPv4("localhost"), "127.0.0.1");
  // An embedded NUL gives an empty result rather than the address of "localhost".
  EXPECT_EQ(sockets.ResolveFirstIPv4(std::string("localhost\0x", 11)), "");
}

TEST(PosixInterpreter, RunsCommandLinesThroughTheShell) {
  // The whole command is wrapped in double quotes with its inner double quotes escaped, so the
  // shell receives it as a single -c argument and $HOME is left for the shell to expand.
  EXPECT_EQ(InterpreterCommandLine("echo 'a b' \"$HOME\""),
            "/bin/sh -c \"echo 'a b' \\\"$HOME\\\"\"");
  const auto output = DefaultPlatform().shell.CaptureOutput("printf '%s|' \"a b\" c",
                                                            std::chrono::milliseconds(20000));
  // "a b" reaches printf as a single argument, so the output has exactly two fields.
  EXPECT_EQ(output, "a b|c|");
}

// Owned and restricted children are forked and executed by the launcher itself, which then
// looks a bare program name up in PATH as posix_spawnp does; a restricted child cannot gain
// privileges through exec (the kernel's no-new-privileges flag, read back from /proc).
TEST(PosixProcessLauncher, OwnedChildrenFindBareNamesInThePathAndRestrictedOnesGainNothing) {
  // grep prints the child's NoNewPrivs line, and exit 3 checks that the exit code comes back
  // unchanged.
  LaunchRequest request("sh -c \"grep NoNewPrivs /proc/self/status; exit 3\"",
                        OutputCapture::kMerged);
  request.ends_with_parent = true;
  for (const bool restricted : {false, true}) {
    request.restricted_rights = restricted;
    LaunchOutcome launched = DefaultPlatform().processes.Launch(request);
    ASSERT_NE(launched.process, nullptr) << launched.system_error;
    std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
    std::string text;
    std::array<char, 256> buffer{};
    for (;;) {
      const ReadResult read = out->Read(buffer, std::chrono::milliseconds(20000));
      // Reading stops on the first result that is not data, which is the end of the output or a
      // timeout.
      if (read.status != ReadResult::Status::kData) break;
      text.append(buffer.data(), read.size);
    }
    ASSERT_TRUE(launched.process->WaitForExit(std::chrono::milliseconds(20000)));
    EXPECT_EQ(launched.process->ExitCode(), 3u);
    // The flag is 0 for an owned child and 1 for a restricted one.
    EXPECT_EQ(text, restricted ? "NoNewPrivs:\t1\n" : "NoNewPrivs:\t0\n");
  }
  request.command_line = "corvane-no-such-program-anywhere x";
  const LaunchOutcome missing = DefaultPlatform().processes.Launch(request);
  EXPECT_EQ(missing.process, nullptr);
  // A bare name found nowhere in PATH gives no process and ENOENT.
  EXPECT_EQ(missing.system_error, static_cast<std::uint32_t>(ENOENT));
}

TEST(PosixDefaultPlatform, NetworkToolsAndTheEndingOfProgramsAreRecordedNotRun) {
  // A dynamic_cast to a reference throws std::bad_cast if the default platform's member is not the
  // recording type.
  auto& tools = dynamic_cast<RecordingCommandRunner&>(DefaultPlatform().system_tools);
  auto& instances = dynamic_cast<RecordingProgramInstances&>(DefaultPlatform().program_instances);
  tools.Clear();
  instances.Clear();
  // A copy of a program, started from a folder of the test's own, that a real sweep would end.
  testing::TempDirectory folder{"corvane-recorded-sweep"};
  const std::string program = folder.Utf8("xray");
  fs::copy_file(testing::FixtureProgram("corvane_test_child"), program);
  LaunchRequest request(program + " sleep:60000");
  request.ends_with_parent = true;
  const LaunchOutcome copy = DefaultPlatform().processes.Launch(request);
  ASSERT_NE(copy.process, nullptr);

  // The sweep names the running copy's own path, yet the copy is still running below, so the
  // ending was only recorded.
  KillTunnelProcesses(DefaultPlatform().program_instances, std::nullopt, program);
  EXPECT_TRUE(RunHiddenCommand("route delete 0.0.0.0 mask 0.0.0.0 10.0.85.1", 15000));
  // The route command was recorded word for word and not run.
  EXPECT_EQ(tools.CommandLines(),
            (std::vector<std::string>{"route delete 0.0.0.0 mask 0.0.0.0 10.0.85.1"}));
  EXPECT_EQ(instances.Requests(), (std::vector<std::string>{program}));
  EXPECT_TRUE(copy.process->IsRunning());
  // The test ends its copy itself, since the sweep did not.
  copy.process->Terminate(1);
  EXPECT_TRUE(copy.process->WaitForExit(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace corvane::platform::posix
