// Which processes the sweep ends, on a scripted process table that behaves as Windows documents
// it: a process of another account, one that cannot be opened and one whose image cannot be read
// are all there in the list, as they would be for a service, but are never this account's own.
#include "common/process_table.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "corvane/platform/command_journal.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

constexpr FileIdentity kOurs{7, 100};
constexpr FileIdentity kElsewhere{7, 200};
constexpr std::uint32_t kTimedOut = 258;  // the system's time-out number (WAIT_TIMEOUT)

struct ScriptedProcess {
  bool opens = true;  // false: gone, or the rights were refused
  bool callers_account = true;
  std::optional<FileIdentity> program = kOurs;
  std::uint32_t end_error = 0;
  bool ends_when_asked = true;  // false: still there when the wait runs out
};

class ScriptedTable final : public ProcessTable {
 public:
  std::map<std::uint32_t, ScriptedProcess> processes;
  std::optional<FileIdentity> program_file = kOurs;
  std::uint32_t list_error = 0;
  std::vector<std::uint32_t> ended;     // in the order they were asked to end
  std::vector<milliseconds> waits;      // each wait's bound, in order
  std::vector<std::string> listed_for;  // the paths Candidates was asked with

  std::optional<FileIdentity> IdentityOf(const std::string&) override { return program_file; }

  Listing Candidates(const std::string& program_path) override {
    listed_for.push_back(program_path);
    Listing listing;
    listing.system_error = list_error;
    if (list_error != 0) return listing;
    for (const auto& [id, process] : processes) listing.ids.push_back(id);
    return listing;
  }

  std::unique_ptr<OpenedProcess> Open(std::uint32_t id) override;
};

class ScriptedOpened final : public OpenedProcess {
 public:
  ScriptedOpened(ScriptedTable& table, std::uint32_t id) : table_(table), id_(id) {}
  ProcessFacts Facts() override {
    const ScriptedProcess& process = table_.processes.at(id_);
    return {process.callers_account, process.program};
  }
  std::uint32_t End() override {
    const ScriptedProcess& process = table_.processes.at(id_);
    if (process.end_error == 0) table_.ended.push_back(id_);
    return process.end_error;
  }
  std::uint32_t WaitForEnd(milliseconds wait) override {
    table_.waits.push_back(wait);
    return table_.processes.at(id_).ends_when_asked ? 0 : kTimedOut;
  }

 private:
  ScriptedTable& table_;
  const std::uint32_t id_;
};

std::unique_ptr<OpenedProcess> ScriptedTable::Open(std::uint32_t id) {
  if (!processes.at(id).opens) return nullptr;
  return std::make_unique<ScriptedOpened>(*this, id);
}

TEST(ProcessTableInstances, EndsOnlyThisAccountsProcessesOfTheSameFile) {
  ScriptedTable table;
  ScriptedProcess another_account;
  another_account.callers_account = false;
  ScriptedProcess another_file;
  another_file.program = kElsewhere;
  ScriptedProcess unopenable;
  unopenable.opens = false;
  ScriptedProcess image_unreadable;
  image_unreadable.program = std::nullopt;
  ScriptedProcess refuses_to_end;
  refuses_to_end.end_error = 5;
  ScriptedProcess lingers;
  lingers.ends_when_asked = false;
  table.processes = {{10, {}},
                     {11, another_account},
                     {12, another_file},
                     {13, unopenable},
                     {14, image_unreadable},
                     {15, refuses_to_end},
                     {16, lingers},
                     {17, {}}};
  ProcessTableInstances instances(table);

  const InstancesOutcome outcome = instances.EndAll("C:\\app\\xray\\xray.exe", milliseconds(500));
  EXPECT_EQ(outcome.problem, "");
  EXPECT_EQ(table.listed_for, std::vector<std::string>{"C:\\app\\xray\\xray.exe"});
  EXPECT_EQ(table.ended, (std::vector<std::uint32_t>{10, 16, 17}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reported;
  for (const EndedInstance& instance : outcome.instances)
    reported.emplace_back(instance.id, instance.system_error);
  EXPECT_EQ(reported, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {15, 5}, {10, 0}, {16, kTimedOut}, {17, 0}}));
}

TEST(ProcessTableInstances, TheWaitIsBoundedForAllTogether) {
  ScriptedTable table;
  table.processes = {{20, {}}, {21, {}}, {22, {}}};
  ProcessTableInstances instances(table);
  instances.EndAll("/opt/corvane/xray", milliseconds(3000));
  ASSERT_EQ(table.waits.size(), 3u);
  for (std::size_t i = 0; i < table.waits.size(); ++i) {
    EXPECT_LE(table.waits[i], milliseconds(3000));
    EXPECT_GE(table.waits[i], milliseconds::zero());
    if (i > 0) {
      EXPECT_LE(table.waits[i], table.waits[i - 1]) << "each waits what is left";
    }
  }
}

TEST(ProcessTableInstances, NothingIsLookedAtWithoutTheProgramFileOrTheList) {
  struct Case {
    const char* name;
    std::optional<FileIdentity> program_file;
    std::uint32_t list_error;
    const char* problem;
  };
  const Case cases[] = {
      {"program file unreadable", std::nullopt, 0, "the program file cannot be read"},
      {"process list unreadable", kOurs, 24, "the process list cannot be read (error 24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTable table;
    table.processes = {{30, {}}};
    table.program_file = c.program_file;
    table.list_error = c.list_error;
    ProcessTableInstances instances(table);
    const InstancesOutcome outcome = instances.EndAll("/opt/corvane/xray", milliseconds(100));
    EXPECT_EQ(outcome.problem, c.problem);
    EXPECT_TRUE(outcome.instances.empty());
    EXPECT_TRUE(table.ended.empty());
  }
}

TEST(RecordingProgramInstances, RecordsEachRequestInMemoryAndInTheJournal) {
  testing::TempDirectory directory;
  const std::string journal = directory.Utf8("recorded-commands.log");
  RecordingProgramInstances recording(DefaultPlatform().files, journal);
  EXPECT_TRUE(recording.EndAll("C:\\app\\xray\\tun2socks.exe", milliseconds(10)).instances.empty());
  EXPECT_TRUE(recording.EndAll("C:\\app\\xray\\xray.exe", milliseconds(10)).problem.empty());
  EXPECT_EQ(recording.Requests(),
            (std::vector<std::string>{"C:\\app\\xray\\tun2socks.exe", "C:\\app\\xray\\xray.exe"}));
  std::string text = testing::ReadWholeFile(directory.path() / "recorded-commands.log");
  std::erase(text, '\r');
  EXPECT_EQ(text,
            "end own instances of \"C:\\app\\xray\\tun2socks.exe\"\n"
            "end own instances of \"C:\\app\\xray\\xray.exe\"\n");
  recording.Clear();
  EXPECT_TRUE(recording.Requests().empty());
}

}  // namespace
}  // namespace corvane::platform
