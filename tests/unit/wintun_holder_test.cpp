/*
 * Tests WintunHolder against a fake loader and module that record each call in a shared
 * WintunLedger and log lines captured through a ScopedTunnelLogSink, so each test can check the
 * exact order of load, resolve, open, create, close and free. The holder finds the library through
 * FindWintunDll, loads it, resolves its exports, then opens the persistent "Corvane" adapter or
 * creates it when open fails. Failed searches, loads and exports leave nothing held, so the next
 * ensure starts again. Further tests pin FindWintunDll's six-place search order and
 * IsWintunAdapterPresent's exact, case-sensitive name match.
 */
#include "corvane/engine/wintun_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/engine/tunnel_log.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

// What the fake library saw, in order, and what it holds.
struct WintunLedger {
  // Each fake operation appends one line here, such as "load <path>", "open Corvane", "close #1"
  // or "free"; TakeCalls empties it so a check sees only calls made since the last take.
  std::vector<std::string> calls;
  std::set<std::string> adapters;  // names the fake open finds
  std::uint32_t create_error = 0;  // when not 0, create fails with it
  // Raised by each FakeModule constructor and lowered by its destructor, so it shows whether the
  // holder still owns a loaded library.
  int live_modules = 0;
  // Handles start at 1 and grow by one for each successful open or create, which is why the first
  // adapter closes as "close #1".
  std::uintptr_t next_handle = 1;
};

// Turns the opaque handle back into the integer NewHandle put in it, for the "close #N" record.
std::uintptr_t HandleNumber(platform::WintunAdapterHandle adapter) {
  return reinterpret_cast<std::uintptr_t>(adapter);
}

class FakeModule final : public platform::WintunModule {
 public:
  FakeModule(WintunLedger& ledger, bool all_exports) : ledger_(ledger), all_exports_(all_exports) {
    ++ledger_.live_modules;
  }
  // "free" is recorded after any "close" the holder issued first, so the ledger shows the adapter
  // being closed before its library goes.
  ~FakeModule() override {
    --ledger_.live_modules;
    ledger_.calls.push_back("free");
  }
  bool ResolveExports() override {
    ledger_.calls.push_back("resolve");
    // Returning false makes the holder take the library as lacking its exports and drop it at
    // once.
    return all_exports_;
  }
  platform::WintunCallResult OpenAdapter(const std::string& name) override {
    ledger_.calls.push_back("open " + name);
    // An unknown name fails with a null handle and error 2; the holder then goes on to create, as
    // the tests' open-then-create sequences show.
    if (ledger_.adapters.count(name) == 0) return {nullptr, 2};
    return {NewHandle(), 0};
  }
  platform::WintunCallResult CreateAdapter(const std::string& name,
                                           const std::string& tunnel_type) override {
    ledger_.calls.push_back("create " + name + "/" + tunnel_type);
    // A set create_error fails before the name is recorded, so every later attempt opens, fails
    // and creates again.
    if (ledger_.create_error != 0) return {nullptr, ledger_.create_error};
    // Recording the name lets a later open find the adapter, even after it has been closed.
    ledger_.adapters.insert(name);
    return {NewHandle(), 0};
  }
  void CloseAdapter(platform::WintunAdapterHandle adapter) override {
    // Closing leaves the name in adapters, so the adapter outlives the handle and the next hold
    // reaches it by open alone.
    ledger_.calls.push_back("close #" + std::to_string(HandleNumber(adapter)));
  }

 private:
  platform::WintunAdapterHandle NewHandle() {
    return reinterpret_cast<platform::WintunAdapterHandle>(ledger_.next_handle++);
  }

  WintunLedger& ledger_;
  const bool all_exports_;
};

// Each load takes the next scripted outcome; once the script is used up, loads succeed with
// every export present.
struct LoadOutcome {
  std::uint32_t error = 0;  // not 0: the load fails with it
  bool all_exports = true;
};

class FakeLoader final : public platform::WintunLoader {
 public:
  explicit FakeLoader(WintunLedger& ledger) : ledger_(ledger) {}
  // The path is recorded before the script is read, so a failed load still appears in the calls.
  platform::WintunLoadResult Load(const std::string& path) override {
    ledger_.calls.push_back("load " + path);
    LoadOutcome outcome;
    if (!script.empty()) {
      outcome = script.front();
      script.pop_front();
    }
    // A failed load returns no module, so live_modules stays unchanged and nothing is freed
    // afterwards.
    if (outcome.error != 0) return {nullptr, outcome.error};
    return {std::make_unique<FakeModule>(ledger_, outcome.all_exports), 0};
  }

  // Public so tests can queue outcomes; an empty script makes every load succeed with all exports
  // present.
  std::deque<LoadOutcome> script;

 private:
  WintunLedger& ledger_;
};

class FakePaths final : public platform::Paths {
 public:
  explicit FakePaths(std::string program_directory)
      : program_directory_(std::move(program_directory)) {}
  // Only ExecutableDirectory matters to these tests; the log location is left at its default.
  platform::TunnelLogLocation TunnelLog() override { return {}; }
  std::string ExecutableDirectory() override { return program_directory_; }

 private:
  std::string program_directory_;
};

// Makes parent folders and writes one byte, giving a regular file that the library search accepts.
void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).put('M');
}

class WintunHolderTest : public ::testing::Test {
 protected:
  // Puts the library at work/xray/wintun.dll, the first place searched when the working directory
  // is "work".
  WintunHolderTest() {
    Touch(directory_.path() / "work" / "xray" / "wintun.dll");
    // The holder gets the working directory through this callback; the program directory comes
    // from paths_.
    holder_.emplace(loader_, paths_, [this] { return directory_.Utf8("work"); });
  }

  std::string Path(const std::string& relative) const { return directory_.Utf8(relative); }
  // std::exchange hands back what was collected and leaves the vector empty for the next check.
  std::vector<std::string> TakeLines() { return std::exchange(lines_, {}); }
  std::vector<std::string> TakeCalls() { return std::exchange(ledger_.calls, {}); }

  // Declaration order matters: directory_ is built before paths_ reads it and ledger_ before
  // loader_, while holder_ comes last so it is destroyed first, while the ledger and log sink
  // still exist to receive its close and free.
  TempDirectory directory_{"corvane-wintun"};
  WintunLedger ledger_;
  FakeLoader loader_{ledger_};
  FakePaths paths_{directory_.Utf8("program")};
  std::vector<std::string> lines_;
  // Routes every tunnel log line into lines_ for as long as the fixture lives.
  ScopedTunnelLogSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
  // Held in an optional so a test can destroy the holder with reset() and inspect its teardown
  // calls.
  std::optional<WintunHolder> holder_;
};

TEST_F(WintunHolderTest, CreatesTheAdapterWhenOpenFindsNone) {
  const std::string library = Path("work/xray/wintun.dll");
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "WintunHolder: loaded " + library,
                             "WintunHolder: persistent Corvane adapter ready",
                         }));
  // Open finds nothing, so create follows, with the adapter name "Corvane" and tunnel type
  // "Corvane WinTUN".
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"load " + library, "resolve", "open Corvane",
                                                   "create Corvane/Corvane WinTUN"}));
}

TEST_F(WintunHolderTest, SecondEnsureAnswersAtOnceAndLogsNothing) {
  ASSERT_TRUE(holder_->EnsurePersistentAdapter());
  TakeLines();
  TakeCalls();
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(WintunHolderTest, OpensAnExistingAdapterWithoutCreating) {
  ledger_.adapters.insert("Corvane");
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"load " + Path("work/xray/wintun.dll"),
                                                   "resolve", "open Corvane"}));
  EXPECT_EQ(TakeLines().back(), "WintunHolder: persistent Corvane adapter ready");
}

// The error is printed as an unsigned decimal: 0xE0000246 comes out as 3758096966.
TEST_F(WintunHolderTest, OpenAndCreateFailingLogsTheErrorInDecimal) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {5, "5"},
      {0xE0000246u, "3758096966"},
  };
  for (const auto& [error, text] : cases) {
    ledger_.create_error = error;
    EXPECT_FALSE(holder_->EnsurePersistentAdapter()) << text;
    EXPECT_EQ(TakeLines().back(), "WintunHolder: could not create/open Corvane adapter: " + text);
  }
  // The library stays loaded between attempts; each attempt opens, then creates.
  EXPECT_EQ(ledger_.live_modules, 1);
  const std::vector<std::string> calls = TakeCalls();
  // Only the last four calls are compared: the two attempts each issue open then create, with no
  // load between them.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"open Corvane", "create Corvane/Corvane WinTUN",
                                      "open Corvane", "create Corvane/Corvane WinTUN"}));
  ledger_.create_error = 0;
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
}

TEST_F(WintunHolderTest, ReleaseClosesTheAdapterAndKeepsTheLibrary) {
  ASSERT_TRUE(holder_->EnsurePersistentAdapter());
  TakeLines();
  TakeCalls();
  holder_->ReleaseForVpnSession();
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"WintunHolder: released adapter for VPN session"}));
  // Handle 1 is the one the first create returned.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"close #1"}));
  EXPECT_EQ(ledger_.live_modules, 1);

  // The adapter exists now, so the next hold opens it, without loading again.
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  // Open succeeds because the fake's create recorded the name and its close did not remove it.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"open Corvane"}));
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"WintunHolder: persistent Corvane adapter ready"}));
}

// With nothing held, each release still logs its line but calls neither the loader nor the module.
TEST_F(WintunHolderTest, ReleaseWithNothingHeldStillLogs) {
  holder_->ReleaseForVpnSession();
  holder_->ReleaseForVpnSession();
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>(2, "WintunHolder: released adapter for VPN session")));
  EXPECT_TRUE(TakeCalls().empty()) << "releasing loads nothing";
}

// A module lacking exports is freed right after "resolve", leaving live_modules at 0, and the next
// ensure searches afresh, this time finding work/wintun.dll, the second place in the order.
TEST_F(WintunHolderTest, MissingExportsFreeTheLibraryAndTheNextEnsureSearchesAgain) {
  loader_.script.push_back(LoadOutcome{0, false});
  EXPECT_FALSE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"WintunHolder: missing Wintun exports"}));
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"load " + Path("work/xray/wintun.dll"), "resolve", "free"}));
  EXPECT_EQ(ledger_.live_modules, 0);

  // The search runs again: the library has moved to the working directory itself.
  fs::remove(directory_.path() / "work" / "xray" / "wintun.dll");
  Touch(directory_.path() / "work" / "wintun.dll");
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeLines().front(), "WintunHolder: loaded " + Path("work/wintun.dll"));
  EXPECT_EQ(TakeCalls().front(), "load " + Path("work/wintun.dll"));
}

TEST_F(WintunHolderTest, FailedLoadIsTriedAgainOnTheNextCall) {
  loader_.script.push_back(LoadOutcome{126, true});
  EXPECT_FALSE(holder_->EnsurePersistentAdapter());
  // Nothing was loaded, so no "free" follows the failed load.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"WintunHolder: LoadLibrary failed: 126"}));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"load " + Path("work/xray/wintun.dll")}));
  EXPECT_EQ(ledger_.live_modules, 0);
  // The script is now empty, so this load of the same path succeeds.
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeCalls().front(), "load " + Path("work/xray/wintun.dll"));
  EXPECT_EQ(TakeLines().front(), "WintunHolder: loaded " + Path("work/xray/wintun.dll"));
}

TEST_F(WintunHolderTest, NoLibraryAnywhereIsLoggedAndSearchedForAgain) {
  fs::remove(directory_.path() / "work" / "xray" / "wintun.dll");
  EXPECT_FALSE(holder_->EnsurePersistentAdapter());
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"WintunHolder: wintun.dll not found"}));
  // When no file is found the loader is never called at all.
  EXPECT_TRUE(TakeCalls().empty());

  Touch(directory_.path() / "program" / "wintun.dll");
  EXPECT_TRUE(holder_->EnsurePersistentAdapter());
  // The working directory holds no library, so the search reaches program/wintun.dll, the fifth
  // place.
  EXPECT_EQ(TakeCalls().front(), "load " + Path("program/wintun.dll"));
}

TEST_F(WintunHolderTest, DestructionClosesTheAdapterAndFreesTheLibrarySilently) {
  ASSERT_TRUE(holder_->EnsurePersistentAdapter());
  TakeLines();
  TakeCalls();
  holder_.reset();
  // Teardown closes the held adapter before freeing the library and writes no log lines.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"close #1", "free"}));
  EXPECT_EQ(ledger_.live_modules, 0);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(WintunHolderTest, DestructionAfterReleaseOnlyFreesTheLibrary) {
  ASSERT_TRUE(holder_->EnsurePersistentAdapter());
  holder_->ReleaseForVpnSession();
  TakeCalls();
  holder_.reset();
  // The adapter was already released, so teardown only frees the library.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"free"}));
}

TEST(WintunHolderInstance, IsOneObjectForTheProcess) {
  std::vector<std::string> lines;
  const ScopedTunnelLogSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
  // Instance returns the same object each time; a release is used because it touches no library.
  WintunHolder& holder = WintunHolder::Instance();
  EXPECT_EQ(&holder, &WintunHolder::Instance());
  // Holds nothing yet, so this touches no library; the exit teardown then has nothing to close.
  holder.ReleaseForVpnSession();
  EXPECT_EQ(lines, (std::vector<std::string>{"WintunHolder: released adapter for VPN session"}));
}

// The six places, in the order they are tried.
class FindWintunDllTest : public ::testing::Test {
 protected:
  // Three places under the working directory "top/work" (its xray folder, itself, its parent's
  // xray folder), then three under the program directory, in search order.
  std::vector<fs::path> Candidates() const {
    const fs::path& root = directory_.path();
    return {
        root / "top" / "work" / "xray" / "wintun.dll",
        root / "top" / "work" / "wintun.dll",
        root / "top" / "xray" / "wintun.dll",
        root / "program" / "xray" / "wintun.dll",
        root / "program" / "wintun.dll",
        root / "program" / "data" / "flutter_assets" / "xray" / "wintun.dll",
    };
  }
  // An empty argument is passed as "" rather than made into a path, standing for an unknown
  // folder.
  std::string Find(const std::string& working = "top/work",
                   const std::string& program = "program") const {
    return FindWintunDll(working.empty() ? "" : directory_.Utf8(working),
                         program.empty() ? "" : directory_.Utf8(program));
  }
  // Converts through u8string so the expected path has the same UTF-8 bytes FindWintunDll returns.
  static std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  TempDirectory directory_{"corvane-find-wintun"};
};

// The loop removes each found file in turn, so each later candidate must be returned next; once
// only the folder at the first place is left the search returns "", and a real file there then
// wins over the sixth place.
TEST_F(FindWintunDllTest, TakesTheFirstRegularFileInOrder) {
  const std::vector<fs::path> candidates = Candidates();
  // A folder named wintun.dll in the first place is passed over.
  fs::create_directories(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) Touch(candidates[i]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    EXPECT_EQ(Find(), Utf8(candidates[i])) << "candidate " << i + 1;
    fs::remove(candidates[i]);
  }
  EXPECT_EQ(Find(), "");
  fs::remove(candidates[0]);
  Touch(candidates[0]);
  Touch(candidates[5]);
  EXPECT_EQ(Find(), Utf8(candidates[0]));
}

// Files exist only at the program places: an unknown program folder gives "", and an unknown
// working folder still finds program/xray first; a file at the first place is not reached without
// the working folder.
TEST_F(FindWintunDllTest, UnknownFoldersContributeNoCandidates) {
  const std::vector<fs::path> candidates = Candidates();
  for (std::size_t i = 3; i < candidates.size(); ++i) Touch(candidates[i]);
  EXPECT_EQ(Find("top/work", ""), "") << "program folder unknown";
  EXPECT_EQ(Find("", "program"), Utf8(candidates[3]));
  for (std::size_t i = 3; i < candidates.size(); ++i) fs::remove(candidates[i]);
  Touch(candidates[0]);
  EXPECT_EQ(Find("", "program"), "") << "working folder unknown";
}

TEST_F(FindWintunDllTest, UnreadableCandidateIsPassedOver) {
  const std::vector<fs::path> candidates = Candidates();
  // A file where the first candidate's xray folder should be: its status cannot be read
  // (not a directory), and the search goes on to the next one.
  Touch(candidates[0].parent_path());
  Touch(candidates[1]);
  EXPECT_EQ(Find(), Utf8(candidates[1]));
}

// With "top/work" plus a trailing separator, the parent must still resolve to "top" for the third
// place, top/xray, to be found.
TEST_F(FindWintunDllTest, TrailingSeparatorStillReachesTheParentFolder) {
  const std::vector<fs::path> candidates = Candidates();
  Touch(candidates[2]);
  const std::string working = directory_.Utf8("top/work") +
                              std::string(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(FindWintunDll(working, ""), Utf8(candidates[2]));
}

// Records every name asked about and matches by exact string comparison, so case and trailing text
// count.
class FakeAdapters final : public platform::NetworkAdapters {
 public:
  explicit FakeAdapters(std::vector<std::string> names) : names_(std::move(names)) {}
  bool Exists(std::string_view friendly_name) override {
    asked.emplace_back(friendly_name);
    for (const std::string& name : names_) {
      if (name == friendly_name) return true;
    }
    return false;
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> names_;
};

TEST(IsWintunAdapterPresent, MatchesTheExactName) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"Corvane"}, true},
      {{"Ethernet", "Corvane"}, true},
      {{}, false},
      {{"corvane"}, false},
      {{"CORVANE"}, false},
      {{"Corvane "}, false},
      {{"Corvane 2"}, false},
      {{"Corvane WinTUN"}, false},
  };
  for (const auto& [names, expected] : cases) {
    FakeAdapters adapters(names);
    EXPECT_EQ(IsWintunAdapterPresent(adapters), expected) << ::testing::PrintToString(names);
    // Each case must produce exactly one query, for "Corvane".
    EXPECT_EQ(adapters.asked, (std::vector<std::string>{"Corvane"}));
  }
}

}  // namespace
}  // namespace corvane
