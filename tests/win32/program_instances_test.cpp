// The Toolhelp process table for real, under Wine: copies of a test program, started by the test
// from folders of its own, are the only processes these tests ever end. Wine has one account, so
// the account check is proven on the scripted table in the unit tests.
#include "win32/process_table.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <utility>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

namespace fs = std::filesystem;

// The buffer holds 32768 wide characters, the longest path Windows allows. On failure the call
// returns 0 and the result is empty, which the caller asserts against. On success the string is
// trimmed to the characters copied.
std::wstring ShortPath(const fs::path& path) {
  std::wstring buffer(32768, L'\0');
  const DWORD size =
      GetShortPathNameW(path.wstring().c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(size);
  return buffer;
}

// A started copy, ended by the test however it ends.
struct Started {
  // Moving leaves the source's pointer null, so only one object ever ends a given copy. Move
  // assignment is deleted.
  explicit Started(std::unique_ptr<Process> started) : process(std::move(started)) {}
  Started(Started&&) = default;
  Started& operator=(Started&&) = delete;
  std::unique_ptr<Process> process;
  // Only a copy that still runs is ended, and the wait is bounded to 10 s.
  ~Started() {
    if (process && process->IsRunning()) {
      process->Terminate(1);
      process->WaitForExit(std::chrono::seconds(10));
    }
  }
};

// ends_with_parent keeps a copy from outliving the test program. A failed launch is recorded
// without stopping, so the caller must check process before using it.
Started Start(const std::wstring& program) {
  LaunchRequest request(QuoteWindowsArgument(WideToUtf8(program)) + " sleep:60000");
  request.ends_with_parent = true;
  Started started(DefaultPlatform().processes.Launch(request).process);
  EXPECT_NE(started.process, nullptr) << WideToUtf8(program);
  return started;
}

class Win32ProgramInstancesTest : public ::testing::Test {
 protected:
  Win32ProgramInstancesTest() {
    // The same fixture is copied three times: to our path, to the same file name in another
    // folder, and to another name in our folder. Only a match on the full path should end a copy.
    for (const fs::path& program : {ours_, elsewhere_, other_name_}) {
      fs::create_directories(program.parent_path());
      fs::copy_file(testing::FixtureProgram("corvane_test_child"), program);
    }
  }

  // root_ is declared first because the paths below are built from it in declaration order.
  // instances_ comes after table_, which it is constructed from.
  testing::TempDirectory root_{"corvane-instances"};
  const fs::path ours_ = root_.path() / L"Our Program Folder" / L"tun2socks.exe";
  const fs::path elsewhere_ = root_.path() / L"Another Program Folder" / L"tun2socks.exe";
  const fs::path other_name_ = root_.path() / L"Our Program Folder" / L"xray.exe";
  Win32ProcessTable table_;
  ProcessTableInstances instances_{table_};
};

TEST_F(Win32ProgramInstancesTest, EndsOurCopyWhateverThePathsSpellingAndNoOther) {
  const Started elsewhere = Start(elsewhere_.wstring());
  const Started other_name = Start(other_name_.wstring());
  ASSERT_TRUE(elsewhere.process && other_name.process);
  std::wstring upper = ours_.wstring();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  std::wstring forward = ours_.wstring();
  std::replace(forward.begin(), forward.end(), L'\\', L'/');
  const std::wstring short_form = ShortPath(ours_);
  ASSERT_FALSE(short_form.empty());
  // The folder's name has spaces, which gives it an 8.3 form when the volume makes short names. If
  // the two were equal, the 8.3 cases would prove nothing.
  ASSERT_NE(short_form, ours_.wstring()) << "the folder's name has an 8.3 form";
  struct Case {
    const char* name;
    std::wstring started_as;
    std::wstring asked_as;
  };
  const Case cases[] = {
      {"as started", ours_.wstring(), ours_.wstring()},
      {"in upper case", ours_.wstring(), upper},
      {"with forward slashes", ours_.wstring(), forward},
      {"with the long-path prefix", ours_.wstring(), L"\\\\?\\" + ours_.wstring()},
      {"in its 8.3 form", ours_.wstring(), short_form},
      {"started through its 8.3 form", short_form, ours_.wstring()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh copy of ours, because the one before was ended. The copy elsewhere
    // and the one under the other name stay up through every case.
    const Started ours = Start(c.started_as);
    ASSERT_NE(ours.process, nullptr);
    const InstancesOutcome outcome =
        instances_.EndAll(WideToUtf8(c.asked_as), std::chrono::seconds(10));
    EXPECT_EQ(outcome.problem, "");
    ASSERT_EQ(outcome.instances.size(), 1u);
    EXPECT_EQ(outcome.instances[0].id, ours.process->Id());
    EXPECT_EQ(outcome.instances[0].system_error, 0u);
    EXPECT_TRUE(ours.process->WaitForExit(std::chrono::seconds(10)));
    // Exit code 1 is expected from the copy that EndAll ended.
    EXPECT_EQ(ours.process->ExitCode(), 1u);
    EXPECT_TRUE(elsewhere.process->IsRunning());
    EXPECT_TRUE(other_name.process->IsRunning());
  }
  // After every case, a further call finds no copy of ours left to end.
  EXPECT_TRUE(
      instances_.EndAll(WideToUtf8(ours_.wstring()), std::chrono::seconds(10)).instances.empty())
      << "nothing of ours is left";
}

TEST_F(Win32ProgramInstancesTest, EndsEveryCopyOfOursTogether) {
  const Started first = Start(ours_.wstring());
  const Started second = Start(ours_.wstring());
  ASSERT_TRUE(first.process && second.process);
  const InstancesOutcome outcome =
      instances_.EndAll(WideToUtf8(ours_.wstring()), std::chrono::seconds(10));
  // Both copies are ended by the one call, each reported without a system error.
  ASSERT_EQ(outcome.instances.size(), 2u);
  for (const EndedInstance& instance : outcome.instances) EXPECT_EQ(instance.system_error, 0u);
  EXPECT_TRUE(first.process->WaitForExit(std::chrono::seconds(10)));
  EXPECT_TRUE(second.process->WaitForExit(std::chrono::seconds(10)));
}

TEST_F(Win32ProgramInstancesTest, AMissingProgramFileEndsNothing) {
  const InstancesOutcome outcome = instances_.EndAll(
      WideToUtf8((root_.path() / L"absent" / L"xray.exe").wstring()), std::chrono::seconds(1));
  // A path to a file that does not exist is reported as a problem and ends nothing.
  EXPECT_EQ(outcome.problem, "the program file cannot be read");
  EXPECT_TRUE(outcome.instances.empty());
}

TEST(Win32DefaultPlatform, EndsProgramInstancesForReal) {
  // The default platform uses ProcessTableInstances, so the tests above exercise the class it
  // really ends copies with.
  EXPECT_NE(dynamic_cast<ProcessTableInstances*>(&DefaultPlatform().program_instances), nullptr);
}

}  // namespace
}  // namespace corvane::platform::win32
