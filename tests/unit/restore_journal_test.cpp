// The restore journal: its format, what a replay applies and when, and journals that cannot be
// trusted whole.
#include "corvane/engine/restore_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "captured_diagnostics.h"
#include "corvane/engine/process_journals.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/restore_undo.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "journal_doubles.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = UndoEntry::Kind;

class RestoreJournalTest : public ::testing::Test {
 protected:
  RestoreJournal& Journal() { return journal_; }

  void WriteJournal(const std::string& text) {
    fs::create_directories(folder_.path() / "data");
    std::ofstream(folder_.path() / "data" / "tun.journal", std::ios::binary) << text;
  }
  std::string Header(platform::ProcessStamp writer = {99, 12345}) {
    return FormatJournalHeader(writer) + "\n";
  }
  // Replays with the session's own undo, recording what it runs.
  RestoreJournal::Replay Replay() {
    return journal_.ReplayLeftover([this](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools_, proxy_});
    });
  }
  bool Logged(const std::string& start) const {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path() / "data")) {
      const std::string name = entry.path().filename().string();
      if (name != "tun.journal") names.push_back(name);
    }
    return names;
  }

  testing::TempDirectory folder_{"corvane-restore-journal"};
  testing::ScriptedLiveness liveness_;
  RestoreJournal journal_{platform::DefaultPlatform().files, liveness_, folder_.Utf8("data"),
                          "tun.journal"};
  platform::RecordingCommandRunner tools_;
  platform::RecordingSystemProxy proxy_;
  testing::CapturedDiagnostics diagnostics_;
  ScopedTunnelLogSink quiet_log_{[](std::string_view) {}};
};

TEST(RestoreJournalFormat, EveryEntryReadsBackAsItself) {
  const UndoEntry entries[] = {
      UndoEntry::DeleteRoute("203.0.113.10"),   UndoEntry::DeleteRoute("10.0.0.0"),
      UndoEntry::Of(Kind::kDeleteDefaultRoute), UndoEntry::Of(Kind::kDeleteIpv6DefaultRoute),
      UndoEntry::Of(Kind::kDeleteDnsServers),   UndoEntry::ClearSystemProxy(10807),
      UndoEntry::ClearSystemProxy(65535),
  };
  std::string text = FormatJournalHeader({4242, 18446744073709551615ull}) + "\n";
  for (const UndoEntry& entry : entries) {
    EXPECT_EQ(ParseUndoEntry(FormatUndoEntry(entry)), entry) << FormatUndoEntry(entry);
    text += FormatUndoEntry(entry) + "\n";
  }
  const JournalContents contents = ParseJournal(text);
  EXPECT_EQ(contents.header, JournalContents::Header::kValid);
  EXPECT_EQ(contents.writer, (platform::ProcessStamp{4242, 18446744073709551615ull}));
  EXPECT_EQ(contents.entries, std::vector<UndoEntry>(std::begin(entries), std::end(entries)));
  EXPECT_TRUE(contents.skipped.empty());
  // CR LF line ends, as an editor may leave them, read the same.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseJournal(crlf).entries, contents.entries);
}

TEST(RestoreJournalFormat, OnlyExactEntriesWithValidFieldsParse) {
  const char* const rejected[] = {
      "",
      "route-delete",
      "route-delete example.org",
      "route-delete 1.2.3.4; route delete 0.0.0.0",
      "route-delete 1.2.3.4 & calc",
      "route-delete ::1",
      "route-delete 1.2.3.4 extra",
      "route-delete  1.2.3.4",
      " default-route-delete",
      "default-route-delete now",
      "DEFAULT-ROUTE-DELETE",
      "system-proxy-clear",
      "system-proxy-clear 0",
      "system-proxy-clear 65536",
      "system-proxy-clear 080",
      "system-proxy-clear -1",
      "system-proxy-clear 1080x",
      "adapter-reset",
  };
  for (const char* line : rejected) EXPECT_EQ(ParseUndoEntry(line), std::nullopt) << line;
}

TEST_F(RestoreJournalTest, RecordWritesTheHeaderOnceAndCloseRemovesTheFile) {
  EXPECT_TRUE(Journal().Record(UndoEntry::DeleteRoute("203.0.113.10")));
  EXPECT_TRUE(Journal().Record(UndoEntry::Of(Kind::kDeleteDefaultRoute)));
  EXPECT_EQ(
      testing::ReadWholeFile(Journal().Path()),
      FormatJournalHeader(liveness_.self) + "\nroute-delete 203.0.113.10\ndefault-route-delete\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone) << "this process's own journal, open";
  Journal().Close();
  EXPECT_FALSE(fs::exists(Journal().Path()));
  EXPECT_TRUE(tools_.CommandLines().empty());
}

TEST_F(RestoreJournalTest, ALeftoverOfAnotherProcessIsNotAddedTo) {
  WriteJournal(Header() + "default-route-delete\n");
  EXPECT_FALSE(Journal().Record(UndoEntry::DeleteRoute("203.0.113.10")));
  EXPECT_EQ(testing::ReadWholeFile(Journal().Path()), Header() + "default-route-delete\n");
  Journal().Close();
  EXPECT_TRUE(fs::exists(Journal().Path())) << "not this process's to remove";
}

TEST_F(RestoreJournalTest, AJournalOfARunningWriterIsLeftAlone) {
  const platform::ProcessStamp other{99, 12345};
  liveness_.running = {other};
  WriteJournal(Header(other) + "default-route-delete\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kWriterRunning);
  EXPECT_TRUE(tools_.CommandLines().empty());
  EXPECT_TRUE(fs::exists(Journal().Path()));
  // The same id with another start time is a later process: the writer has gone.
  liveness_.running = {{99, 54321}};
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kReplayed);
  EXPECT_EQ(tools_.CommandLines(),
            std::vector<std::string>{"netsh interface ip delete route 0.0.0.0/0 \"Corvane\""});
}

TEST_F(RestoreJournalTest, AnEndedWritersJournalIsReplayedOnceLatestFirst) {
  WriteJournal(Header() +
               "route-delete 203.0.113.10\nroute-delete 8.8.8.8\nroute-delete 203.0.113.10\n"
               "default-route-delete\nipv6-default-route-delete\ndns-servers-delete\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kReplayed);
  const std::vector<std::string> expected = {
      "netsh interface ipv4 delete dns name=\"Corvane\" all",
      "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active",
      "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"",
      "route DELETE 8.8.8.8",
      "route DELETE 203.0.113.10",
  };
  EXPECT_EQ(tools_.CommandLines(), expected);
  for (const std::string& command : expected) {
    EXPECT_TRUE(Logged("Restored after an unclean exit: " + command)) << command;
  }
  EXPECT_FALSE(fs::exists(Journal().Path()));
  EXPECT_TRUE(SetAside().empty());
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone);
  EXPECT_EQ(tools_.CommandLines().size(), expected.size()) << "applied once";
}

TEST_F(RestoreJournalTest, UntrustworthyJournalsApplyOnlyTheirValidEntriesAndAreSetAside) {
  std::string huge = Header();
  while (huge.size() < 2 * kRestoreJournalReadLimit) huge += "route-delete 10.9.9.9\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> applied;
    const char* logged;
  };
  const Case cases[] = {
      {"a last line cut short",
       Header() + "route-delete 10.1.1.1\nroute-delete 10.2.2",
       {"route DELETE 10.1.1.1"},
       "Restore journal: skipped an entry that does not parse: route-delete 10.2.2"},
      {"a garbage line",
       Header() + "default-route-delete\n\x01\x02garbage\ndns-servers-delete\n",
       {"netsh interface ipv4 delete dns name=\"Corvane\" all",
        "netsh interface ip delete route 0.0.0.0/0 \"Corvane\""},
       "Restore journal: skipped an entry that does not parse: ??garbage"},
      {"an address that is no literal",
       Header() + "route-delete 10.1.1.1\nroute-delete 10.1.1.1&&format\n",
       {"route DELETE 10.1.1.1"},
       "Restore journal: skipped an entry that does not parse: route-delete 10.1.1.1&&format"},
      {"an unknown kind",
       Header() + "firewall-rule-delete corvane\nroute-delete 10.1.1.1\n",
       {"route DELETE 10.1.1.1"},
       "Restore journal: skipped an entry that does not parse: firewall-rule-delete corvane"},
      {"a newer version",
       "corvane-restore-journal 2 99 12345\nroute-delete 10.1.1.1\nnew-kind x\n",
       {},
       "Restore journal: a journal of a newer version was not replayed"},
      {"no header", "route-delete 10.1.1.1\n", {}, "Restore journal: a journal without a valid"},
      {"a header cut short",
       "corvane-restore-journal 1 99",
       {},
       "Restore journal: a journal without"},
      {"huge", huge, {"route DELETE 10.9.9.9"}, "Restore journal: only the first 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.Clear();
    fs::remove_all(folder_.path() / "data");
    WriteJournal(c.text);
    testing::CapturedDiagnostics diagnostics;
    EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside);
    EXPECT_EQ(tools_.CommandLines(), c.applied);
    const auto lines = diagnostics.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(c.logged, 0) == 0;
    })) << c.logged;
    EXPECT_FALSE(fs::exists(Journal().Path()));
    EXPECT_EQ(SetAside(), std::vector<std::string>{"tun.journal.bad-1"});
    // Set aside, it is never replayed again.
    EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone);
    EXPECT_EQ(tools_.CommandLines(), c.applied);
  }
}

TEST_F(RestoreJournalTest, AnEarlierFileSetAsideDoesNotBlockTheNext) {
  WriteJournal("garbage\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside);
  WriteJournal("more garbage\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside);
  std::vector<std::string> aside = SetAside();
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"tun.journal.bad-1", "tun.journal.bad-2"}));
}

TEST_F(RestoreJournalTest, TheProxySettingIsClearedOnlyWhileItIsStillOurs) {
  struct Case {
    const char* name;
    std::vector<platform::ProxyOption> setting;
    std::size_t applied;  // option lists applied by the replay
    const char* logged;
  };
  const Case cases[] = {
      {"still ours", proxy::SocksProxyOptions("localhost", 10807), 1,
       "Restored after an unclean exit: system proxy set back to a direct connection (it pointed "
       "at localhost:10807)"},
      {"the user's own proxy since", proxy::SocksProxyOptions("proxy.example.org", 8080), 0,
       "Left as it is after an unclean exit: the system proxy no longer points at "
       "localhost:10807"},
      {"direct since", proxy::DirectConnectionOptions(), 0,
       "Left as it is after an unclean exit: the system proxy no longer points at "
       "localhost:10807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RecordingSystemProxy proxy;
    ASSERT_TRUE(proxy.Apply(c.setting));
    WriteJournal(Header() + "system-proxy-clear 10807\n");
    testing::CapturedDiagnostics diagnostics;
    EXPECT_EQ(journal_.ReplayLeftover([&](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools_, proxy});
    }),
              RestoreJournal::Replay::kReplayed);
    EXPECT_EQ(proxy.Applied().size(), 1 + c.applied);
    if (c.applied == 1) {
      EXPECT_EQ(platform::DescribeProxyOptions(proxy.Applied().back()), "system proxy: flags=1");
    }
    const auto lines = diagnostics.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
  }
}

// A process that may not change routes (a user's, not elevated) leaves the TUN session's journal
// for a later replay, and still undoes the proxy settings of its own account.
TEST_F(RestoreJournalTest, WithoutNetworkRightsOnlyTheProxyJournalsAreReplayed) {
  platform::FileSystem& files = platform::DefaultPlatform().files;
  const std::string data = folder_.Utf8("data");
  ProcessJournals journals{RestoreJournal(files, liveness_, data, "tun.journal"),
                           RestoreJournal(files, liveness_, data, "proxy.journal"),
                           RestoreJournal(files, liveness_, data, "user-proxy.journal")};
  ASSERT_TRUE(proxy_.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  WriteJournal(Header() + "default-route-delete\n");
  std::ofstream(folder_.path() / "data" / "user-proxy.journal")
      << Header() << "system-proxy-clear 10807\n";
  ReplayLeftoverJournals(journals, {tools_, proxy_}, false);
  EXPECT_TRUE(tools_.CommandLines().empty());
  EXPECT_TRUE(fs::exists(journals.tun.Path()));
  EXPECT_FALSE(fs::exists(journals.user_proxy.Path()));
  EXPECT_EQ(platform::DescribeProxyOptions(proxy_.Applied().back()), "system proxy: flags=1");

  ReplayLeftoverJournals(journals, {tools_, proxy_}, true);
  EXPECT_EQ(tools_.CommandLines(),
            std::vector<std::string>{"netsh interface ip delete route 0.0.0.0/0 \"Corvane\""});
  EXPECT_FALSE(fs::exists(journals.tun.Path()));
}

}  // namespace
}  // namespace corvane
