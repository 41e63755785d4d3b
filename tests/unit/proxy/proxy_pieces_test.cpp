// The smaller parts of the proxy session: where the core and its data are looked for, the
// temporary file names, the system proxy option lists and their record, the version number in
// the core's output, and the bounded one-shot core command.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/core_command.h"
#include "corvane/engine/proxy/core_version.h"
#include "corvane/engine/proxy/proxy_executables.h"
#include "corvane/engine/proxy/proxy_temp_config.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"
#include "corvane/platform/system_proxy.h"
#include "scripted_processes.h"
#include "test_environment.h"

namespace corvane::proxy {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Join(std::initializer_list<std::string> parts) {
  std::string path;
  for (const std::string& part : parts) path = tun::JoinPath(path, part);
  return path;
}

// The roots name the working directory (w), the install folder (d), a roaming data folder (a) and
// a programs folder (f); p is never passed in, so the candidates under it must come from w's
// parent, which is why w sits one level below it.
TEST(XrayExecutableCandidates, ListsTheEighteenPlacesInOrder) {
  const std::string w = Join({"", "work", "app"});
  const std::string p = Join({"", "work"});
  const std::string a = Join({"", "roaming"});
  const std::string f = Join({"", "programs"});
  const std::string d = Join({"", "install"});
  const std::string x = platform::ExecutableFileName("xray");
  const ProxySearchRoots roots{tun::SearchRoots{w, d}, a, f};
  const std::vector<std::string> expected = {
      Join({w, x}),
      Join({w, "xray", x}),
      Join({w, "windows", "xray", x}),
      Join({w, "example", "windows", "xray", x}),
      Join({p, x}),
      Join({p, "xray", x}),
      Join({p, "windows", "xray", x}),
      Join({a, "skiffline", x}),
      Join({f, "Xray", x}),
      Join({d, x}),
      Join({d, "xray", x}),
      Join({d, "data", "flutter_assets", x}),
      Join({d, "data", "flutter_assets", "xray", x}),
      Join({d, "data", "flutter_assets", "assets", x}),
      Join({d, "data", "flutter_assets", "assets", "xray", x}),
      Join({d, "data", "flutter_assets", "windows", "xray", x}),
      Join({d, "data", "flutter_assets", "windows", "runner", "xray", x}),
      Join({d, "windows", "xray", x}),
  };
  // EXPECT_EQ compares the vectors position by position, so the search order is fixed too: the
  // working directory's four places first, then its parent's three, then the roaming and programs
  // folders, and the install folder's eight places last.
  EXPECT_EQ(XrayExecutableCandidates(roots), expected);
  // Folders the system does not name leave their candidates out.
  EXPECT_EQ(XrayExecutableCandidates(
                ProxySearchRoots{tun::SearchRoots{w, std::nullopt}, std::nullopt, std::nullopt})
                .size(),
            7u);
}

// The core in the program folder is found while the working directory has none; a folder named
// like the core is passed over; once a real file stands there, the working directory wins because
// it is searched first.
TEST(FindXrayExecutable, TheWorkingDirectoryWinsAndFoldersArePassedOver) {
  testing::TempDirectory here("corvane-here");
  testing::TempDirectory program("corvane-program");
  const std::string x = platform::ExecutableFileName("xray");
  // An empty file is enough for the search to take it.
  std::ofstream(program.path() / x) << "";
  const ProxySearchRoots roots{tun::SearchRoots{here.Utf8(), program.Utf8()}, std::nullopt,
                               std::nullopt};
  EXPECT_EQ(FindXrayExecutable(roots), program.Utf8(x));
  fs::create_directories(here.path() / x);  // a folder named like the core
  EXPECT_EQ(FindXrayExecutable(roots), program.Utf8(x));
  fs::remove(here.path() / x);
  std::ofstream(here.path() / x) << "";
  EXPECT_EQ(FindXrayExecutable(roots), here.Utf8(x));
  // A fresh empty working directory and no other roots leave no candidate that exists, so the
  // result is an empty optional.
  EXPECT_FALSE(FindXrayExecutable(ProxySearchRoots{
      tun::SearchRoots{testing::TempDirectory("corvane-empty").Utf8(), std::nullopt}, std::nullopt,
      std::nullopt}));
}

TEST(FindXrayAssets, TriesTheCoresFolderTheWorkingDirectoryThenTheAssetFolders) {
  testing::TempDirectory core("corvane-core");
  testing::TempDirectory here("corvane-here");
  testing::TempDirectory program("corvane-program");
  const ProxySearchRoots roots{tun::SearchRoots{here.Utf8(), program.Utf8()}, std::nullopt,
                               std::nullopt};
  const std::string xray = core.Utf8(platform::ExecutableFileName("xray"));
  // No geoip.dat exists anywhere yet, so no folder is found.
  EXPECT_FALSE(FindXrayAssets(xray, roots));
  // Listed from the last place searched to the first, so each new geoip.dat lands in a place
  // searched before all those already made, and the result must move to it.
  const fs::path order[] = {
      program.path() / "data" / "flutter_assets" / "windows" / "xray",
      program.path() / "data" / "flutter_assets" / "assets" / "xray",
      program.path() / "data" / "flutter_assets" / "xray",
      program.path() / "data" / "flutter_assets" / "assets",
      program.path() / "data" / "flutter_assets",
      here.path(),
      core.path(),
  };
  // Each folder, once it holds geoip.dat (a folder of that name counts too), wins over those
  // that come after it in the search.
  bool as_folder = false;
  // The kind alternates: the first, third, fifth and seventh folders get a file named geoip.dat,
  // the second, fourth and sixth a folder of that name.
  for (const fs::path& folder : order) {
    fs::create_directories(folder);
    if (as_folder) {
      fs::create_directory(folder / "geoip.dat");
    } else {
      std::ofstream(folder / "geoip.dat") << "";
    }
    as_folder = !as_folder;
    const std::optional<std::string> found = FindXrayAssets(xray, roots);
    ASSERT_TRUE(found) << folder;
    // Compared with SameFolder rather than ==, so the found path is judged element by element.
    EXPECT_TRUE(SameFolder(*found, folder.string())) << *found << " " << folder;
  }
}

TEST(SameFolder, ComparesElementByElement) {
  EXPECT_TRUE(SameFolder(Join({"", "a", "b"}), Join({"", "a", "b"})));
  EXPECT_FALSE(SameFolder(Join({"", "a", "b"}), Join({"", "a", "c"})));
  // A prefix is not the same folder: /a against /a/b differs in the number of elements.
  EXPECT_FALSE(SameFolder(Join({"", "a"}), Join({"", "a", "b"})));
}

// Four threads write 25 files each into the same folder at once; all 100 must get distinct names
// and still hold their own text once every writer is done.
TEST(WriteProxyTempConfig, NamesAreUniqueAndNothingIsOverwritten) {
  testing::TempDirectory temp("corvane-temp");
  platform::FileSystem& files = platform::DefaultPlatform().files;
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> written(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // w * 1000 + i makes every text distinct (writer 2, file 7 gives 2007), so a file
        // overwritten by another writer would show the wrong text.
        const std::string text = "{\"writer\": " + std::to_string(w * 1000 + i) + "}";
        const std::optional<std::string> path = WriteProxyTempConfig(files, temp.Utf8(), text);
        // Path and text travel as one string split at the first newline later; a failed write adds
        // nothing, which the size check below catches.
        if (path) written[w].push_back(*path + "\n" + text);
      }
    });
  }
  // All writers are joined before any check reads the vectors, so written needs no lock.
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> paths;
  for (const auto& list : written) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    for (const std::string& entry : list) {
      const std::string path = entry.substr(0, entry.find('\n'));
      // insert(...).second is false for a path already seen, so a name handed to two writers fails
      // here.
      EXPECT_TRUE(paths.insert(path).second) << path;
      // Each file still holds what its writer wrote.
      EXPECT_EQ(testing::ReadWholeFile(fs::path(path)), entry.substr(entry.find('\n') + 1));
      const std::string name = fs::path(path).filename().string();
      // rfind(prefix, 0) == 0 tests that the name starts with the prefix.
      EXPECT_EQ(name.rfind("xray_config_", 0), 0u) << name;
      EXPECT_TRUE(name.ends_with(".json")) << name;
    }
  }
  // Nothing else is left in the folder.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(
                fs::directory_iterator(temp.path() / "skiffline"), fs::directory_iterator())),
            paths.size());
}

TEST(WriteProxyTempConfig, AFolderThatCannotBeMadeIsReported) {
  testing::TempDirectory temp("corvane-temp");
  testing::CapturedDiagnostics diagnostics;
  // A subfolder of the temporary folder that does not exist cannot take the configuration.
  EXPECT_FALSE(WriteProxyTempConfig(platform::DefaultPlatform().files, temp.Utf8("absent"), "{}"));
  // The empty path fails too; each failure must leave exactly one diagnostic line with the error
  // prefix.
  EXPECT_FALSE(WriteProxyTempConfig(platform::DefaultPlatform().files, "", "{}"));
  const std::vector<std::string> lines = diagnostics.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("Error writing config file: ", 0), 0u);
}

// A file where the folder would go is not written into or through: it is kept under another
// name, and the folder is made.
TEST(WriteProxyTempConfig, AFileWhereTheFolderWouldGoIsMovedAside) {
  testing::TempDirectory temp("corvane-temp");
  // A plain file takes the place of the skiffline folder the writer puts its files under.
  std::ofstream(temp.path() / "skiffline") << "a file where the folder would go";
  const std::optional<std::string> path =
      WriteProxyTempConfig(platform::DefaultPlatform().files, temp.Utf8(), "{}");
  ASSERT_TRUE(path);
  // The new file sits in a real skiffline folder, so the plain file was moved out of the way
  // rather than written into.
  EXPECT_EQ(fs::path(*path).parent_path(), temp.path() / "skiffline");
  EXPECT_EQ(testing::ReadWholeFile(fs::path(*path)), "{}");
}

// The set list holds three options in a fixed order: flags 3, the server as socks=host:port, and
// the bypass list; the clear holds flags 1 alone.
TEST(SystemProxyOptions, SetAndClearHandOverTheOptionsInOrder) {
  using Kind = platform::ProxyOption::Kind;
  const std::vector<platform::ProxyOption> set = SocksProxyOptions("localhost", 10807);
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].kind, Kind::kFlags);
  EXPECT_EQ(set[0].flags, 3u);
  EXPECT_EQ(set[1].kind, Kind::kProxyServer);
  EXPECT_EQ(set[1].text, "socks=localhost:10807");
  EXPECT_EQ(set[2].kind, Kind::kProxyBypass);
  EXPECT_EQ(set[2].text.size(), 174u);
  // The bypass list names localhost, 127.*, 10.*, each 172.16 to 172.31 block one by one, and
  // 192.168.*, joined by semicolons.
  EXPECT_EQ(set[2].text,
            "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
            "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
            "192.168.*");
  const std::vector<platform::ProxyOption> clear = DirectConnectionOptions();
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].kind, Kind::kFlags);
  EXPECT_EQ(clear[0].flags, 1u);
}

TEST(RecordingSystemProxy, RecordsEachListAsOneJournalLine) {
  testing::TempDirectory temp("corvane-journal");
  // The journal's folder new-folder does not exist yet, so recording must create it before writing
  // the first line.
  const std::string journal = temp.Utf8("new-folder/recorded-commands.log");
  platform::RecordingSystemProxy proxy(platform::DefaultPlatform().files, journal);
  // Each accepted list becomes one line, both in Lines() and in the journal; the two identical
  // clears stay two lines, with no merging of duplicates.
  ASSERT_TRUE(proxy.Apply(SocksProxyOptions("localhost", 10807)));
  ASSERT_TRUE(proxy.Apply(DirectConnectionOptions()));
  ASSERT_TRUE(proxy.Apply(DirectConnectionOptions()));
  const std::string set_line = "system proxy: flags=3 server=\"socks=localhost:10807\" bypass=\"" +
                               std::string(kProxyBypassList) + "\"";
  EXPECT_EQ(proxy.Lines(),
            (std::vector<std::string>{set_line, "system proxy: flags=1", "system proxy: flags=1"}));
  std::string expected_journal = set_line + "\nsystem proxy: flags=1\nsystem proxy: flags=1\n";
#if defined(_WIN32)
  // The journal is a text file: line ends as the platform writes them.
  std::string crlf;
  // Each \n becomes \r\n, as a text-mode write produces on Windows.
  for (const char c : expected_journal) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  expected_journal = crlf;
#endif
  EXPECT_EQ(testing::ReadWholeFile(fs::path(journal)), expected_journal);

  // Refuse(true) makes every later Apply fail.
  proxy.Refuse(true);
  EXPECT_FALSE(proxy.Apply(DirectConnectionOptions()));
  EXPECT_EQ(proxy.Applied().size(), 3u) << "a refused list is not recorded";
}

TEST(RecordingSystemProxy, ReadsBackTheSettingTheListsLeft) {
  using Kind = platform::ProxyOption::Kind;
  // Built without a journal, the proxy starts from flags 1 with empty server, bypass and script
  // texts.
  platform::RecordingSystemProxy proxy;
  const auto read = [&] { return platform::DescribeProxyOptions(proxy.Query().value()); };
  EXPECT_EQ(read(), "system proxy: flags=1 server=\"\" bypass=\"\" script=\"\"");
  ASSERT_TRUE(proxy.Apply(SocksProxyOptions("localhost", 10807)));
  // The set list has no script option, so its description lacks the script=\"\" that the queried
  // setting carries.
  EXPECT_EQ(read(),
            platform::DescribeProxyOptions(SocksProxyOptions("localhost", 10807)) + " script=\"\"");
  // Clearing switches the flags only; the texts stay, without effect.
  ASSERT_TRUE(proxy.Apply(DirectConnectionOptions()));
  EXPECT_EQ(read(), "system proxy: flags=1 server=\"socks=localhost:10807\" bypass=\"" +
                        std::string(kProxyBypassList) + "\" script=\"\"");
  // A list changes only the kinds it holds: the server text is replaced and flags become 2, while
  // the bypass list from the earlier set remains.
  ASSERT_TRUE(proxy.Apply({{Kind::kProxyServer, 0, "other:8080"}, {Kind::kFlags, 2, {}}}));
  EXPECT_EQ(read(), "system proxy: flags=2 server=\"other:8080\" bypass=\"" +
                        std::string(kProxyBypassList) + "\" script=\"\"");
  proxy.Refuse(true);
  EXPECT_FALSE(proxy.Apply(DirectConnectionOptions()));
  // The first queried option is the flags, so flags stays 2 from the last accepted list.
  EXPECT_EQ(proxy.Query().value()[0].flags, 2u) << "a refused list changes nothing";
}

// The stand-in starts from the setting a user chose, as Windows does, and refuses an option
// WinINet does not know.
TEST(RecordingSystemProxy, StartsFromTheUsersSettingAndRefusesUnknownOptions) {
  testing::TempDirectory temp("corvane-journal");
  const std::string journal = temp.Utf8("recorded-commands.log");
  {
    // A journal that already exists is read when the proxy is built, and its setting line becomes
    // the starting setting.
    std::ofstream(fs::path(journal))
        << "system proxy: flags=9 script=\"http://wpad.corp.example/proxy.pac\"\n";
  }
  platform::RecordingSystemProxy proxy(platform::DefaultPlatform().files, journal);
  // Options the line does not name come back empty, so server and bypass are "".
  EXPECT_EQ(SettingFromOptions(proxy.Query().value()),
            (platform::ProxySetting{9, "", "", "http://wpad.corp.example/proxy.pac"}));
  const platform::ProxySetting users{3, "proxy.example.org:3128", "<local>", ""};
  // SetByUser changes the current setting without going through Apply.
  proxy.SetByUser(users);
  EXPECT_EQ(SettingFromOptions(proxy.Query().value()), users);
  EXPECT_TRUE(proxy.Applied().empty()) << "the user's own change is no applied list";
  const auto unknown = static_cast<platform::ProxyOption::Kind>(7);
  // The whole list is refused over one unknown option: the flags=1 ahead of it is not applied
  // either, as the next check shows.
  EXPECT_FALSE(proxy.Apply({{platform::ProxyOption::Kind::kFlags, 1, {}}, {unknown, 0, "x"}}));
  EXPECT_EQ(SettingFromOptions(proxy.Query().value()), users);
  // Parsing yields flags first, then the script as kAutoConfigUrl with its flags field 0.
  EXPECT_EQ(platform::ParseProxyOptionsLine("system proxy: flags=9 script=\"http://w/p.pac\""),
            (std::vector<platform::ProxyOption>{
                {platform::ProxyOption::Kind::kFlags, 9, {}},
                {platform::ProxyOption::Kind::kAutoConfigUrl, 0, "http://w/p.pac"}}));
}

// What a session keeps to put back: the user's setting whole, or nothing (a direct connection)
// where that setting is unreadable or a stale one of ours.
TEST(SettingToRestore, KeepsTheUsersSettingButNotALeftoverOfOurs) {
  using platform::ProxySetting;
  // Each case gives the setting the user had (seen) and what must be kept: by these cases a
  // setting counts as ours only with a proxy flag on and a server text of socks=localhost:<port>;
  // flags 1 keeps it, and localhost.example is another host.
  const struct {
    const char* name;
    ProxySetting seen;
    std::optional<ProxySetting> kept;
  } cases[] = {
      {"automatic detection and a script",
       {13, "", "", "http://wpad/proxy.pac"},
       ProxySetting{13, "", "", "http://wpad/proxy.pac"}},
      {"the user's own proxy with credentials",
       {3, "u:p@proxy:8080", "<local>", ""},
       ProxySetting{3, "u:p@proxy:8080", "<local>", ""}},
      {"our own setting left by a crash",
       {3, "socks=localhost:10808", "localhost", ""},
       std::nullopt},
      {"ours, only the proxy flag", {2, "socks=localhost:1", "", ""}, std::nullopt},
      {"a local SOCKS text, switched off",
       {1, "socks=localhost:10808", "", ""},
       ProxySetting{1, "socks=localhost:10808", "", ""}},
      {"another host's SOCKS proxy",
       {3, "socks=localhost.example:1080", "", ""},
       ProxySetting{3, "socks=localhost.example:1080", "", ""}},
  };
  // A fresh proxy per case, so no case sees another's setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RecordingSystemProxy proxy;
    proxy.SetByUser(c.seen);
    EXPECT_EQ(SettingToRestore(proxy), c.kept);
  }
  // Overriding Apply alone leaves Query as the base class has it, and SettingToRestore must then
  // keep nothing.
  struct WriteOnly final : platform::SystemProxy {
    bool Apply(const std::vector<platform::ProxyOption>&) override { return true; }
  } write_only;
  EXPECT_EQ(SettingToRestore(write_only), std::nullopt);
}

TEST(ClearSocksProxyIfOurs, PutsBackTheSettingFromBeforeWhileOursStillStands) {
  using platform::ProxySetting;
  const ProxySetting users{9, "", "", "http://wpad/proxy.pac"};
  platform::RecordingSystemProxy proxy;
  proxy.SetByUser(users);
  ASSERT_TRUE(proxy.Apply(SocksProxyOptions("localhost", 10807)));
  // Port 10808 is not the port that was set (10807), so the setting is not ours: the call reports
  // kChangedSince and applies nothing.
  EXPECT_EQ(ClearSocksProxyIfOurs(proxy, "localhost", 10808, users), ProxyClear::kChangedSince);
  // With the matching port it puts back the user's whole setting as one list,
  // RestoreOptions(users).
  EXPECT_EQ(ClearSocksProxyIfOurs(proxy, "localhost", 10807, users), ProxyClear::kCleared);
  EXPECT_EQ(SettingFromOptions(proxy.Query().value()), users);
  EXPECT_EQ(proxy.Applied().back(), RestoreOptions(users));
  // The user's setting, now back, does not point at our port, so a second clear finds it changed.
  EXPECT_EQ(ClearSocksProxyIfOurs(proxy, "localhost", 10807, users), ProxyClear::kChangedSince);
  // Without a setting from before, the flags alone go back to direct, as ever.
  ASSERT_TRUE(proxy.Apply(SocksProxyOptions("localhost", 10807)));
  // With nullopt as the setting from before, only the flags list of a direct connection is
  // applied.
  EXPECT_EQ(ClearSocksProxyIfOurs(proxy, "localhost", 10807, std::nullopt), ProxyClear::kCleared);
  EXPECT_EQ(proxy.Applied().back(), DirectConnectionOptions());
  ASSERT_TRUE(proxy.Apply(SocksProxyOptions("localhost", 10807)));
  proxy.Refuse(true);
  // A refused Apply is reported as kRefused, not as a change by someone else.
  EXPECT_EQ(ClearSocksProxyIfOurs(proxy, "localhost", 10807, users), ProxyClear::kRefused);
}

TEST(DescribeRestoredSetting, NamesTheFlagsAndNeverTheTexts) {
  EXPECT_EQ(DescribeRestoredSetting(std::nullopt), "a direct connection");
  // Every text holds a secret, and the expected description carries none of them.
  const std::string described =
      DescribeRestoredSetting(platform::ProxySetting{15, "u:secret@h:1", "secret", "secret"});
  EXPECT_EQ(described,
            "the setting from before: direct, a proxy server, a configuration script, automatic "
            "detection (flags 15)");
  // Flags 0 sets no bit and gets its own wording.
  EXPECT_EQ(DescribeRestoredSetting(platform::ProxySetting{0, "", "", ""}),
            "the setting from before: no connection type (flags 0)");
}

TEST(PointsAtSocksProxy, NeedsTheProxyFlagAndTheSameServerText) {
  using Kind = platform::ProxyOption::Kind;
  using Options = std::vector<platform::ProxyOption>;
  // Used for the reordered case, whose flags 3 | 8 (11) carry a bit beyond the set's own and still
  // match.
  const std::string bypass(kProxyBypassList);
  struct Case {
    const char* name;
    Options setting;
    bool points_there;
  } cases[] = {
      {"as set", SocksProxyOptions("localhost", 10807), true},
      {"flags without the direct bit, no bypass list",
       {{Kind::kFlags, 2, {}}, {Kind::kProxyServer, 0, "socks=localhost:10807"}},
       true},
      {"options in another order",
       {{Kind::kProxyBypass, 0, bypass},
        {Kind::kProxyServer, 0, "socks=localhost:10807"},
        {Kind::kFlags, 3 | 8, {}}},
       true},
      {"cleared since", DirectConnectionOptions(), false},
      {"cleared, texts kept",
       {{Kind::kFlags, 1, {}}, {Kind::kProxyServer, 0, "socks=localhost:10807"}},
       false},
      {"another port", SocksProxyOptions("localhost", 10808), false},
      {"a port whose digits begin the same", SocksProxyOptions("localhost", 1080), false},
      {"another host", SocksProxyOptions("127.0.0.1", 10807), false},
      {"another kind of proxy",
       {{Kind::kFlags, 3, {}}, {Kind::kProxyServer, 0, "http=localhost:10807"}},
       false},
      {"no server text", {{Kind::kFlags, 3, {}}}, false},
      {"nothing at all", {}, false},
  };
  // 1080 is a prefix of 10807, so its case shows the server text must match in full; each case
  // puts its name in the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(PointsAtSocksProxy(c.setting, "localhost", 10807), c.points_there) << c.name;
  }
}

TEST(CoreVersionNumber, FindsTheDottedNumberAfterTheName) {
  struct Case {
    std::string output;
    std::optional<std::string> number;
  };
  const Case cases[] = {
      {"Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 windows/amd64)\n", "1.8.4"},
      {"Xray\t\r\n 25.10.15\n", "25.10.15"},
      {"Xray 1.8.4.7 extra", "1.8.4"},
      {"XrayCore 1.2.3 / Xray 4.5.6", "4.5.6"},
      {"Xray 1.8\nXray 2.0.1", "2.0.1"},
      {"Xray1.8.4", std::nullopt},
      {"xray 1.8.4", std::nullopt},
      {"V2Ray 4.34.0 (V2Fly, a community-driven edition of V2Ray.)", std::nullopt},
      {"panic: open config: no such file", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CoreVersionNumber(c.output), c.number) << c.output;
}

class CoreCommandTest : public ::testing::Test {
 protected:
  // Runs the command for a fixed core path with a 2 s limit and a 1 MiB output cap by default,
  // within session_, which each test opens first.
  CoreCommandResult Run(const std::string& arguments, milliseconds limit = milliseconds(2000),
                        std::size_t output_limit = 1 << 20) {
    CoreCommandRequest request;
    request.core_path = "/opt/xray/xray";
    request.arguments = arguments;
    request.limit = limit;
    request.output_limit = output_limit;
    return RunCoreCommand(launcher_, request, &session_);
  }
  // The script is chosen by the end of the command line: hang prints partial and keeps running,
  // big prints 3 << 20 bytes and exits, anything else prints a version line and exits with 0.
  testing::ScriptedLauncher launcher_{[](const std::string& line) {
    if (line.ends_with(" hang")) return testing::ChildScript{"partial", true, 0};
    if (line.ends_with(" big")) return testing::ChildScript{std::string(3 << 20, 'x'), false, 0};
    return testing::ChildScript{"Xray 1.8.4\n", false, 0};
  }};
  tun::OneShotChildren session_;
};

TEST_F(CoreCommandTest, CollectsTheOutputOfACompletedCommand) {
  session_.Open();
  const CoreCommandResult result = Run("version");
  EXPECT_EQ(result.outcome, CoreCommandResult::Outcome::kCompleted);
  EXPECT_EQ(result.output, "Xray 1.8.4\n");
  // The command line quotes the core path and appends the arguments as given.
  EXPECT_EQ(launcher_.Launched(), std::vector<std::string>{"\"/opt/xray/xray\" version"});
  // Standard output and standard error are read together as one stream.
  EXPECT_EQ(launcher_.Requests()[0].capture, platform::OutputCapture::kMerged);
}

TEST_F(CoreCommandTest, AHungCommandIsEndedAtItsLimitWithItsOutputSoFar) {
  session_.Open();
  // At the 100 ms limit the hung child is ended, and the output read so far is kept.
  const CoreCommandResult result = Run("hang", milliseconds(100));
  EXPECT_EQ(result.outcome, CoreCommandResult::Outcome::kTimedOut);
  EXPECT_EQ(result.output, "partial");
  // Running() at 0 shows the child was ended, not left behind.
  EXPECT_EQ(launcher_.Running(), 0);
}

TEST_F(CoreCommandTest, OutputBeyondTheLimitIsDropped) {
  session_.Open();
  const CoreCommandResult result = Run("big", milliseconds(5000), 1 << 20);
  EXPECT_EQ(result.outcome, CoreCommandResult::Outcome::kCompleted);
  // 3 << 20 bytes come out and 1 << 20 (1,048,576) are kept; the cap does not turn the run into a
  // failure.
  EXPECT_EQ(result.output.size(), 1u << 20);
}

TEST_F(CoreCommandTest, TheSessionsEndEndsTheCommandAtOnce) {
  session_.Open();
  // The thread waits until the child runs, so the close lands during the wait and not before the
  // launch.
  std::thread ending([&] {
    while (launcher_.Running() == 0) std::this_thread::sleep_for(milliseconds(1));
    session_.CloseAndTerminateAll();
  });
  // A 60 s limit, so the run can end in time only through the session's end.
  const CoreCommandResult result = Run("hang", std::chrono::seconds(60));
  ending.join();
  // Only kTimedOut is ruled out; which other outcome the cut reports is left open.
  EXPECT_NE(result.outcome, CoreCommandResult::Outcome::kTimedOut);
  EXPECT_EQ(launcher_.Running(), 0);
  // Once ended, the session takes no new command.
  EXPECT_EQ(Run("version").outcome, CoreCommandResult::Outcome::kCutShort);
}

TEST_F(CoreCommandTest, AnAbandonedWaitEndsWithoutWaitingForTheOutputToClose) {
  std::atomic<int> polls{0};
  std::atomic<bool> abandoned{false};
  CoreCommandRequest request;
  request.core_path = "/opt/xray/xray";
  request.arguments = "hang";
  request.limit = std::chrono::seconds(60);
  // The wait calls abandoned; each call is counted so the other thread can tell when it has asked
  // twice.
  request.abandoned = [&] {
    ++polls;
    return abandoned.load();
  };
  // Given up from another thread once the command has written its output and the wait goes on
  // for more: the wait asks before each read, so a second question follows the first read.
  std::thread abandoning([&] {
    // A 20 s deadline keeps the thread from spinning forever if the wait never asks twice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (polls.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(1));
    abandoned = true;
  });
  // No session is passed, so only the abandoned callback can end the 60 s wait.
  const CoreCommandResult result = RunCoreCommand(launcher_, request);
  abandoning.join();
  // Given up, the run reports kCutShort along with the output read before it.
  EXPECT_EQ(result.outcome, CoreCommandResult::Outcome::kCutShort);
  EXPECT_EQ(result.output, "partial");
  EXPECT_EQ(launcher_.Running(), 0) << "the command was ended";
}

TEST_F(CoreCommandTest, NoCoreNoRun) {
  CoreCommandRequest request;
  // A default request has no core path, so the command reports kNotStarted and the launcher is
  // never called.
  EXPECT_EQ(RunCoreCommand(launcher_, request).outcome, CoreCommandResult::Outcome::kNotStarted);
  EXPECT_TRUE(launcher_.Launched().empty());
}

}  // namespace
}  // namespace corvane::proxy
