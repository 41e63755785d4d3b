// The proxy session with scripted children: the start sequence, the system proxy it sets and
// clears, the statistics it keeps, every way out, stops at every step, and the version and
// delay questions.
#include "corvane/engine/proxy/proxy_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/temporary_directory.h"
#include "corvane/engine/xray_core.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "journal_doubles.h"
#include "memory_streams.h"
#include "network_doubles.h"
#include "scripted_processes.h"
#include "socks_stand_in.h"
#include "test_environment.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
namespace fs = std::filesystem;

// A SOCKS inbound tagged in_proxy on 10808, the port the session points the system proxy at, and
// an outbound tagged proxy, whose counters make the traffic totals.
const std::string kConfig = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "tag": "proxy"}, {"protocol": "freedom", "tag": "direct"}]
})";

// The core's statistics in its one-member-per-line form: an inbound and the proxy outbound
// counted the same bytes.
const std::string kStatsMembers = R"({
  "stat": [
    {
      "name": "inbound>>>in_proxy>>>traffic>>>uplink",
      "value": 100
    },
    {
      "name": "outbound>>>proxy>>>traffic>>>uplink",
      "value": 120
    },
    {
      "name": "outbound>>>proxy>>>traffic>>>downlink",
      "value": 300
    }
  ]
}
)";

// The output of the core's -version run; the version read from it is 1.8.4.
const std::string kVersionOutput =
    "Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 windows/amd64)\n"
    "A unified platform for anti-censorship.\n";

// Every port is free except those listed; the system hands out `fresh` for a free one.
class ListedPorts final : public platform::Sockets {
 public:
  // taken lists the busy ports; fresh is the only answer FindFreeLoopbackPort gives, so every port
  // that moves lands on the same one, e.g. 43210 for both the API and the SOCKS port.
  explicit ListedPorts(std::vector<std::uint16_t> taken = {}, std::uint16_t fresh = 0)
      : taken_(std::move(taken)), fresh_(fresh) {}
  // No name is resolved: every lookup answers an empty string.
  std::string ResolveFirstIPv4(std::string_view) override { return {}; }
  bool IsLoopbackPortAvailable(std::uint16_t port) override {
    return std::find(taken_.begin(), taken_.end(), port) == taken_.end();
  }
  std::uint16_t FindFreeLoopbackPort() override { return fresh_; }

 private:
  std::vector<std::uint16_t> taken_;
  std::uint16_t fresh_;
};

// Holds the session's first set of the system proxy until released.
class GatedSystemProxy final : public platform::SystemProxy {
 public:
  // Only a list of more than one option blocks: a set holds three options, a clear one, so the
  // session's set waits here while its clear goes straight through.
  bool Apply(const std::vector<platform::ProxyOption>& options) override {
    if (options.size() > 1) {
      std::unique_lock lock(mutex_);
      // entered_ is set and waiters woken before blocking, so WaitEntered returns while this call
      // still holds the set back.
      entered_ = true;
      changed_.notify_all();
      // wait releases the mutex while blocked, so Release can take it and set released_.
      changed_.wait(lock, [this] { return released_; });
    }
    // Once released, the list goes to the recording proxy, whose Lines and Applied the test reads.
    return recorded.Apply(options);
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    // Gives up after 20 s and returns false, so a set that never comes fails the test instead of
    // hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void Release() {
    {
      // released_ changes under the lock and the notify follows, so the waiting predicate cannot
      // miss it.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  platform::RecordingSystemProxy recorded;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class ProxyServiceTest : public ::testing::Test {
 protected:
  ProxyServiceTest() {
    // The core and both data files sit side by side in programs_, so the search finds the core
    // there and its assets next to it, and the launch needs no asset variable.
    for (const std::string& name : {platform::ExecutableFileName("xray"), std::string("geoip.dat"),
                                    std::string("geosite.dat")}) {
      std::ofstream(programs_.path() / name) << "";
    }
  }

  testing::ChildScript Choose(const std::string& line) {
    // A core run: with core_exits it prints an error and exits with 23 at once; otherwise it
    // prints core up and runs until ended.
    if (line.find(" -config ") != std::string::npos) {
      if (core_exits) return testing::ChildScript{"failed to load config\n", false, 23};
      return testing::ChildScript{"core up\n", true, 0};
    }
    if (line.find(" api statsquery ") != std::string::npos) return StatsAnswer();
    // The API client's version command answers api_version; the core's own -version answers
    // version_output and hangs when version_hangs is set.
    if (line.ends_with("\" version")) return testing::ChildScript{api_version, false, 0};
    if (line.ends_with("\" -version")) {
      return testing::ChildScript{version_output, version_hangs, 0};
    }
    // Any other command line exits with code 2 and says so, which shows in a failing test's
    // output.
    return testing::ChildScript{"unexpected command line\n", false, 2};
  }

  // The answer to each statistics query in turn; the last one repeats. Set before Start.
  testing::ChildScript StatsAnswer() {
    // fetch_add on the atomic counter, so each query, from whichever thread, gets its own pass
    // number.
    const std::size_t pass = stats_queries++;
    if (stats_answers.empty()) return testing::ChildScript{kStatsMembers, false, 0};
    // With answers {A, B}, pass 0 gets A and passes 1, 2, 3 and on all get B; an empty list
    // answers kStatsMembers every time.
    return stats_answers[std::min(pass, stats_answers.size() - 1)];
  }

  static ProxySessionTiming Fast() {
    // Pauses of tens of milliseconds, so a session comes up and polls quickly; the limits on
    // one-shot commands and on the delay phase stay at 2 s.
    ProxySessionTiming timing;
    timing.after_launch = milliseconds(10);
    timing.before_read_back = milliseconds(10);
    timing.monitor_period = milliseconds(10);
    timing.stats_period = milliseconds(20);
    timing.core_command_limit = milliseconds(2000);
    timing.check_core_startup = milliseconds(10);
    timing.check_core_exit = milliseconds(1000);
    timing.delay_phase = milliseconds(2000);
    return timing;
  }

  std::unique_ptr<ProxyService> MakeService(ProxySessionTiming timing = Fast(),
                                            platform::SystemProxy* system_proxy = nullptr,
                                            platform::ProcessLauncher* launcher = nullptr) {
    // Without an explicit launcher or system proxy the fixture's own are used, so the tests can
    // read what they recorded.
    if (launcher == nullptr) launcher = &launcher_;
    // The roots are fetched through a lambda each time the service asks, so SetRoots after
    // construction still reaches it.
    return std::make_unique<ProxyService>(
        ProxyServiceDependencies{*launcher, ports_, *files,
                                 system_proxy != nullptr ? *system_proxy : system_proxy_,
                                 DelayNetwork{connector_, secure_channels_},
                                 [this] { return Roots(); }, temp_directory, restricted_core},
        timing);
  }

  // Read by MakeService: services built while it is true run their processes with restricted
  // rights.
  bool restricted_core = false;
  // A pointer, so a test can swap in another file system before MakeService.
  platform::FileSystem* files = &platform::DefaultPlatform().files;
  // The session folder defaults to the test's temporary folder; the configurations go into
  // skiffline beneath it.
  std::function<std::string()> temp_directory = [this] { return temp_.Utf8(); };

  ProxySearchRoots Roots() {
    // Locked because the service reads the roots from its own threads while a test may change
    // them.
    std::lock_guard lock(roots_mutex_);
    return roots_;
  }
  void SetRoots(ProxySearchRoots roots) {
    std::lock_guard lock(roots_mutex_);
    roots_ = std::move(roots);
  }

  bool Said(const std::string& line) {
    const auto lines = diagnostics_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // For lines from the session's threads, whose order to the test's own steps is not given.
  bool WaitForLine(const std::string& line) {
    // Eventually polls until the line appears or gives up.
    return Eventually([&] { return Said(line); });
  }

  using Totals = std::pair<std::uint64_t, std::uint64_t>;
  Totals Stats(ProxyService& service) {
    std::uint64_t up = 0, down = 0;
    // GetStats fills the two totals through its reference arguments.
    service.GetStats(up, down);
    return {up, down};
  }

  std::string Xray() const {
    return (programs_.path() / platform::ExecutableFileName("xray")).string();
  }
  // The configuration files in the session's folder.
  std::vector<fs::path> TempFiles() const {
    std::vector<fs::path> files;
    const fs::path folder = temp_.path() / "skiffline";
    // No skiffline folder yet means no files.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
  }
  // The core runs launched so far (not the one-shot commands).
  std::vector<platform::LaunchRequest> CoreRuns() const {
    std::vector<platform::LaunchRequest> runs;
    for (const platform::LaunchRequest& request : launcher_.Requests()) {
      // One-shot commands never carry -config, so this picks out only the core runs.
      if (request.command_line.find(" -config ") != std::string::npos) runs.push_back(request);
    }
    return runs;
  }
  static std::string ConfigPathOf(const std::string& command_line) {
    // 10 is the length of the searched text, space through opening quote, and the last character
    // dropped is the closing quote, so x -config "/t/a.json" gives /t/a.json.
    const std::size_t at = command_line.find(" -config \"") + 10;
    return command_line.substr(at, command_line.size() - at - 1);
  }

  testing::TempDirectory programs_{"corvane-programs"};
  testing::TempDirectory temp_{"corvane-temp"};
  // Atomic because the launcher's scripts read them from other threads.
  std::atomic<bool> core_exits{false};
  std::atomic<bool> version_hangs{false};
  std::string api_version = "Xray 1.8.4 (Xray, Penetrates Everything.) Custom\n";
  std::string version_output = kVersionOutput;
  std::vector<testing::ChildScript> stats_answers;
  std::atomic<std::size_t> stats_queries{0};

  std::mutex roots_mutex_;
  ProxySearchRoots roots_{tun::SearchRoots{programs_.Utf8(), std::nullopt}, std::nullopt,
                          std::nullopt};
  // Each launch asks Choose for its script by its command line.
  testing::ScriptedLauncher launcher_{[this](const std::string& line) { return Choose(line); }};
  ListedPorts ports_;
  platform::RecordingSystemProxy system_proxy_;
  // The SOCKS server answers each request after 25 ms, which the delay tests use as a floor.
  testing::SocksStandIn socks_{testing::SocksStandIn::Mode::kServe, milliseconds(25)};
  testing::MemoryConnector connector_{
      [this](platform::ByteStream& peer, std::uint16_t) { socks_.Serve(peer); }};
  testing::ScriptedSecureChannels secure_channels_;
  testing::CapturedDiagnostics diagnostics_;
};

TEST_F(ProxyServiceTest, ASessionSetsTheProxyCountsOutboundTrafficOnceAndGoesDown) {
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  EXPECT_TRUE(service->IsRunning());
  const std::vector<std::vector<platform::ProxyOption>> applied = system_proxy_.Applied();
  // One set so far; the clear comes only at Stop.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(system_proxy_.Lines()[0],
            "system proxy: flags=3 server=\"socks=localhost:10808\" bypass=\"" +
                std::string(kProxyBypassList) + "\"");

  // Inbound 100 up, outbound 120 up and 300 down: the outbound alone is the traffic.
  ASSERT_TRUE(Eventually([&] { return Stats(*service) == Totals(120, 300); }))
      << Stats(*service).first << " " << Stats(*service).second;

  const std::vector<platform::LaunchRequest> runs = CoreRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command_line.rfind("\"" + Xray() + "\" -config \"", 0), 0u);
  EXPECT_EQ(runs[0].capture, platform::OutputCapture::kSeparate);
  // The core runs in the folder it was found in.
  EXPECT_EQ(runs[0].working_directory, programs_.Utf8());
  EXPECT_TRUE(runs[0].environment.empty()) << "geoip.dat lies next to the core";
  const std::string config_path = ConfigPathOf(runs[0].command_line);
  EXPECT_EQ(fs::path(config_path).parent_path(), temp_.path() / "skiffline");
  EXPECT_EQ(fs::path(config_path).filename().string().rfind("xray_config_", 0), 0u);
  const std::string written = testing::ReadWholeFile(config_path);
  EXPECT_NE(written.find("\"listen\": \"127.0.0.1:10085\""), std::string::npos) << written;
  EXPECT_TRUE(Said("Detected Xray API address: 127.0.0.1:10085"));
  EXPECT_EQ(service->ApiAddress(), "127.0.0.1:10085");
  const std::vector<std::string> launched = launcher_.Launched();
  // Statistics are read with the core's api statsquery against that address and an empty pattern.
  EXPECT_NE(std::find(launched.begin(), launched.end(),
                      "\"" + Xray() + "\" api statsquery -s 127.0.0.1:10085 -pattern \"\""),
            launched.end());
  EXPECT_TRUE(Eventually([&] { return Said("[Xray stdout] core up"); }));

  service->Stop();
  EXPECT_FALSE(service->IsRunning());
  // Stop adds one list, the flags-only clear, after the one set.
  ASSERT_EQ(system_proxy_.Lines().size(), 2u);
  EXPECT_EQ(system_proxy_.Lines()[1], "system proxy: flags=1");
  // Totals go back to zero at Stop.
  EXPECT_EQ(Stats(*service), Totals(0, 0));
  EXPECT_EQ(launcher_.Running(), 0) << "the core and every query have ended";
  // The session's configuration file is deleted at Stop.
  EXPECT_FALSE(fs::exists(config_path));
}

// The real file system, except that one folder is another account's (refused) and kept open by
// it, so that it cannot be moved out of the way either.
class PlantedFolderFiles final : public platform::FileSystem {
 public:
  // Every call goes to the real file system, except those touching the planted path.
  explicit PlantedFolderFiles(std::string planted) : planted_(std::move(planted)) {}
  bool MakeDirectory(const std::string& path) override { return real_.MakeDirectory(path); }
  std::optional<std::uint64_t> SizeOf(const std::string& path) override {
    return real_.SizeOf(path);
  }
  bool RemoveFile(const std::string& path) override { return real_.RemoveFile(path); }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    // The planted folder cannot be renamed away.
    return from != planted_ && real_.RenameNoReplace(from, to);
  }
  bool AppendText(const std::string& path, std::string_view text) override {
    return real_.AppendText(path, text);
  }
  std::optional<platform::FileIdentity> IdentityOf(const std::string& path) override {
    return real_.IdentityOf(path);
  }
  platform::GuardedFolder MakeGuardedFolder(const std::string& path,
                                            platform::FolderSharing sharing) override {
    if (path == planted_) {
      // Making the planted folder is refused, with a reason, as another account's folder would be.
      return {platform::GuardedFolder::Outcome::kRefused, "owned by another account"};
    }
    return real_.MakeGuardedFolder(path, sharing);
  }
  platform::EntryKind KindOf(const std::string& path) override {
    // The planted path always reports a folder, whatever is on disk.
    return path == planted_ ? platform::EntryKind::kFolder : real_.KindOf(path);
  }
  bool MoveAside(const std::string& from, const std::string& to) override {
    // ERROR_SHARING_VIOLATION: its owner holds it open without delete sharing.
    return from != planted_ && real_.MoveAside(from, to);
  }
  bool TruncateFile(const std::string& path) override { return real_.TruncateFile(path); }
  bool CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) override {
    // No file can be created at or under the planted path: rfind(planted_, 0) == 0 means the path
    // starts with it.
    return path.rfind(planted_, 0) != 0 && real_.CreateOwnerOnlyFile(path, bytes);
  }
  std::vector<std::string> FileNamesIn(const std::string& folder) override {
    return real_.FileNamesIn(folder);
  }
  // Reports the system account for every query.
  bool RunsAsSystemAccount() override { return true; }
  bool AppendDurably(const std::string& path, std::string_view bytes) override {
    return real_.AppendDurably(path, bytes);
  }

 private:
  const std::string planted_;
  platform::FileSystem& real_ = platform::DefaultPlatform().files;
};

// A user can create the machine's temporary folder's "skiffline" before the service does and
// hold it open: the service's sessions keep their configurations in its own data folder instead.
TEST_F(ProxyServiceTest, TheServiceStartsThoughAUserHoldsItsFolderInTheMachinesTemporaryFolder) {
  PlantedFolderFiles planted((temp_.path() / "skiffline").string());
  // Set before MakeService, so both services below use the wrapper.
  files = &planted;
  {
    // Where any user can plant the folder, the session cannot even write its configuration.
    auto service = MakeService();
    // Start still returns true; the failed write is reported after it has returned.
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(WaitForLine("Failed to write Xray configuration file"));
    EXPECT_TRUE(Eventually([&] { return !service->IsRunning(); }));
    EXPECT_TRUE(CoreRuns().empty());
  }
  const testing::TempDirectory data("corvane-service-data");
  const std::string service_data = (data.path() / "Corvane" / "service").string();
  // The folder now comes from ServiceTemporaryDirectory, given the wrapper and the service data
  // folder.
  temp_directory = [&] { return ServiceTemporaryDirectory(planted, service_data); };
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  EXPECT_TRUE(service->IsRunning());
  const std::vector<platform::LaunchRequest> runs = CoreRuns();
  ASSERT_EQ(runs.size(), 1u);
  const fs::path config_path = ConfigPathOf(runs.back().command_line);
  // The configuration now lies in skiffline under the service data folder.
  EXPECT_EQ(config_path.parent_path(), fs::path(service_data) / "skiffline");
  EXPECT_TRUE(fs::exists(config_path));
  service->Stop();
  EXPECT_FALSE(fs::exists(config_path));
  // Guarded as the journals' folder is, and the program's own folder above it too: no one else
  // may create, rename or remove anything in either. (Windows' access lists, which the mode
  // bits do not show there, are judged by the Win32 guarded-folder tests.)
  if (platform::PathSeparator() != '/') return;
  for (const fs::path& folder :
       {data.path() / "Corvane", fs::path(service_data), fs::path(service_data) / "skiffline"}) {
    // Group and others write bits must be clear on all three folders.
    const fs::perms others = fs::perms::group_write | fs::perms::others_write;
    EXPECT_EQ(fs::status(folder).permissions() & others, fs::perms::none) << folder;
  }
}

TEST_F(ProxyServiceTest, EveryCoreEndsWithTheProcessAndRunsRestrictedWhenAsked) {
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted core" : "core with the caller's rights");
    restricted_core = restricted;
    // Only launches after before are checked, so the first loop's launches do not count in the
    // second.
    const std::size_t before = launcher_.Requests().size();
    auto service = MakeService();
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(Eventually([&] { return Stats(*service) == Totals(120, 300); }));
    service->Stop();
    // The version run and the server check launch their own processes, which the loop below covers
    // too.
    service->GetCoreVersion();
    service->GetServerDelay(kConfig, "http://example.org/");
    const std::vector<platform::LaunchRequest> all = launcher_.Requests();
    // The session's core, a statistics query, the version run and the check's core at least.
    ASSERT_GE(all.size(), before + 4);
    for (std::size_t i = before; i < all.size(); ++i) {
      // ends_with_parent on every launch, whichever kind of run made it.
      EXPECT_TRUE(all[i].ends_with_parent) << all[i].command_line;
      EXPECT_EQ(all[i].restricted_rights, restricted) << all[i].command_line;
    }
  }
}

TEST_F(ProxyServiceTest, UnbalancedTextIsRefusedWithoutWritingAnything) {
  auto service = MakeService();
  // Each text leaves a bracket or a string open; Start refuses them at once, before any file,
  // launch or proxy change.
  for (const std::string text : {"{", "{\"a\": [}", "]", "{\"a\": \"open}"}) {
    EXPECT_FALSE(service->Start(text)) << text;
  }
  EXPECT_TRUE(Said("Invalid Xray configuration JSON"));
  EXPECT_TRUE(launcher_.Launched().empty());
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(system_proxy_.Applied().empty());
  // Quotes and escapes inside strings do not count.
  EXPECT_TRUE(service->Start(R"({"a": "}]\"{["})"));
  service->Stop();
}

TEST_F(ProxyServiceTest, NoCoreAtConstructionRefusesEveryStartUntilAServerCheckFindsIt) {
  // Roots pointing at the empty temporary folder make the search at construction fail.
  SetRoots({tun::SearchRoots{temp_.Utf8(), std::nullopt}, std::nullopt, std::nullopt});
  auto service = MakeService();
  EXPECT_FALSE(service->Start(kConfig));
  EXPECT_TRUE(Said("Xray executable not found. Please ensure xray.exe is available."));
  SetRoots({tun::SearchRoots{programs_.Utf8(), std::nullopt}, std::nullopt, std::nullopt});
  EXPECT_FALSE(service->Start(kConfig)) << "a start does not search again";
  // The version run has no core either, so it reads Unknown.
  EXPECT_EQ(service->GetCoreVersion(), "Unknown");

  // A server check searches again, finds the core in programs_, and keeps it for later starts.
  EXPECT_GT(service->GetServerDelay(kConfig, "http://example.org/"), 0);
  EXPECT_TRUE(Said("Found Xray executable: " + tun::QuotedPath(Xray())));
  ASSERT_TRUE(service->Start(kConfig));
  EXPECT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  service->Stop();
}

TEST_F(ProxyServiceTest, ACoreThatExitsAtOnceFailsTheStartAndLeavesNothingBehind) {
  // The core's script exits with 23 at once.
  core_exits = true;
  auto service = MakeService();
  // Start returns true; the failure is reported after it.
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("Failed to start Xray process"));
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  EXPECT_TRUE(Eventually([&] { return TempFiles().empty(); })) << "the file is deleted";
  EXPECT_TRUE(system_proxy_.Applied().empty()) << "the setting was never touched";
  service->Stop();

  // The same service starts cleanly once the core stays up.
  core_exits = false;
  ASSERT_TRUE(service->Start(kConfig));
  EXPECT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  service->Stop();
}

TEST_F(ProxyServiceTest, ACoreGoneSinceConstructionFailsTheStart) {
  // A folder named like the core is passed over; the core in a later place is found.
  const std::string file = platform::ExecutableFileName("xray");
  // The core file is replaced by a folder of the same name, so the first candidate is a folder.
  fs::remove(programs_.path() / file);
  fs::create_directories(programs_.path() / file);
  // windows/xray under the working directory is the third candidate in the search order.
  const fs::path core = programs_.path() / "windows" / "xray" / file;
  fs::create_directories(core.parent_path());
  std::ofstream(core) << "";
  auto service = MakeService();
  EXPECT_TRUE(Said("Found Xray executable: " + tun::QuotedPath(core.string())));
  // Removed after construction, so the start holds a path that no longer exists.
  fs::remove(core);
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("Failed to start Xray process"));
  // The launcher records no launch, yet the start fails with the same message.
  EXPECT_TRUE(launcher_.Launched().empty());
  service->Stop();
  EXPECT_TRUE(TempFiles().empty());
  // Never pointed at a port, the setting is the user's own: the stop leaves it alone.
  EXPECT_TRUE(system_proxy_.Lines().empty());
}

TEST_F(ProxyServiceTest, ALaunchTheSystemRefusesIsReportedWithItsErrorNumber) {
  struct RefusingLauncher final : platform::ProcessLauncher {
    // Every launch is refused with no process and error number 193, which the message quotes as
    // given.
    platform::LaunchOutcome Launch(const platform::LaunchRequest&) override {
      return {nullptr, 193};
    }
  } refusing;
  auto service = MakeService(Fast(), nullptr, &refusing);
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("Failed to start Xray process"));
  EXPECT_TRUE(Said("Failed to start Xray process. Error: 193"));
  ASSERT_TRUE(Eventually([&] { return TempFiles().empty(); }));
  // The version run is refused the same way, so it reads Unknown.
  EXPECT_EQ(service->GetCoreVersion(), "Unknown");
  service->Stop();
}

TEST_F(ProxyServiceTest, ACoreKilledFromOutsideEndsTheSessionButTheProxyStaysUntilStop) {
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  // Crash ends the running core whose command line holds -config, as an outside kill would.
  launcher_.Crash(" -config ");
  ASSERT_TRUE(WaitForLine("Xray process terminated unexpectedly"));
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  // The session ended without touching the proxy, so only the first set is recorded.
  EXPECT_EQ(system_proxy_.Applied().size(), 1u) << "still pointing at the dead port";
  // The configuration file also stays until Stop.
  EXPECT_FALSE(TempFiles().empty());

  service->Stop();
  EXPECT_EQ(system_proxy_.Lines().back(), "system proxy: flags=1");
  EXPECT_TRUE(TempFiles().empty());
  ASSERT_TRUE(service->Start(kConfig));
  EXPECT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  service->Stop();
}

TEST_F(ProxyServiceTest, StopAtEveryStepOfTheStartLeavesTheProxyClearedAndNothingRunning) {
  // The real pauses, so that the stop lands inside each step of the start sequence.
  ProxySessionTiming timing;
  // The default timing keeps the real pauses; only the statistics period is shortened.
  timing.stats_period = milliseconds(50);
  // The user's automatic detection and configuration script, which no stop may switch off.
  const platform::ProxySetting users{13, "", "", "http://wpad.corp.example/proxy.pac"};
  // Set before any session, so each Start reads it as the setting to put back.
  system_proxy_.SetByUser(users);
  // Delays from 0 to 1600 ms land the Stop in different steps of the start; after each, the user's
  // setting must be back, nothing running, no file left and the totals zero.
  for (const int delay_ms : {0, 1, 3, 10, 100, 400, 520, 700, 1005, 1100, 1600}) {
    auto service = MakeService(timing);
    ASSERT_TRUE(service->Start(kConfig));
    std::this_thread::sleep_for(milliseconds(delay_ms));
    service->Stop();
    EXPECT_EQ(SettingFromOptions(system_proxy_.Query().value()), users) << delay_ms;
    EXPECT_FALSE(service->IsRunning());
    EXPECT_EQ(launcher_.Running(), 0) << delay_ms;
    EXPECT_TRUE(TempFiles().empty()) << delay_ms;
    EXPECT_EQ(Stats(*service), Totals(0, 0)) << delay_ms;
  }
}

// The session reads the user's setting before its own change, keeps it in the journal for a
// crash, and the stop puts it back whole: automatic detection and the configuration script
// stay on after a session.
TEST_F(ProxyServiceTest, TheStopPutsBackTheUsersAutomaticDetectionAndScript) {
  // Built from the named flag constants, with the script URL as the only text.
  const platform::ProxySetting users{platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect |
                                         platform::kProxyTypeAutoProxyUrl,
                                     "", "", "http://wpad.corp.example/proxy.pac"};
  system_proxy_.SetByUser(users);
  const testing::TempDirectory data("corvane-proxy-journal");
  testing::ScriptedLiveness liveness;
  RestoreJournal journal(platform::DefaultPlatform().files, liveness, data.Utf8("journals"),
                         "proxy-session.journal");
  auto service = MakeService();
  // The journal must be set before Start for the session to record into it.
  service->SetRestoreJournal(&journal);
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  EXPECT_TRUE(PointsAtSocksProxy(system_proxy_.Query().value(), "localhost", 10808));
  const std::vector<UndoEntry> recorded =
      ParseJournal(testing::ReadWholeFile(fs::path(journal.Path()))).entries;
  // The entry holds the SOCKS port and the user's whole setting, the two things a clear needs.
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), UndoEntry::ClearSystemProxy(10808, users)),
            recorded.end());
  service->Stop();
  EXPECT_EQ(SettingFromOptions(system_proxy_.Query().value()), users);
  // After a clean Stop the journal file is gone.
  EXPECT_FALSE(fs::exists(journal.Path()));

  // The user's own proxy chosen during a session is theirs: the stop leaves it.
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(Eventually(
      [&] { return PointsAtSocksProxy(system_proxy_.Query().value(), "localhost", 10808); }));
  const platform::ProxySetting chosen{3, "proxy.example.org:3128", "<local>", ""};
  // A change made by the user during the session no longer points at our port, so Stop leaves it.
  system_proxy_.SetByUser(chosen);
  service->Stop();
  EXPECT_EQ(SettingFromOptions(system_proxy_.Query().value()), chosen);
}

TEST_F(ProxyServiceTest, AStopWhileTheSessionSetsTheProxyClearsItAfterTheSet) {
  GatedSystemProxy gate;
  auto service = MakeService(Fast(), &gate);
  ASSERT_TRUE(service->Start(kConfig));
  // The stop begins only once the set is under way.
  ASSERT_TRUE(gate.WaitEntered());
  std::thread stopping([&] { service->Stop(); });
  // The stop cannot finish while the set is under way; once the set is done, it clears.
  gate.Release();
  stopping.join();
  const std::vector<std::string> lines = gate.recorded.Lines();
  // Two lines, the set and then the clear; a clear before the set would leave the proxy pointing
  // at a dead port.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "system proxy: flags=1");
  EXPECT_EQ(launcher_.Running(), 0);
}

TEST_F(ProxyServiceTest, TheEndOfTheSessionEndsAHungStatisticsQueryAtOnce) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop);
    // The counter is reset, and the single answer hangs for every pass of this session.
    stats_queries = 0;
    stats_answers = {testing::ChildScript{"", true, 0}};  // never answers
    ProxySessionTiming timing = Fast();
    // Far beyond the bounds below: only the end of the session can end the query in time.
    timing.core_command_limit = std::chrono::seconds(60);
    auto service = MakeService(timing);
    // Launches from the earlier loop pass are skipped when looking for this session's query.
    const std::size_t earlier = launcher_.Launched().size();
    ASSERT_TRUE(service->Start(kConfig));
    // This session's hung query has been launched.
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> launched = launcher_.Launched();
      return std::any_of(launched.begin() + earlier, launched.end(), [](const std::string& line) {
        return line.find(" api statsquery ") != std::string::npos;
      });
    }));
    const auto before = std::chrono::steady_clock::now();
    if (by_stop) {
      service->Stop();
    } else {
      launcher_.Crash(" -config ");
      ASSERT_TRUE(WaitForLine("Xray process terminated unexpectedly"));
    }
    // 30 s bounds the wait, well under the 60 s query limit.
    EXPECT_TRUE(Eventually([&] { return launcher_.Running() == 0; }, std::chrono::seconds(30)))
        << "the query was terminated, not left running";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    // In the crash branch this Stop ends the session; in the stop branch it is a second Stop.
    service->Stop();
  }
}

TEST_F(ProxyServiceTest, APassThatTimesOutOrCountsNothingKeepsTheTotals) {
  // After one good pass, each answer under test serves every later pass; none may change the
  // totals of 120 up and 300 down.
  const testing::ChildScript answers[] = {
      // Cut off at the query's limit, one outbound counter already printed.
      {"{\n  \"stat\": [\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
       "      \"value\": 7\n    },\n",
       true, 0},
      {"", true, 0},
      {"failed to dial 127.0.0.1:10085: connection refused\n", false, 1},
      {"{\n  \"stat\": []\n}\n", false, 0},
      {"{\n  \"stat\": [\n    {\n      \"name\": \"inbound>>>in_proxy>>>traffic>>>uplink\",\n"
       "      \"value\": 999\n    }\n  ]\n}\n",
       false, 0},
  };
  ProxySessionTiming timing = Fast();
  timing.core_command_limit = milliseconds(200);
  for (const testing::ChildScript& answer : answers) {
    // The first pass counts 120 up and 300 down; every later pass gets the answer under test.
    stats_answers = {testing::ChildScript{kStatsMembers, false, 0}, answer};
    stats_queries = 0;
    auto service = MakeService(timing);
    ASSERT_TRUE(service->Start(kConfig));
    // A pass stores what it keeps before the next query starts.
    ASSERT_TRUE(Eventually([&] { return stats_queries >= 3; })) << answer.output;
    EXPECT_EQ(Stats(*service), Totals(120, 300)) << answer.output;
    service->Stop();
  }
  // The two answers that keep running hit the 200 ms limit, which logs this line.
  EXPECT_TRUE(
      Said("RunXrayApiCommand: Timeout waiting for command: api statsquery -s "
           "127.0.0.1:10085 -pattern \"\""));
}

TEST_F(ProxyServiceTest, TwoSessionsInARowWriteDifferentFilesAndEachStopDeletesItsOwn) {
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  // The first session's configuration, checked after the second Start.
  const std::string first = ConfigPathOf(CoreRuns().at(0).command_line);
  // Start while a session is up stops it first.
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(Eventually([&] { return CoreRuns().size() == 2; }));
  const std::string second = ConfigPathOf(CoreRuns().at(1).command_line);
  // Start while running stops the first session: its file is deleted and the second gets a new
  // name.
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  service->Stop();
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(ProxyServiceTest, ATakenApiPortMovesTheListenerAndTheQueries) {
  // Both the API and the SOCKS port are taken, and the free port handed out is 43210, so both move
  // to it.
  ports_ = ListedPorts({10085, 10808}, 43210);
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  // The SOCKS port was taken too: the session points the proxy at the port it moved to.
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:43210"));
  EXPECT_EQ(service->ApiAddress(), "127.0.0.1:43210");
  // The query is recorded as launched only after the script answering it was chosen.
  const std::string query = "\"" + Xray() + "\" api statsquery -s 127.0.0.1:43210 -pattern \"\"";
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> launched = launcher_.Launched();
    return std::find(launched.begin(), launched.end(), query) != launched.end();
  }));
  service->Stop();
}

TEST_F(ProxyServiceTest, AssetsElsewhereReachOnlyTheCoresOwnEnvironment) {
  const fs::path program = programs_.path() / "app";
  // geoip.dat moves into data/flutter_assets under the program folder, leaving the core's folder
  // and the working directory (both programs_) without it.
  const fs::path assets = program / "data" / "flutter_assets";
  fs::create_directories(assets);
  fs::rename(programs_.path() / "geoip.dat", assets / "geoip.dat");
  SetRoots({tun::SearchRoots{programs_.Utf8(), program.string()}, std::nullopt, std::nullopt});
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  EXPECT_TRUE(Said("Found Xray assets at: " + tun::QuotedPath(assets.string())));
  const std::vector<platform::LaunchRequest> runs = CoreRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The asset folder reaches the core only as XRAY_LOCATION_ASSET in its launch request.
  ASSERT_EQ(runs[0].environment.size(), 1u);
  EXPECT_EQ(runs[0].environment[0].first, "XRAY_LOCATION_ASSET");
  EXPECT_EQ(runs[0].environment[0].second, assets.string());
  EXPECT_EQ(std::getenv("XRAY_LOCATION_ASSET"), nullptr) << "the process's own is untouched";
  service->Stop();
}

TEST_F(ProxyServiceTest, TheVersionComesFromTheApiClientDuringASessionAndFromTheCoreOtherwise) {
  auto service = MakeService();
  // Without a session the core's own -version output gives 1.8.4.
  EXPECT_EQ(service->GetCoreVersion(), "1.8.4");
  ASSERT_TRUE(service->Start(kConfig));
  // The API client exists once the statistics are polled.
  ASSERT_TRUE(Eventually([&] { return stats_queries >= 1; }));
  // During a session the API client's version line comes back whole, without its newline.
  EXPECT_EQ(service->GetCoreVersion(), "Xray 1.8.4 (Xray, Penetrates Everything.) Custom");
  service->Stop();
  EXPECT_EQ(service->GetCoreVersion(), "1.8.4");

  const std::vector<std::string> launched = launcher_.Launched();
  // Two -version runs, one before the session and one after; none while it ran.
  EXPECT_EQ(std::count(launched.begin(), launched.end(), "\"" + Xray() + "\" -version"), 2);
  for (const platform::LaunchRequest& request : launcher_.Requests()) {
    if (request.command_line.ends_with(" -version")) {
      EXPECT_EQ(request.capture, platform::OutputCapture::kStdoutOnly);
    }
  }

  // Output with no version number yields Unknown.
  version_output = "panic: cannot read config\n";
  EXPECT_EQ(service->GetCoreVersion(), "Unknown");
}

TEST_F(ProxyServiceTest, AHungVersionQueryIsEndedAtItsBound) {
  // The -version run prints nothing and keeps running, so only the 300 ms limit ends it.
  version_hangs = true;
  version_output = "";
  ProxySessionTiming timing = Fast();
  timing.core_command_limit = milliseconds(300);
  auto service = MakeService(timing);
  EXPECT_EQ(service->GetCoreVersion(), "Unknown");
  EXPECT_EQ(launcher_.Running(), 0) << "the hung core was ended";
}

TEST_F(ProxyServiceTest, TheConnectedDelayGoesThroughTheSessionsSocksPort) {
  auto service = MakeService();
  // No session means no SOCKS port: -1, and no connection attempted.
  EXPECT_EQ(service->GetConnectedServerDelay("http://example.org/"), -1) << "no session yet";
  EXPECT_TRUE(connector_.Connections().empty());
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  ASSERT_TRUE(
      Eventually([&] { return service->GetConnectedServerDelay("http://example.org/") > 0; }));
  // At least the 25 ms the SOCKS server waits before answering.
  EXPECT_GE(service->GetConnectedServerDelay("http://example.org/"), 25) << "the server's latency";
  EXPECT_EQ(connector_.Connections().back(), 10808);
  const std::vector<testing::SocksStandIn::Request> requests = socks_.Requests();
  ASSERT_FALSE(requests.empty());
  // The SOCKS request carries the URL's host name.
  EXPECT_EQ(requests.back().host, "example.org");
  service->Stop();
  EXPECT_EQ(service->GetConnectedServerDelay("http://example.org/"), -1);
}

TEST_F(ProxyServiceTest, AServerCheckRunsItsOwnCoreOnFreshPortsBesideTheSession) {
  auto service = MakeService();
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:10808"));
  const std::string session_api = service->ApiAddress();
  // The session holds its ports now.
  ports_ = ListedPorts({10085, 10808}, 40001);

  EXPECT_GE(service->GetServerDelay(kConfig, "http://example.org/"), 25);
  const std::vector<platform::LaunchRequest> runs = CoreRuns();
  ASSERT_EQ(runs.size(), 2u);
  const platform::LaunchRequest& check = runs[1];
  // The check's core runs with its output not captured at all.
  EXPECT_EQ(check.capture, platform::OutputCapture::kNone);
  ASSERT_EQ(check.environment.size(), 1u);
  EXPECT_EQ(check.environment[0].first, "XRAY_LOCATION_ASSET");
  // The check names its asset folder explicitly, though the session's run had no variable.
  EXPECT_EQ(check.environment[0].second, programs_.Utf8());
  EXPECT_EQ(connector_.Connections().back(), 40001) << "the check's own SOCKS port";
  EXPECT_FALSE(fs::exists(ConfigPathOf(check.command_line))) << "the check's file is gone";
  EXPECT_NE(ConfigPathOf(check.command_line), ConfigPathOf(runs[0].command_line));

  EXPECT_TRUE(service->IsRunning()) << "the session is untouched";
  EXPECT_EQ(service->ApiAddress(), session_api);
  EXPECT_TRUE(fs::exists(ConfigPathOf(runs[0].command_line)));
  // The check's core has ended; the session's core is the one still running.
  EXPECT_EQ(launcher_.Running(), 1) << "only the session's core is left";
  service->Stop();
}

TEST_F(ProxyServiceTest, AServerCheckAnswersMinusOneForWhatItCannotMeasure) {
  auto service = MakeService();
  // Invalid JSON and a non-HTTP URL both give -1 before anything is written or launched.
  EXPECT_EQ(service->GetServerDelay("{", "http://example.org/"), -1);
  EXPECT_EQ(service->GetServerDelay(kConfig, "ftp://example.org/"), -1);
  EXPECT_TRUE(launcher_.Launched().empty()) << "nothing is started for either";
  EXPECT_TRUE(TempFiles().empty());

  // With no port taken the check keeps 10808; refusing connections there makes the measurement
  // fail.
  connector_.Refuse(10808);
  EXPECT_EQ(service->GetServerDelay(kConfig, "http://example.org/"), -1);
  EXPECT_TRUE(TempFiles().empty()) << "the file is gone after a failed check too";
  EXPECT_EQ(launcher_.Running(), 0);
}

}  // namespace
}  // namespace corvane::proxy
