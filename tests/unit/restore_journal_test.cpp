// The restore journal: its format, what a replay applies and when, and journals that cannot be
// trusted whole.
#include "corvane/engine/restore_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "captured_diagnostics.h"
#include "corvane/engine/process_journals.h"
#include "corvane/engine/proxy/proxy_temp_config.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/restore_undo.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"
#include "journal_doubles.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = UndoEntry::Kind;

// Builds a path through the platform's path conversion and back to UTF-8, so blanks and non-ASCII
// letters come out as the journal entries carry them and the parser can accept them.
std::string ConfigPath(const std::string& temp, std::string_view folder, std::string_view name) {
  return Utf8FromPath(PathFromUtf8(temp) / PathFromUtf8(folder) / PathFromUtf8(name));
}

// The same, for text that is no valid path: joined as bytes, never converted.
std::string Joined(const std::string& temp, std::string_view folder, std::string_view name) {
  // Because the bytes are appended unchanged, malformed sequences such as a lone "\xff" reach the
  // entry text exactly, and the parser, not a path conversion, has to refuse them.
  const std::string separator(1, platform::PathSeparator());
  return temp + separator + std::string(folder) + separator + std::string(name);
}

// The system's file operations, each creation and rename shown to `probe` first, so that a test
// sees the world (the journal) as it is right before the file appears.
class ProbingFiles final : public platform::FileSystem {
 public:
  // The probe is the only addition to the default file system: every other member forwards
  // unchanged.
  explicit ProbingFiles(std::function<void(const std::string& path)> probe)
      : probe_(std::move(probe)) {}
  bool MakeDirectory(const std::string& path) override { return files_.MakeDirectory(path); }
  std::optional<std::uint64_t> SizeOf(const std::string& path) override {
    return files_.SizeOf(path);
  }
  bool RemoveFile(const std::string& path) override { return files_.RemoveFile(path); }
  // The probe sees the destination name before the rename, while nothing exists under it yet, so
  // it can check that the journal already names that path.
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    probe_(to);
    return files_.RenameNoReplace(from, to);
  }
  bool AppendText(const std::string& path, std::string_view text) override {
    return files_.AppendText(path, text);
  }
  std::optional<platform::FileIdentity> IdentityOf(const std::string& path) override {
    return files_.IdentityOf(path);
  }
  platform::GuardedFolder MakeGuardedFolder(const std::string& path,
                                            platform::FolderSharing sharing) override {
    return files_.MakeGuardedFolder(path, sharing);
  }
  platform::EntryKind KindOf(const std::string& path) override { return files_.KindOf(path); }
  bool MoveAside(const std::string& from, const std::string& to) override {
    return files_.MoveAside(from, to);
  }
  bool TruncateFile(const std::string& path) override { return files_.TruncateFile(path); }
  // Probed before the file exists, for the same reason as the rename above.
  bool CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) override {
    probe_(path);
    return files_.CreateOwnerOnlyFile(path, bytes);
  }
  std::vector<std::string> FileNamesIn(const std::string& folder) override {
    return files_.FileNamesIn(folder);
  }
  bool RunsAsSystemAccount() override { return files_.RunsAsSystemAccount(); }
  bool AppendDurably(const std::string& path, std::string_view bytes) override {
    return files_.AppendDurably(path, bytes);
  }

 private:
  // A reference to the default platform's file system, which this class does not own; initialised
  // in place, so the constructor only takes the probe.
  platform::FileSystem& files_ = platform::DefaultPlatform().files;
  std::function<void(const std::string& path)> probe_;
};

// Each test gets a fresh temporary folder, with the journal file at data/tun.journal, and commands
// and proxy changes are recorded rather than run.
class RestoreJournalTest : public ::testing::Test {
 protected:
  RestoreJournal& Journal() { return journal_; }

  // Overwrites any earlier journal. Binary mode keeps "\n" and the bytes of malformed lines
  // exactly as given. The data folder is created again because several tests remove it between
  // cases.
  void WriteJournal(const std::string& text) {
    fs::create_directories(folder_.path() / "data");
    std::ofstream(folder_.path() / "data" / "tun.journal", std::ios::binary) << text;
  }
  // The default writer {99, 12345} differs from liveness_.self, so a journal with this header
  // belongs to another process.
  std::string Header(platform::ProcessStamp writer = {99, 12345}) {
    return FormatJournalHeader(writer) + "\n";
  }
  // Replays with the session's own undo, recording what it runs; temporary configurations are
  // deleted from Temp() only.
  RestoreJournal::Replay Replay() { return ReplayWith(journal_); }
  // The callback runs each entry through ApplyUndo and hands its result back to ReplayLeftover.
  // Taking the journal as a parameter lets a second RestoreJournal, with its own liveness, replay
  // the same file.
  RestoreJournal::Replay ReplayWith(RestoreJournal& journal) {
    return journal.ReplayLeftover([this](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools_, proxy_, &platform::DefaultPlatform().files, Temp()});
    });
  }
  // This is the only folder the replay may delete temporary configurations from; ApplyUndo gets it
  // through the context built in ReplayWith.
  std::string Temp() const { return folder_.Utf8("temp"); }
  // A file of that name in the folder of Temp(), made as a session would have made it.
  std::string MakeConfig(std::string_view folder, std::string_view name) {
    fs::create_directories(PathFromUtf8(Temp()) / PathFromUtf8(folder));
    // This path is built the same way as the paths in the journal entries, so an entry naming it
    // matches the file written below.
    const std::string path = ConfigPath(Temp(), folder, name);
    std::ofstream(PathFromUtf8(path)) << "{\"password\":\"secret\"}";
    return path;
  }
  // Reads the file on disk, not the object's state, so withdrawals show only once they have been
  // written.
  std::vector<UndoEntry> Entries() const {
    return ParseJournal(testing::ReadWholeFile(PathFromUtf8(journal_.Path()))).entries;
  }
  // rfind(start, 0) == 0 is a prefix test. For example, "Restore journal: a journal without"
  // matches any longer message that begins with it.
  bool Logged(const std::string& start) const {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
  // Returns every file in data except the live journal, such as "tun.journal.bad-1". The data
  // folder must exist, because directory_iterator throws on a missing folder.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path() / "data")) {
      const std::string name = entry.path().filename().string();
      if (name != "tun.journal") names.push_back(name);
    }
    return names;
  }

  // Declared before journal_, whose initialiser calls folder_.Utf8. Members are built in
  // declaration order, so moving this line below journal_ would use an unbuilt folder.
  testing::TempDirectory folder_{"corvane-restore-journal"};
  // Decides which writer stamps count as running or unopenable. Tests set its running and denied
  // fields before replaying.
  testing::ScriptedLiveness liveness_;
  RestoreJournal journal_{platform::DefaultPlatform().files, liveness_, folder_.Utf8("data"),
                          "tun.journal"};
  platform::RecordingCommandRunner tools_;
  platform::RecordingSystemProxy proxy_;
  // Collects the diagnostic lines that Logged searches. Some tests add a local collector so they
  // see only one case's lines.
  testing::CapturedDiagnostics diagnostics_;
  // The lambda ignores every text it is given, keeping the tunnel log quiet for the fixture's
  // lifetime.
  ScopedTunnelLogSink quiet_log_{[](std::string_view) {}};
};

TEST(RestoreJournalFormat, EveryEntryReadsBackAsItself) {
  // The entries cover each kind without a path, a network address, and the port 65535 at the top
  // of the range.
  const UndoEntry entries[] = {
      UndoEntry::DeleteRoute("203.0.113.10"),   UndoEntry::DeleteRoute("10.0.0.0"),
      UndoEntry::Of(Kind::kDeleteDefaultRoute), UndoEntry::Of(Kind::kDeleteIpv6DefaultRoute),
      UndoEntry::Of(Kind::kDeleteDnsServers),   UndoEntry::ClearSystemProxy(10807),
      UndoEntry::ClearSystemProxy(65535),
  };
  // The start time 18446744073709551615 is 2^64 - 1, so the header field must hold the full
  // unsigned 64-bit range.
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
  // Each '\n' becomes "\r\n" and every other byte is copied, so only the line ends differ.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseJournal(crlf).entries, contents.entries);
}

TEST(RestoreJournalFormat, OnlyExactEntriesWithValidFieldsParse) {
  // The rejected lines cover a missing or non-literal address, shell separators, an IPv6 literal
  // for route-delete, an extra field, a doubled or leading blank, upper case, a port of 0, 65536,
  // one with a leading zero, a sign or a suffix, and an unknown kind.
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

// The user's setting from before a proxy session rides in its entry: any text, on one line.
TEST(RestoreJournalFormat, TheProxySettingToPutBackReadsBackAsItself) {
  using platform::ProxySetting;
  // Each line is the port, the flags, then three texts, each percent-escaped, with "-" standing
  // for an empty text.
  const struct {
    const char* name;
    ProxySetting previous;
    const char* line;
  } cases[] = {
      {"automatic detection and a script",
       {9, "", "", "http://wpad.corp.example/proxy.pac"},
       "system-proxy-clear 10807 9 - - http://wpad.corp.example/proxy.pac"},
      {"the user's own proxy",
       {3, "proxy.example.org:3128", "<local>;*.corp", ""},
       "system-proxy-clear 10807 3 proxy.example.org:3128 %3Clocal%3E;*.corp -"},
      {"blanks, percent signs, a dash and credentials",
       {2, "http=u%20s:p w@h:1 -", "-", "a\nb"},
       "system-proxy-clear 10807 2 http=u%2520s:p%20w%40h:1%20%2D %2D a%0Ab"},
      {"text outside ASCII",
       {1, "pr\xc3\xb6xy:80", "", ""},
       "system-proxy-clear 10807 1 pr%C3%B6xy:80 - -"},
      {"direct with a server text kept",
       {1, "proxy.example.org:3128", "", ""},
       "system-proxy-clear 10807 1 proxy.example.org:3128 - -"},
  };
  // Each case must format to exactly its line and parse back both to the whole entry and to the
  // same previous setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UndoEntry entry = UndoEntry::ClearSystemProxy(10807, c.previous);
    EXPECT_EQ(FormatUndoEntry(entry), c.line);
    EXPECT_EQ(ParseUndoEntry(c.line), entry);
    EXPECT_EQ(ParseUndoEntry(c.line).value().previous_proxy, c.previous);
  }
  // A plain direct connection is the short form, the one older versions wrote.
  EXPECT_EQ(FormatUndoEntry(UndoEntry::ClearSystemProxy(10807, ProxySetting{})),
            "system-proxy-clear 10807");
  // A port alone and a default setting make equal entries, so the short form has one meaning.
  EXPECT_EQ(UndoEntry::ClearSystemProxy(10807, ProxySetting{}), UndoEntry::ClearSystemProxy(10807));

  // The second group is refused because there is one spelling per setting: no leading zero, no
  // escape for a byte that needs none, and only upper-case hex digits. The rest cover missing or
  // extra texts, port 0, flags of 4294967296 (2^32), cut-short or non-hex escapes, an unescaped
  // quote, and a doubled blank.
  const char* const rejected[] = {
      "system-proxy-clear 10807 9",
      "system-proxy-clear 10807 9 - -",
      "system-proxy-clear 10807 9 - - - extra",
      "system-proxy-clear 10807 09 - - -",
      "system-proxy-clear 0 9 - - -",
      "system-proxy-clear 10807 4294967296 - - -",
      "system-proxy-clear 10807 1 - - -",             // the long spelling of the short form
      "system-proxy-clear 10807 9 - - http:%3a//x",   // lower-case digits
      "system-proxy-clear 10807 9 - - %41",           // an escape for a plain letter
      "system-proxy-clear 10807 9 - - http:%2F%2Fx",  // and for a plain slash
      "system-proxy-clear 10807 9 - - x%2",
      "system-proxy-clear 10807 9 - - x%",
      "system-proxy-clear 10807 9 - - x%G0",
      "system-proxy-clear 10807 9 - - a\"b",  // a byte that must be escaped
      "system-proxy-clear 10807 9 -  - -",
  };
  for (const char* line : rejected) EXPECT_EQ(ParseUndoEntry(line), std::nullopt) << line;
  // A text no user has: longer than any setting takes.
  const std::string long_text(40 * 1024, 'a');
  EXPECT_EQ(ParseUndoEntry("system-proxy-clear 10807 3 " + long_text + " - -"), std::nullopt);
}

TEST_F(RestoreJournalTest, RecordWritesTheHeaderOnceAndCloseRemovesTheFile) {
  // The first Record creates the file with a header naming liveness_.self; later ones append one
  // line each, in order.
  EXPECT_TRUE(Journal().Record(UndoEntry::DeleteRoute("203.0.113.10")));
  EXPECT_TRUE(Journal().Record(UndoEntry::Of(Kind::kDeleteDefaultRoute)));
  EXPECT_EQ(
      testing::ReadWholeFile(Journal().Path()),
      FormatJournalHeader(liveness_.self) + "\nroute-delete 203.0.113.10\ndefault-route-delete\n");
  // The header names this process, and it is open, so nothing runs.
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone) << "this process's own journal, open";
  Journal().Close();
  EXPECT_FALSE(fs::exists(Journal().Path()));
  EXPECT_TRUE(tools_.CommandLines().empty());
}

TEST_F(RestoreJournalTest, ALeftoverOfAnotherProcessIsNotAddedTo) {
  // A journal by writer {99, 12345} already exists: Record refuses to add to it and the file stays
  // byte for byte.
  WriteJournal(Header() + "default-route-delete\n");
  EXPECT_FALSE(Journal().Record(UndoEntry::DeleteRoute("203.0.113.10")));
  EXPECT_EQ(testing::ReadWholeFile(Journal().Path()), Header() + "default-route-delete\n");
  Journal().Close();
  EXPECT_TRUE(fs::exists(Journal().Path())) << "not this process's to remove";
}

TEST_F(RestoreJournalTest, AJournalOfARunningWriterIsLeftAlone) {
  // Liveness compares both the id and the start time of the stamp.
  const platform::ProcessStamp other{99, 12345};
  liveness_.running = {other};
  WriteJournal(Header(other) + "default-route-delete\n");
  // kWriterRunning runs nothing and keeps the file for a later replay.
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
  // A clean replay deletes the file without keeping a set-aside copy, so a second replay finds
  // nothing and runs no command again.
  EXPECT_FALSE(fs::exists(Journal().Path()));
  EXPECT_TRUE(SetAside().empty());
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone);
  EXPECT_EQ(tools_.CommandLines().size(), expected.size()) << "applied once";
}

TEST_F(RestoreJournalTest, UntrustworthyJournalsApplyOnlyTheirValidEntriesAndAreSetAside) {
  // At least twice the read limit, so the reading stops inside the file. All lines are the same
  // entry, so only one command is expected.
  std::string huge = Header();
  while (huge.size() < 2 * kRestoreJournalReadLimit) huge += "route-delete 10.9.9.9\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> applied;
    const char* logged;
  };
  // Each case expects kSetAside. The listed commands are the valid entries, latest first; for
  // example, the garbage case's dns line precedes its default-route line.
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
       "corvane-restore-journal 4 99 12345 b00t\nroute-delete 10.1.1.1\nnew-kind x\n",
       {},
       "Restore journal: a journal of a newer version was not replayed"},
      {"no header", "route-delete 10.1.1.1\n", {}, "Restore journal: a journal without a valid"},
      {"a header cut short",
       "corvane-restore-journal 1 99",
       {},
       "Restore journal: a journal without"},
      {"a version 2 header without its boot",
       "corvane-restore-journal 2 99 12345\nroute-delete 10.1.1.1\n",
       {},
       "Restore journal: a journal without"},
      {"a version 1 header with a boot",
       "corvane-restore-journal 1 99 12345 b00t\nroute-delete 10.1.1.1\n",
       {},
       "Restore journal: a journal without"},
      {"a boot that is no boot identity",
       "corvane-restore-journal 2 99 12345 b00t;x\nroute-delete 10.1.1.1\n",
       {},
       "Restore journal: a journal without"},
      {"huge", huge, {"route DELETE 10.9.9.9"}, "Restore journal: only the first 1048576 bytes"},
  };
  // Each case starts with no data folder and a cleared runner, so each set-aside file is again
  // named bad-1. The local collector limits the check to this case's lines.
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
  // The second bad journal becomes bad-2, beside bad-1, instead of failing on the taken name.
  WriteJournal("garbage\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside);
  WriteJournal("more garbage\n");
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside);
  std::vector<std::string> aside = SetAside();
  // Sorted because directory_iterator yields names in no set order.
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"tun.journal.bad-1", "tun.journal.bad-2"}));
}

// After a crash, the setting the user had before the session comes back: automatic detection
// and the configuration script, not a direct connection. Nothing logged shows the texts, which
// may hold credentials.
TEST_F(RestoreJournalTest, TheReplayPutsBackTheUsersOwnSetting) {
  using platform::ProxySetting;
  // The server text holds "secret" so that any log line showing the texts fails the check below.
  const ProxySetting users{9, "user:secret@proxy.corp:8080", "<local>", "http://wpad/proxy.pac"};
  const struct {
    const char* name;
    std::vector<platform::ProxyOption> setting;  // the setting when the replay comes
    ProxySetting after;
    const char* logged;
  } cases[] = {
      {"still ours", proxy::SocksProxyOptions("localhost", 10807), users,
       "Restored after an unclean exit: system proxy set back to the setting from before: "
       "direct, automatic detection (flags 9) (it pointed at localhost:10807)"},
      {"changed since",
       proxy::SocksProxyOptions("other.example", 1080),
       {3, "socks=other.example:1080", std::string(proxy::kProxyBypassList),
        "http://wpad/proxy.pac"},
       "Left as it is after an unclean exit: the system proxy no longer points at "
       "localhost:10807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RecordingSystemProxy proxy;
    proxy.SetByUser(users);
    ASSERT_TRUE(proxy.Apply(c.setting));
    testing::CapturedDiagnostics diagnostics;
    // A valid entry, then a line that does not parse (its last text ends in a cut-short escape),
    // so the result is kSetAside. Both lines contain "secret", and neither may show it in the log.
    WriteJournal(Header() + FormatUndoEntry(UndoEntry::ClearSystemProxy(10807, users)) + "\n" +
                 "system-proxy-clear 10807 9 user:secret%40proxy - garbage%\n");
    // The context has no file system and no temporary folder; only the command runner and this
    // case's proxy are given.
    EXPECT_EQ(journal_.ReplayLeftover([&](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools_, proxy});
    }),
              RestoreJournal::Replay::kSetAside);
    EXPECT_EQ(proxy::SettingFromOptions(proxy.Query().value()), c.after);
    const auto lines = diagnostics.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    fs::remove_all(folder_.path() / "data");
  }
}

// A journal that cannot be written names the entry it lost, without the setting's texts.
TEST_F(RestoreJournalTest, ARefusedRecordNamesTheProxyEntryWithoutItsTexts) {
  // Another writer's journal is present, so the proxy entry cannot be recorded, and the refusal
  // message names only the port and flags.
  WriteJournal(Header() + "default-route-delete\n");
  testing::CapturedDiagnostics diagnostics;
  EXPECT_FALSE(Journal().Record(
      UndoEntry::ClearSystemProxy(10807, platform::ProxySetting{3, "u:secret@h:1", "", ""})));
  const auto lines = diagnostics.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("not recorded: system-proxy-clear 10807 3 (texts not shown)"),
            std::string::npos)
      << lines.back();
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(RestoreJournalTest, TheProxySettingIsClearedOnlyWhileItIsStillOurs) {
  struct Case {
    const char* name;
    std::vector<platform::ProxyOption> setting;
    // Counted beyond the one Apply made in the setup.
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
    // For example, in "still ours", 1 + 1 = 2: the setup's Apply, then the replay's reset,
    // described as flags=1.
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
  // Three journals share one data folder. Only tun.journal and user-proxy.journal are written
  // here.
  ProcessJournals journals{RestoreJournal(files, liveness_, data, "tun.journal"),
                           RestoreJournal(files, liveness_, data, "proxy.journal"),
                           RestoreJournal(files, liveness_, data, "user-proxy.journal")};
  // The setting still points at the port in the user-proxy entry, so replaying that entry resets
  // it.
  ASSERT_TRUE(proxy_.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  WriteJournal(Header() + "default-route-delete\n");
  std::ofstream(folder_.path() / "data" / "user-proxy.journal")
      << Header() << "system-proxy-clear 10807\n";
  // Passing false replays the proxy journals but not tun.journal: no command runs, and the tun
  // file stays.
  ReplayLeftoverJournals(journals, {tools_, proxy_}, false);
  EXPECT_TRUE(tools_.CommandLines().empty());
  EXPECT_TRUE(fs::exists(journals.tun.Path()));
  EXPECT_FALSE(fs::exists(journals.user_proxy.Path()));
  EXPECT_EQ(platform::DescribeProxyOptions(proxy_.Applied().back()), "system proxy: flags=1");

  // Passing true replays the tun journal left by the first call.
  ReplayLeftoverJournals(journals, {tools_, proxy_}, true);
  EXPECT_EQ(tools_.CommandLines(),
            std::vector<std::string>{"netsh interface ip delete route 0.0.0.0/0 \"Corvane\""});
  EXPECT_FALSE(fs::exists(journals.tun.Path()));
}

TEST(RestoreJournalFormat, TheHeaderNamesTheWritersBootAndAVersion1HeaderStillReads) {
  // Version 3 writes the pid, the start time and the boot; an empty boot is written as "-".
  EXPECT_EQ(FormatJournalHeader({4242, 777, "5f0e1c2a-44b1-4d47"}),
            "corvane-restore-journal 3 4242 777 5f0e1c2a-44b1-4d47");
  EXPECT_EQ(FormatJournalHeader({4242, 777}), "corvane-restore-journal 3 4242 777 -");
  const JournalContents v3 = ParseJournal("corvane-restore-journal 3 4242 777 b00t\n");
  EXPECT_EQ(v3.header, JournalContents::Header::kValid);
  EXPECT_EQ(v3.writer, (platform::ProcessStamp{4242, 777, "b00t"}));
  // Version 2, before the proxy setting to put back was kept, is read as it was written.
  const JournalContents v2 =
      ParseJournal("corvane-restore-journal 2 4242 777 b00t\nsystem-proxy-clear 10807\n");
  EXPECT_EQ(v2.header, JournalContents::Header::kValid);
  EXPECT_EQ(v2.writer, (platform::ProcessStamp{4242, 777, "b00t"}));
  EXPECT_EQ(v2.entries, std::vector<UndoEntry>{UndoEntry::ClearSystemProxy(10807)});
  // Journals of the first version exist on users' machines: read, with the boot unknown.
  const JournalContents v1 =
      ParseJournal("corvane-restore-journal 1 4242 777\nroute-delete 10.1.1.1\n");
  EXPECT_EQ(v1.header, JournalContents::Header::kValid);
  // A version 1 header reads with an empty boot.
  EXPECT_EQ(v1.writer, (platform::ProcessStamp{4242, 777, ""}));
  EXPECT_EQ(v1.entries, std::vector<UndoEntry>{UndoEntry::DeleteRoute("10.1.1.1")});
}

TEST(RestoreJournalFormat, TemporaryConfigEntriesKeepTheirPathAndOnlyOursParse) {
  testing::TempDirectory temp{"corvane-journal-paths"};
  // Blanks, and letters outside ASCII (a user's profile folder): kept byte for byte.
  const std::string spaced = temp.Utf8("a folder  with blanks \xc3\xbc\xe4\xb8\xad");
  const UndoEntry entries[] = {
      UndoEntry::RemoveTemporaryConfig(
          ConfigPath(spaced, "skiffline", "xray_config_1700000000000.json")),
      UndoEntry::RemoveTemporaryConfig(
          ConfigPath(spaced, "skiffline", "xray_config_1700000000000_2.json")),
      UndoEntry::RemoveTemporaryConfig(ConfigPath(spaced, "skiffline", ".xray_config_123_4.part")),
      UndoEntry::RemoveTemporaryConfig(
          ConfigPath(spaced, "skiffline_vpn", "vpn_config_1700000000000.json")),
  };
  for (const UndoEntry& entry : entries) {
    EXPECT_EQ(ParseUndoEntry(FormatUndoEntry(entry)), entry) << FormatUndoEntry(entry);
    // The path follows the kind and one blank verbatim, with no escaping.
    EXPECT_EQ(FormatUndoEntry(entry), "temp-config-delete " + entry.path);
  }
  // Refused: a missing or relative path, a doubled blank, a file name that does not match its
  // folder (xray_config belongs in skiffline, vpn_config in skiffline_vpn), any other folder or
  // name, an extra suffix, a ".." step, control characters, byte sequences that are not valid
  // UTF-8, and upper case.
  const std::string rejected[] = {
      "temp-config-delete",
      "temp-config-delete ",
      "temp-config-delete skiffline/xray_config_1.json",
      "temp-config-delete  " + ConfigPath(spaced, "skiffline", "xray_config_1.json"),
      "temp-config-delete " + ConfigPath(spaced, "skiffline", "vpn_config_1.json"),
      "temp-config-delete " + ConfigPath(spaced, "skiffline_vpn", "xray_config_1.json"),
      "temp-config-delete " + ConfigPath(spaced, "elsewhere", "xray_config_1.json"),
      "temp-config-delete " + ConfigPath(spaced, "skiffline", "passwd"),
      "temp-config-delete " + ConfigPath(spaced, "skiffline", "xray_config_1.json.lnk"),
      "temp-config-delete " + ConfigPath(spaced + "/x/..", "skiffline", "xray_config_1.json"),
      "temp-config-delete " + Joined(spaced + "\x01", "skiffline", "xray_config_1.json"),
      "temp-config-delete " + Joined(spaced + "\xc2\x85", "skiffline", "xray_config_1.json"),
      "temp-config-delete " + Joined(spaced + "\xff", "skiffline", "xray_config_1.json"),
      "temp-config-delete " + Joined(spaced + "\xc0\xaf", "skiffline", "xray_config_1.json"),
      "temp-config-delete " + Joined(spaced + "\xed\xa0\x80", "skiffline", "xray_config_1.json"),
      "TEMP-CONFIG-DELETE " + ConfigPath(spaced, "skiffline", "xray_config_1.json"),
  };
  for (const std::string& line : rejected) EXPECT_EQ(ParseUndoEntry(line), std::nullopt) << line;
}

TEST(RestoreJournalFormat, AWithdrawnEntryIsLeftOutUntilRecordedAgain) {
  // The first "withdrawn" line removes the earlier system-proxy-clear. The second names a route
  // never recorded and is ignored, leaving only route-delete 10.1.1.1.
  const std::string text = FormatJournalHeader({99, 1}) +
                           "\nsystem-proxy-clear 10807\nroute-delete 10.1.1.1\n"
                           "withdrawn system-proxy-clear 10807\nwithdrawn route-delete 10.2.2.2\n";
  JournalContents contents = ParseJournal(text);
  EXPECT_EQ(contents.entries, std::vector<UndoEntry>{UndoEntry::DeleteRoute("10.1.1.1")});
  EXPECT_TRUE(contents.skipped.empty()) << "a withdrawal of nothing recorded changes nothing";
  // A re-recorded entry comes back at the end, after the route. A withdrawal that does not parse
  // lands in skipped like any other bad line.
  contents = ParseJournal(text + "system-proxy-clear 10807\nwithdrawn garbage\n");
  EXPECT_EQ(contents.entries, (std::vector<UndoEntry>{UndoEntry::DeleteRoute("10.1.1.1"),
                                                      UndoEntry::ClearSystemProxy(10807)}));
  EXPECT_EQ(contents.skipped, std::vector<std::string>{"withdrawn garbage"});
}

// A writer that no one may open (after a restart its id often names another account's service)
// is judged by its boot: one from before the restart is gone, and its journal replayed, after
// which this process records again. Of one of this boot, or of an unknown boot, nothing can be
// known: it counts as running.
TEST_F(RestoreJournalTest, AWriterThatCannotBeOpenedIsJudgedByItsBoot) {
  struct Case {
    const char* name;
    std::string boot;
    RestoreJournal::Replay replay;
  };
  const Case cases[] = {
      {"from before the restart", "boot-before", RestoreJournal::Replay::kReplayed},
      {"of this boot", "boot-now", RestoreJournal::Replay::kWriterRunning},
      {"a version 1 journal, boot unknown", "", RestoreJournal::Replay::kWriterRunning},
  };
  // Pid 99 cannot be opened, so only the boot recorded in the header decides.
  liveness_.denied = {99};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path() / "data");
    platform::RecordingSystemProxy proxy;
    ASSERT_TRUE(proxy.Apply(proxy::SocksProxyOptions("localhost", 10807)));
    // An empty boot uses a version 1 header, since version 2 and later refuse a header without a
    // boot.
    WriteJournal((c.boot.empty() ? std::string("corvane-restore-journal 1 99 12345\n")
                                 : Header({99, 12345, c.boot})) +
                 "system-proxy-clear 10807\n");
    // Each case first checks that another writer's journal is refused for recording.
    EXPECT_FALSE(Journal().Record(UndoEntry::ClearSystemProxy(10808))) << "another's journal";
    EXPECT_EQ(Journal().ReplayLeftover([&](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools_, proxy});
    }),
              c.replay);
    const bool replayed = c.replay == RestoreJournal::Replay::kReplayed;
    // One Apply from the setup, plus the reset when the entry was replayed.
    EXPECT_EQ(proxy.Applied().size(), replayed ? 2u : 1u);
    EXPECT_EQ(fs::exists(Journal().Path()), !replayed);
    // Once replayed, the file is gone and this process may create its own journal. Close removes
    // it again before the next case.
    EXPECT_EQ(Journal().Record(UndoEntry::ClearSystemProxy(10808)), replayed);
    if (replayed) {
      EXPECT_EQ(testing::ReadWholeFile(Journal().Path()),
                FormatJournalHeader(liveness_.self) + "\nsystem-proxy-clear 10808\n");
      Journal().Close();
    }
  }
}

TEST_F(RestoreJournalTest, ATemporaryConfigIsRecordedBeforeItIsWrittenAndDeletedByTheReplay) {
  fs::create_directories(PathFromUtf8(Temp()));
  std::vector<std::string> made;
  // At each creation or rename, the journal on disk must already name the target path.
  ProbingFiles files([&](const std::string& path) {
    made.push_back(path);
    const std::vector<UndoEntry> named = Entries();
    EXPECT_NE(std::find(named.begin(), named.end(), UndoEntry::RemoveTemporaryConfig(path)),
              named.end())
        << path << " is written before the journal names it";
  });
  const std::optional<std::string> path =
      proxy::WriteProxyTempConfig(files, Temp(), "{\"password\":\"secret\"}", &Journal());
  ASSERT_TRUE(path);
  ASSERT_EQ(made.size(), 2u) << "the staging file, then its final name";
  EXPECT_EQ(made.back(), *path);
  // After the rename, the staging name has been withdrawn and only the final path remains.
  EXPECT_EQ(Entries(), std::vector<UndoEntry>{UndoEntry::RemoveTemporaryConfig(*path)})
      << "the staging name is withdrawn once renamed";

  // The process is killed here. The next one finds the writer gone and deletes the file.
  testing::ScriptedLiveness next;
  // A new process with another stamp; the test expects it to find the journal's writer gone and
  // replay its entries.
  next.self = {5000, 1, "boot-now"};
  RestoreJournal later(platform::DefaultPlatform().files, next, folder_.Utf8("data"),
                       "tun.journal");
  EXPECT_EQ(ReplayWith(later), RestoreJournal::Replay::kReplayed);
  EXPECT_FALSE(fs::exists(PathFromUtf8(*path)));
  EXPECT_TRUE(Logged("Restored after an unclean exit: temporary configuration deleted: " + *path));
  // `later` uses the same folder and name, so its replay removed the fixture's journal file.
  EXPECT_FALSE(fs::exists(Journal().Path()));
}

TEST_F(RestoreJournalTest, TheOrderlyPathWithdrawsTheConfigAndThenRemovesTheJournal) {
  const std::string config = MakeConfig("skiffline_vpn", "vpn_config_1700000000000.json");
  const UndoEntry file = UndoEntry::RemoveTemporaryConfig(config);
  // Both entries are written in one call.
  ASSERT_TRUE(Journal().Record({file, UndoEntry::Of(Kind::kDeleteDefaultRoute)}));
  // The settings are undone first; the configuration is still on the disk.
  Journal().Close();
  EXPECT_EQ(Entries(), std::vector<UndoEntry>{file});
  // An entry that was never recorded changes nothing in the file.
  Journal().Withdraw({UndoEntry::DeleteRoute("10.1.1.1")});
  EXPECT_EQ(Entries(), std::vector<UndoEntry>{file}) << "never recorded: nothing to withdraw";
  fs::remove(PathFromUtf8(config));
  // Withdrawing the last entry removes the file, so no replay is left to find.
  Journal().Withdraw({file});
  EXPECT_FALSE(fs::exists(Journal().Path())) << "nothing recorded is left";
  EXPECT_EQ(Replay(), RestoreJournal::Replay::kNone);
}

TEST_F(RestoreJournalTest, OnlyOurOwnTemporaryConfigsAreDeleted) {
  const std::string ours = MakeConfig("skiffline", "xray_config_1700000000000.json");
  const std::string gone = ConfigPath(Temp(), "skiffline", "xray_config_1700000000001.json");
  // Spelled like ours, but in a folder of that name somewhere else.
  const std::string elsewhere = Utf8FromPath(folder_.path() / "elsewhere");
  fs::create_directories(PathFromUtf8(elsewhere) / "skiffline");
  const std::string foreign = ConfigPath(elsewhere, "skiffline", "xray_config_1700000000000.json");
  std::ofstream(PathFromUtf8(foreign)) << "{}";
  const std::string victim = Utf8FromPath(folder_.path() / "elsewhere" / "victim.txt");
  std::ofstream(PathFromUtf8(victim)) << "keep me";
  // Four entries: `ours`, which exists and is deleted; `gone`, which is already missing and is not
  // logged; `foreign`, outside Temp() and left with a log line; `victim`, whose name does not
  // parse, which makes the journal set aside.
  WriteJournal(Header() + "temp-config-delete " + ours + "\ntemp-config-delete " + gone +
               "\ntemp-config-delete " + foreign + "\ntemp-config-delete " + victim + "\n");

  EXPECT_EQ(Replay(), RestoreJournal::Replay::kSetAside) << "a line that does not parse";
  EXPECT_FALSE(fs::exists(PathFromUtf8(ours)));
  EXPECT_TRUE(Logged("Restored after an unclean exit: temporary configuration deleted: " + ours));
  EXPECT_FALSE(Logged("Restored after an unclean exit: temporary configuration deleted: " + gone))
      << "one already gone needs nothing";
  EXPECT_TRUE(fs::exists(PathFromUtf8(foreign)));
  EXPECT_TRUE(Logged(
      "Left as it is after an unclean exit: a file outside our temporary configuration folders: " +
      foreign));
  EXPECT_TRUE(fs::exists(PathFromUtf8(victim)));
  EXPECT_TRUE(Logged("Restore journal: skipped an entry that does not parse: temp-config-delete"));

  // Checked again where it is deleted: an entry made in code, not read from a file, is refused
  // the same way, and so is every entry when the process names no temporary folder.
  EXPECT_EQ(ApplyUndo(UndoEntry::RemoveTemporaryConfig(victim),
                      {tools_, proxy_, &platform::DefaultPlatform().files, Temp()})
                .done,
            "");
  const std::string again = MakeConfig("skiffline", "xray_config_1700000000002.json");
  // Without a file system or temporary folder in the context, even a valid configuration of ours
  // is kept.
  EXPECT_EQ(ApplyUndo(UndoEntry::RemoveTemporaryConfig(again), {tools_, proxy_}).done, "");
  EXPECT_TRUE(fs::exists(PathFromUtf8(victim)));
  EXPECT_TRUE(fs::exists(PathFromUtf8(again)));
}

}  // namespace
}  // namespace corvane
