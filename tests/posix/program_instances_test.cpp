// The /proc process table for real: copies of a test program, started by the test from folders
// of its own, are the only processes these tests ever end.
#include "posix/process_table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform::posix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A copy of the test program at `path`, runnable by every account.
void PlaceProgram(const fs::path& path) {
  // Copies the fixture program and sets mode 0755, so another account may run it.
  fs::create_directories(path.parent_path());
  fs::copy_file(testing::FixtureProgram("corvane_test_child"), path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A started copy, ended by the test however it ends.
struct Started {
  explicit Started(std::unique_ptr<Process> started) : process(std::move(started)) {}
  // Move construction lets Start return the object; move assignment is deleted.
  Started(Started&&) = default;
  Started& operator=(Started&&) = delete;
  std::unique_ptr<Process> process;
  ~Started() {
    // A process that has already ended is left as it is; a running one is ended with code 1 and
    // waited for, up to 10 s.
    if (process && process->IsRunning()) {
      process->Terminate(1);
      process->WaitForExit(std::chrono::seconds(10));
    }
  }
};

// Waits (bounded) until the process runs the program at `path`, past any launching step.
bool RunsProgram(std::uint32_t id, const fs::path& path) {
  // Polling stops after 20 s, with a 5 ms pause between tries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  // fs::equivalent compares the /proc exe link's target with the path by file identity, so any
  // spelling matches; with the error_code overload, an unreadable or vanished entry gives false
  // instead of throwing.
  while (!fs::equivalent("/proc/" + std::to_string(id) + "/exe", path, error)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

Started Start(const fs::path& program, const std::string& prefix = "") {
  // The prefix lets another launcher such as setpriv run first; the program path is quoted, and
  // "sleep:60000" is passed on to the copy.
  LaunchRequest request(prefix + QuoteWindowsArgument(program.string()) + " sleep:60000");
  request.ends_with_parent = true;
  Started started(DefaultPlatform().processes.Launch(request).process);
  EXPECT_NE(started.process, nullptr) << program;
  if (started.process) {
    // The wait lasts until the process runs the copy itself, so a prefix launcher that has not yet
    // replaced itself is not mistaken for it.
    EXPECT_TRUE(RunsProgram(started.process->Id(), program)) << program;
  }
  return started;
}

class ProcProgramInstancesTest : public ::testing::Test {
 protected:
  ProcProgramInstancesTest() {
    // Three copies: ours, one with the same name in another folder, and one with another name in
    // our folder.
    for (const fs::path& program : {ours_, elsewhere_, other_name_}) PlaceProgram(program);
    // "link" points at the "ours" folder, giving link/xray as a further spelling of our path.
    fs::create_directory_symlink(root_.path() / "ours", root_.path() / "link");
  }

  testing::TempDirectory root_{"corvane-instances"};
  const fs::path ours_ = root_.path() / "ours" / "xray";
  const fs::path elsewhere_ = root_.path() / "elsewhere" / "xray";
  const fs::path other_name_ = root_.path() / "ours" / "tun2socks";
  ProcProcessTable table_;
  // instances_ is declared after table_, so the table it takes already exists when it is built.
  ProcessTableInstances instances_{table_};
};

TEST_F(ProcProgramInstancesTest, EndsOurCopyWhateverThePathsSpellingAndNoOther) {
  const Started elsewhere = Start(elsewhere_);
  const Started other_name = Start(other_name_);
  ASSERT_TRUE(elsewhere.process && other_name.process);
  // Four spellings of the same file: plain, with ".", through the link and through "..".
  for (const fs::path& spelling :
       {ours_, root_.path() / "ours" / "." / "xray", root_.path() / "link" / "xray",
        root_.path() / "elsewhere" / ".." / "ours" / "xray"}) {
    SCOPED_TRACE(spelling.string());
    // A fresh copy for each spelling, since every pass ends the one before.
    const Started ours = Start(ours_);
    ASSERT_NE(ours.process, nullptr);
    const InstancesOutcome outcome = instances_.EndAll(spelling.string(), std::chrono::seconds(10));
    EXPECT_EQ(outcome.problem, "");
    ASSERT_EQ(outcome.instances.size(), 1u);
    EXPECT_EQ(outcome.instances[0].id, ours.process->Id());
    EXPECT_EQ(outcome.instances[0].system_error, 0u);
    EXPECT_TRUE(ours.process->WaitForExit(std::chrono::seconds(10)));
    EXPECT_TRUE(elsewhere.process->IsRunning());
    EXPECT_TRUE(other_name.process->IsRunning());
  }
  // After the loop every copy of ours has ended, so nothing is found.
  const InstancesOutcome again = instances_.EndAll(ours_.string(), std::chrono::seconds(10));
  EXPECT_TRUE(again.instances.empty()) << "nothing of ours is left";
}

TEST_F(ProcProgramInstancesTest, EndsEveryCopyOfOursTogether) {
  const Started first = Start(ours_);
  const Started second = Start(ours_);
  ASSERT_TRUE(first.process && second.process);
  const InstancesOutcome outcome = instances_.EndAll(ours_.string(), std::chrono::seconds(10));
  // Both copies are ended by the one call, each without a system error.
  ASSERT_EQ(outcome.instances.size(), 2u);
  for (const EndedInstance& instance : outcome.instances) EXPECT_EQ(instance.system_error, 0u);
  EXPECT_TRUE(first.process->WaitForExit(std::chrono::seconds(10)));
  EXPECT_TRUE(second.process->WaitForExit(std::chrono::seconds(10)));
}

TEST_F(ProcProgramInstancesTest, AMissingProgramFileEndsNothing) {
  const InstancesOutcome outcome =
      instances_.EndAll((root_.path() / "absent" / "xray").string(), std::chrono::seconds(1));
  // A program file that cannot be read yields this problem text, and nothing is ended.
  EXPECT_EQ(outcome.problem, "the program file cannot be read");
  EXPECT_TRUE(outcome.instances.empty());
}

TEST_F(ProcProgramInstancesTest, AnotherAccountsCopyIsLeftAlone) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run a copy under another account";
  // Others need read and search rights on both folders to reach and run the copy as nobody.
  fs::permissions(root_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(root_.path() / "ours", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // nobody's copy: setpriv replaces itself with the program, keeping its process id.
  const Started theirs =
      Start(ours_, "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ");
  const Started ours = Start(ours_);
  ASSERT_TRUE(theirs.process && ours.process);
  const InstancesOutcome outcome = instances_.EndAll(ours_.string(), std::chrono::seconds(10));
  ASSERT_EQ(outcome.instances.size(), 1u);
  EXPECT_EQ(outcome.instances[0].id, ours.process->Id());
  EXPECT_TRUE(ours.process->WaitForExit(std::chrono::seconds(10)));
  // Only the copy owned by the running account is ended; nobody's copy keeps running.
  EXPECT_TRUE(theirs.process->IsRunning());
}

TEST(EffectiveUidFromStatus, ReadsTheSecondIdOfTheUidLine) {
  struct Case {
    const char* text;
    std::optional<uid_t> uid;
  };
  // The second id on a line that starts with "Uid:" is taken, so "Uid:" inside the Name line is
  // skipped and the third case gives 8 even without a final newline; a single id or ids that are
  // not numbers give nullopt.
  const Case cases[] = {
      {"Name:\txray\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\n", 1001},
      {"Uid:\t0\t0\t0\t0\n", 0},
      {"Name:\tUid:\t5\t6\nUid:\t7\t8\t7\t7", 8},
      {"Name:\txray\n", std::nullopt},
      {"Uid:\t1000\n", std::nullopt},
      {"Uid:\tx\ty\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveUidFromStatus(c.text), c.uid) << c.text;
  }
}

}  // namespace
}  // namespace corvane::platform::posix
