// The TUN session's start sequence, watch and teardown with scripted children: every message,
// every command line, every way out, and stops at every step.
#include "corvane/engine/tun/vpn_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/tun/tun_stats.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/paths.h"
#include "memory_streams.h"
#include "network_doubles.h"
#include "scripted_processes.h"
#include "test_environment.h"

namespace corvane::tun {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

const std::string kConfig = R"({
  "corvaneMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["10.0.0.0/8", "1.2.3.4 & del x", "$(reboot)/24"]},
  "inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vpn.example.org", "port": 443}]}},
                {"protocol": "freedom", "tag": "direct"}]
})";

// The proxy counters are 1500 up and 9000 down; the direct counter of 7 is not part of the totals.
const char* kStats = R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 1500},
  {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 9000},
  {"name": "outbound>>>direct>>>traffic>>>uplink", "value": 7}]})";

class VpnServiceTest : public ::testing::Test {
 protected:
  // Creates an empty file for each program and data file the start looks for; tests remove one to
  // make it missing.
  VpnServiceTest() {
    for (const std::string& name :
         {platform::ExecutableFileName("xray"), platform::ExecutableFileName("tun2socks"),
          std::string("geoip.dat"), std::string("geosite.dat"), std::string("wintun.dll")}) {
      std::ofstream(programs_.path() / name) << "";
    }
  }

  // Maps each launched command line to a scripted child. The validation run is matched first
  // because its line also contains " -config ". A ChildScript's fields are its output, whether it
  // keeps running, and its exit code.
  testing::ChildScript Choose(const std::string& line) {
    if (line.find(" run -test -config ") != std::string::npos) {
      return testing::ChildScript{"", hang_validation, validation_exit};
    }
    if (line.find(" -config ") != std::string::npos) {
      // Xray exits with 23 when it cannot listen (its API port is fixed, and may be taken).
      if (core_exits) return testing::ChildScript{"address already in use\n", false, 23};
      return testing::ChildScript{"core ready\n", true, 0};
    }
    if (line.find("api statsquery") != std::string::npos) return StatsAnswer();
    // Launching tun2socks is what makes the adapter appear, through adapter_present, unless a test
    // turns adapter_comes_up off.
    if (line.find("-device tun://Corvane") != std::string::npos) {
      if (tun2socks_exits) return testing::ChildScript{"no wintun\n", false, 1};
      if (adapter_comes_up) adapter_present = true;
      return testing::ChildScript{"tun2socks up\r\n", true, 0};
    }
    return testing::ChildScript{};
  }

  // The answer to each statistics query in turn; the last one repeats. Set before Start.
  testing::ChildScript StatsAnswer() {
    // pass counts from 0. With answers {A, B}, the first query gets A and every later one gets B;
    // with no answers, each query gets kStats and exit 0.
    const std::size_t pass = stats_queries++;
    if (stats_answers.empty()) return testing::ChildScript{kStats, false, 0};
    return stats_answers[std::min(pass, stats_answers.size() - 1)];
  }

  // The adapter probe reads adapter_present, the program search has one root (the programs
  // folder), and the written configuration goes to temp_. exits counts calls of the exit callback,
  // which the tests treat as the end of a session.
  std::unique_ptr<VpnService> MakeService(VpnSessionTiming timing = Fast()) {
    auto service = std::make_unique<VpnService>(
        VpnServiceDependencies{launcher_, tools_, instances_, resolver_, inbound_, routes_, keeper_,
                               [this] { return adapter_present.load(); },
                               [this] {
                                 return SearchRoots{programs_.Utf8(), std::nullopt};
                               },
                               [this] { return temp_.Utf8(); }, restricted_core},
        timing);
    service->SetExitCallback([this] { ++exits; });
    return service;
  }

  // Shortens every pause and limit to milliseconds so a session comes up and goes down quickly; a
  // test that needs one pause to matter overrides that field.
  static VpnSessionTiming Fast() {
    VpnSessionTiming timing;
    timing.after_xray_start = milliseconds(10);
    timing.adapter_deadline = milliseconds(2000);
    timing.adapter_poll = milliseconds(5);
    timing.after_enable = milliseconds(10);
    timing.after_default_route = milliseconds(10);
    timing.monitor_period = milliseconds(10);
    timing.stats_period = milliseconds(20);
    timing.validation_limit = milliseconds(2000);
    timing.stats_query_limit = milliseconds(200);
    return timing;
  }

  // Polls (bounded) until the condition holds.
  template <typename Condition>
  bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Returns false once limit has passed without the condition holding, so the ASSERT fails
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  // log_ is filled from the session's threads through log_sink_, hence the lock.
  bool Logged(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  bool Said(const std::string& line) {
    const auto lines = diagnostics_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool SaidSomethingStartingWith(const std::string& prefix) {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  // The session's own programs, as it finds them in the programs folder.
  std::string ProgramPath(const std::string& name) {
    return (fs::path(programs_.Utf8()) / platform::ExecutableFileName(name)).string();
  }
  // Each teardown (a stop and the session's own end may both run one) asks for tun2socks' and
  // then the core's leftovers.
  bool EachTeardownAskedForBoth() {
    const std::vector<std::string> requests = instances_.Requests();
    // An empty or odd-length list fails. Each pair must be tun2socks then xray, so two teardowns
    // give four requests.
    if (requests.empty() || requests.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < requests.size(); i += 2) {
      if (requests[i] != ProgramPath("tun2socks") || requests[i + 1] != ProgramPath("xray"))
        return false;
    }
    return true;
  }

  bool Ran(const std::string& command) {
    const auto lines = tools_.CommandLines();
    return std::find(lines.begin(), lines.end(), command) != lines.end();
  }

  testing::TempDirectory programs_{"corvane-programs"};
  testing::TempDirectory temp_{"corvane-temp"};
  // These atomics are read or written by the session's threads while the test also touches them.
  std::atomic<bool> adapter_present{false};
  std::atomic<bool> adapter_comes_up{true};
  std::atomic<bool> tun2socks_exits{false};
  std::atomic<bool> hang_validation{false};
  std::vector<testing::ChildScript> stats_answers;
  std::atomic<std::size_t> stats_queries{0};
  std::atomic<std::uint32_t> validation_exit{0};
  std::atomic<int> exits{0};
  // These flags are read when the service is built or a child is launched; tests set them before
  // MakeService and Start.
  bool restricted_core = false;
  bool core_exits = false;

  testing::ScriptedLauncher launcher_{[this](const std::string& line) { return Choose(line); }};
  platform::RecordingCommandRunner tools_;
  platform::RecordingProgramInstances instances_;
  testing::FixedResolver resolver_{
      {{"vpn.example.org", "203.0.113.10"}, {"panel.example.org", "198.51.100.4"}}};
  // The core's SOCKS inbound (10808 in kConfig): accepts unless refused.
  testing::MemoryConnector inbound_{[](platform::ByteStream&, std::uint16_t) {}};
  testing::FixedGatewayTable routes_;
  testing::CountingAdapterKeeper keeper_;
  testing::CapturedDiagnostics diagnostics_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  ScopedTunnelLogSink log_sink_{[this](std::string_view line) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(line);
  }};
};

TEST_F(VpnServiceTest, ASessionComesUpCountsTrafficAndGoesDown) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  // The adapter keeper has already been released once by the time Start returns.
  EXPECT_EQ(keeper_.releases, 1);
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  ASSERT_TRUE(Eventually([&] {
    std::uint64_t up = 0, down = 0;
    service->GetStats(up, down);
    return up == 1500 && down == 9000;
  }));
  EXPECT_TRUE(Logged("Corvane tunnel ready"));
  EXPECT_TRUE(Logged("Xray routing rules injected (api/stats + bypass)"));
  // Relayed by tun2socks' own output pump, which nothing else waits for.
  EXPECT_TRUE(Eventually([&] { return Logged("[tun2socks stdout] tun2socks up"); }));

  const std::vector<std::string> launched = launcher_.Launched();
  // Launch order is the validation run, the core, tun2socks against the SOCKS inbound, then the
  // first statistics query.
  ASSERT_GE(launched.size(), 4u);
  const std::string xray =
      (fs::path(programs_.Utf8()) / platform::ExecutableFileName("xray")).string();
  const std::string tun2socks =
      (fs::path(programs_.Utf8()) / platform::ExecutableFileName("tun2socks")).string();
  EXPECT_EQ(launched[0].rfind("\"" + xray + "\" run -test -config \"", 0), 0u) << launched[0];
  EXPECT_EQ(launched[1].rfind("\"" + xray + "\" -config \"", 0), 0u) << launched[1];
  EXPECT_EQ(
      launched[2],
      "\"" + tun2socks + "\" -device tun://Corvane -proxy socks5://127.0.0.1:10808 -loglevel info");
  EXPECT_EQ(launched[3], "\"" + xray + "\" api statsquery -server=127.0.0.1:10086");

  // The validated file is the rewritten configuration, without the meta member.
  const std::string config_path = launched[0].substr(launched[0].find(" -config \"") + 10);
  const std::string written =
      testing::ReadWholeFile(fs::path(config_path.substr(0, config_path.size() - 1)));
  EXPECT_EQ(written.find("corvaneMeta"), std::string::npos);
  // The written file gains a port 10086 entry, the same server the statistics query line contacts.
  EXPECT_NE(written.find("\"port\": 10086"), std::string::npos);

  for (const char* command :
       {"netsh interface set interface name=\"Corvane\" admin=ENABLED",
        "route ADD 203.0.113.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 198.51.100.4 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
        "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1",
        "netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active",
        "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no"}) {
    EXPECT_TRUE(Ran(command)) << command;
  }
  for (const std::string& command : tools_.CommandLines()) {
    // Bypass entries that are not dotted quads never reach the interpreter.
    EXPECT_EQ(command.find("reboot"), std::string::npos) << command;
    EXPECT_EQ(command.find('&'), std::string::npos) << command;
  }

  // Cleared so that the checks below see only what the stop did.
  tools_.Clear();
  instances_.Clear();
  service->Stop();
  EXPECT_FALSE(service->IsTunnelReady());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(launcher_.Running(), 0);
  EXPECT_TRUE(EachTeardownAskedForBoth())
      << "the leftovers of the session's own programs, tun2socks first";
  EXPECT_TRUE(Ran("route DELETE 203.0.113.10"));
  EXPECT_TRUE(Ran("route DELETE 198.51.100.4"));
  EXPECT_TRUE(Ran("netsh interface ip delete route 0.0.0.0/0 \"Corvane\""));
  EXPECT_TRUE(Ran("netsh interface ipv6 delete route ::/0 \"Corvane\" store=active"));
  EXPECT_TRUE(Ran("route DELETE 10.0.0.0")) << "the subnet route goes with the session";
  EXPECT_FALSE(fs::exists(config_path.substr(0, config_path.size() - 1)))
      << "the temporary file goes at stop";
  EXPECT_GE(keeper_.ensures, 1);
  std::uint64_t up = 0, down = 0;
  service->GetStats(up, down);
  EXPECT_EQ(up, 1500u) << "totals stay until a later session reads new ones";
}

TEST_F(VpnServiceTest, EveryChildEndsWithTheProcessAndOnlyTheCoreMayBeRestricted) {
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted core" : "core with the caller's rights");
    restricted_core = restricted;
    // Runs twice, without and then with a restricted core. before skips the previous pass's
    // launches, since launcher_ keeps its history.
    const std::size_t before = launcher_.Requests().size();
    auto service = MakeService();
    ASSERT_EQ(service->Start(kConfig), "");
    // Ready, then one statistics query launched: validation, core, tun2socks, query.
    ASSERT_TRUE(Eventually([&] { return launcher_.Requests().size() >= before + 4; }));
    service->Stop();
    const std::vector<platform::LaunchRequest> all = launcher_.Requests();
    const std::vector<platform::LaunchRequest> requests(all.begin() + static_cast<long>(before),
                                                        all.end());
    std::size_t tun2socks_launches = 0;
    for (const platform::LaunchRequest& request : requests) {
      EXPECT_TRUE(request.ends_with_parent) << request.command_line;
      const bool is_tun2socks = request.command_line.find("-device tun://") != std::string::npos;
      tun2socks_launches += is_tun2socks ? 1 : 0;
      // tun2socks creates the adapter: it keeps the service's rights.
      EXPECT_EQ(request.restricted_rights, restricted && !is_tun2socks) << request.command_line;
    }
    EXPECT_EQ(tun2socks_launches, 1u);
  }
}

// Files are removed one after another and never restored, so each case also lacks the earlier
// ones. Its message therefore shows the order of the checks: xray, then tun2socks, then the geo
// data files, then wintun.dll. The start fails before anything is launched, the keeper is released
// or the callback is called.
TEST_F(VpnServiceTest, MissingProgramsAndFilesStopTheStartAtOnce) {
  struct Case {
    std::string remove;
    std::string message;
  } cases[] = {
      {"wintun.dll", "wintun.dll missing in the xray folder next to corvane.exe."},
      {"geosite.dat", "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe."},
      {platform::ExecutableFileName("tun2socks"),
       "tun2socks.exe not found. Place it in the xray folder next to corvane.exe (with "
       "wintun.dll)."},
      {platform::ExecutableFileName("xray"),
       "xray.exe not found. Place it in the xray folder next to corvane.exe (with geoip.dat and "
       "geosite.dat)."},
  };
  auto service = MakeService();
  for (const Case& c : cases) {
    fs::remove(programs_.path() / c.remove);
    EXPECT_EQ(service->Start(kConfig), c.message);
    EXPECT_FALSE(service->IsRunning());
  }
  EXPECT_TRUE(launcher_.Launched().empty());
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(keeper_.releases, 0);
}

TEST_F(VpnServiceTest, AFailedValidationEndsTheSessionWithoutTouchingRoutes) {
  // A validation exit of 23 ends the session: the callback runs, nothing is added or set, and only
  // the validation child was launched.
  validation_exit = 23;
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_FALSE(service->IsRunning());
  EXPECT_TRUE(Said("VPN Service: Xray config validation failed (exit 23)"));
  EXPECT_TRUE(Said("Injected Xray config failed validation"));
  EXPECT_TRUE(Logged("Injected Xray config failed validation"));
  // Only the clean-up that every start runs first; nothing was added.
  for (const std::string& command : tools_.CommandLines()) {
    EXPECT_EQ(command.find("ADD"), std::string::npos) << command;
    EXPECT_EQ(command.find(" add "), std::string::npos) << command;
    EXPECT_EQ(command.find(" set "), std::string::npos) << command;
  }
  EXPECT_EQ(launcher_.Launched().size(), 1u);
}

TEST_F(VpnServiceTest, AHungValidationIsEndedAtItsLimit) {
  hang_validation = true;
  VpnSessionTiming timing = Fast();
  // The 1000 ms limit shows in the message as 1 s. Running() of 0 shows that the hung child was
  // ended and not left behind.
  timing.validation_limit = milliseconds(1000);
  auto service = MakeService(timing);
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_TRUE(Said("VPN Service: Xray config validation did not finish within 1 s"));
  EXPECT_FALSE(SaidSomethingStartingWith("VPN Service: Xray config validation failed (exit"))
      << "the ended run's exit code is not a verdict on the configuration";
  EXPECT_TRUE(Said("Injected Xray config failed validation"));
  EXPECT_EQ(launcher_.Running(), 0);
  EXPECT_EQ(launcher_.Launched().size(), 1u) << "the core is not started after a hung validation";
}

TEST_F(VpnServiceTest, ACrashWhileReadyTearsDownAndCallsBack) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  // Ends the core's child, matched by its " -config " line, while the tunnel is ready.
  launcher_.Crash(" -config ");
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_FALSE(service->IsTunnelReady());
  EXPECT_TRUE(Said("Xray process exited unexpectedly"));
  EXPECT_TRUE(Logged("Xray process exited unexpectedly"));
  EXPECT_TRUE(Ran("netsh interface ip delete route 0.0.0.0/0 \"Corvane\""));
  EXPECT_EQ(launcher_.Running(), 0);
  // A later Stop on the ended session does not call back a second time.
  service->Stop();
  EXPECT_EQ(exits, 1);
}

TEST_F(VpnServiceTest, Tun2SocksExitingDuringTheAdapterWait) {
  // tun2socks exits at once, so the adapter wait reports both its exit and the timeout. Teardown
  // still asks for both leftovers, and the adapter is never enabled.
  tun2socks_exits = true;
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_TRUE(Said("VPN Service: Tun2Socks exited before Corvane adapter appeared"));
  EXPECT_TRUE(Said("VPN Service: Corvane adapter did not appear in time"));
  EXPECT_TRUE(Logged("Corvane adapter did not appear within 20s"));
  EXPECT_TRUE(EachTeardownAskedForBoth());
  EXPECT_FALSE(Ran("netsh interface set interface name=\"Corvane\" admin=ENABLED"));
}

// What the application shows as connected is the session's ready: never with a core that has
// exited or an inbound that takes no connection. Either fails the start, undone as any other.
TEST_F(VpnServiceTest, ACoreThatExitsOrAnInboundThatRefusesIsAFailedStartNeverReady) {
  struct Case {
    const char* name;
    bool core_exits;
    bool inbound_refuses;
    const char* logged;
  };
  const Case cases[] = {
      {"the core could not take its ports", true, false,
       "Xray exited during the start (exit code 23)"},
      {"the core runs but does not listen", false, true,
       "Xray's SOCKS inbound on 127.0.0.1:10808 accepts no connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_exits = c.core_exits;
    // The refusal on inbound_ is not undone, so the refusing case must stay last.
    if (c.inbound_refuses) inbound_.Refuse(10808);
    // exits, log_ and the recording are reset for each case because the fixture is shared.
    exits = 0;
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    tools_.Clear();
    auto service = MakeService();
    ASSERT_EQ(service->Start(kConfig), "");
    ASSERT_TRUE(Eventually([&] { return exits == 1; }));
    EXPECT_FALSE(service->IsTunnelReady());
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_FALSE(Logged("Corvane tunnel ready"));
    // Whatever the start had changed is undone.
    EXPECT_TRUE(Ran("netsh interface ipv4 delete dns name=\"Corvane\" all"));
    const std::vector<std::string> launched = launcher_.Launched();
    const bool tun2socks_launched =
        std::any_of(launched.begin(), launched.end(), [](const std::string& line) {
          return line.find("-device tun://Corvane") != std::string::npos;
        });
    // When only the inbound refuses, tun2socks is still launched.
    EXPECT_EQ(tun2socks_launched, !c.core_exits) << "nothing is started after the core is gone";
  }
}

TEST_F(VpnServiceTest, AnAdapterThatNeverAppears) {
  // tun2socks stays up but the adapter never appears, so only the timeout is reported, after the
  // shortened 150 ms deadline.
  adapter_comes_up = false;
  VpnSessionTiming timing = Fast();
  timing.adapter_deadline = milliseconds(150);
  auto service = MakeService(timing);
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_TRUE(Said("VPN Service: Corvane adapter did not appear in time"));
  EXPECT_FALSE(Said("VPN Service: Tun2Socks exited before Corvane adapter appeared"));
}

TEST_F(VpnServiceTest, APassThatTimesOutOrCountsNothingKeepsTheTotals) {
  // Each answer follows a good pass. The app derives speeds from differences, so totals that
  // dropped to 0 would show as a negative speed and then a spike.
  const testing::ChildScript answers[] = {
      // Cut off by the query's limit, one counter already printed.
      {"{\"stat\": [{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 7}", true, 0},
      {"", true, 0},  // silent until the limit
      {"failed to dial 127.0.0.1:10086: connection refused\n", false, 1},
      {"{\"stat\": []}", false, 0},
      {"{\"stat\": [{\"name\": \"outbound>>>direct>>>traffic>>>uplink\", \"value\": 7}]}", false,
       0},
  };
  // Each pass scripts a good first answer, then the answer under test for every later query.
  // stats_queries is reset so that StatsAnswer counts from this session's first query.
  for (const testing::ChildScript& answer : answers) {
    stats_answers = {testing::ChildScript{kStats, false, 0}, answer};
    stats_queries = 0;
    auto service = MakeService();
    ASSERT_EQ(service->Start(kConfig), "");
    // A pass stores what it keeps before the next query starts: once the third query runs, the
    // second has been dealt with.
    ASSERT_TRUE(Eventually([&] { return stats_queries >= 3; })) << answer.output;
    std::uint64_t up = 0, down = 0;
    service->GetStats(up, down);
    EXPECT_EQ(up, 1500u) << answer.output;
    EXPECT_EQ(down, 9000u) << answer.output;
    service->Stop();
  }
}

TEST_F(VpnServiceTest, TheEndOfASessionEndsAHungStatisticsQueryAtOnce) {
  enum class End { kStop, kForceStop, kCoreExit };
  // For each way of ending the session, the query that never answers must end with it. Its
  // scripted child keeps running with no output.
  for (const End end : {End::kStop, End::kForceStop, End::kCoreExit}) {
    SCOPED_TRACE(static_cast<int>(end));
    exits = 0;
    stats_queries = 0;
    stats_answers = {testing::ChildScript{"", true, 0}};  // never answers
    VpnSessionTiming timing = Fast();
    // Far beyond the wait below: only the end of the session can end the query in time.
    timing.stats_query_limit = std::chrono::seconds(30);
    auto service = MakeService(timing);
    const std::size_t earlier = launcher_.Launched().size();
    ASSERT_EQ(service->Start(kConfig), "");
    // This session's hung query has been launched.
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> launched = launcher_.Launched();
      // Only launches after earlier count, since launcher_ keeps the lines of previous passes.
      return std::any_of(launched.begin() + earlier, launched.end(), [](const std::string& line) {
        return line.find(" api statsquery ") != std::string::npos;
      });
    }));

    std::thread stopping;
    switch (end) {
      case End::kStop:
        // Stop runs on its own thread so the test can watch for the callback while Stop waits;
        // ForceStop is called directly.
        stopping = std::thread([&] { service->Stop(); });
        break;
      case End::kForceStop:
        service->ForceStop();
        break;
      case End::kCoreExit:
        launcher_.Crash(" -config ");
        break;
    }
    // The exit callback is the session thread's last act, after the statistics thread ended.
    const bool called_back = Eventually([&] { return exits == 1; }, std::chrono::seconds(10));
    if (stopping.joinable()) stopping.join();
    EXPECT_TRUE(called_back);
    EXPECT_EQ(launcher_.Running(), 0) << "the query was terminated, not left running";
    if (end == End::kCoreExit) {
      EXPECT_TRUE(Said("Xray process exited unexpectedly"));
    }
    // A further Stop after the session ended leaves the callback count at one.
    service->Stop();
    EXPECT_EQ(exits, 1);
  }
}

TEST_F(VpnServiceTest, StartTwiceStopsTheFirstSessionFirst) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  ASSERT_EQ(service->Start(kConfig), "");
  EXPECT_EQ(exits, 1) << "the first session ended before the second began";
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  service->Stop();
  // Stopping the second session calls back once more, two times in all.
  EXPECT_EQ(exits, 2);
}

TEST_F(VpnServiceTest, StopAtEveryStepEndsPromptlyAndCleanly) {
  // Real pauses, so that the stop lands inside each of them.
  VpnSessionTiming timing;
  timing.adapter_poll = milliseconds(5);
  // Delays from 0 to 2100 ms land the stop in different steps of the start. Each stop must finish
  // within 10 s, call back once and leave no child running.
  for (const int delay_ms : {0, 1, 3, 10, 30, 300, 1100, 1300, 1700, 2100}) {
    exits = 0;
    // Reset because the previous pass's tun2socks set it, which would let the adapter wait pass at
    // once.
    adapter_present = false;
    auto service = MakeService(timing);
    ASSERT_EQ(service->Start(kConfig), "");
    std::this_thread::sleep_for(milliseconds(delay_ms));
    const auto before = std::chrono::steady_clock::now();
    service->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << delay_ms;
    EXPECT_EQ(exits, 1) << delay_ms;
    EXPECT_FALSE(service->IsTunnelReady());
    EXPECT_EQ(launcher_.Running(), 0) << delay_ms;
  }
}

TEST_F(VpnServiceTest, ForceStopLetsTheSessionThreadFinishByItself) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  // ForceStop returns with the tunnel no longer ready. The callback comes later from the session
  // thread, so the test waits for it.
  service->ForceStop();
  EXPECT_FALSE(service->IsTunnelReady());
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_EQ(launcher_.Running(), 0);
}

TEST_F(VpnServiceTest, StopOnAFreshSessionRunsTheCleanup) {
  auto service = MakeService();
  // Stop without a Start still runs the full teardown, but no session ended, so there is no
  // callback.
  service->Stop();
  EXPECT_TRUE(EachTeardownAskedForBoth());
  EXPECT_TRUE(Ran("netsh interface ipv4 delete dns name=\"Corvane\" all"));
  EXPECT_EQ(exits, 0);
}

// What the teardown had done when it asked for each program's leftovers to be ended.
class TeardownWitness final : public platform::ProgramInstances {
 public:
  // One record per EndAll call: the program asked for, the children still running at that moment,
  // and how many tool commands had run by then.
  struct Moment {
    std::string program;
    int children_running;
    std::size_t tool_commands;
  };
  TeardownWitness(testing::ScriptedLauncher& launcher, platform::RecordingCommandRunner& tools)
      : launcher_(launcher), tools_(tools) {}
  // Records under the lock because the session thread calls it; it returns an empty outcome.
  platform::InstancesOutcome EndAll(const std::string& program_path,
                                    std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    moments_.push_back({program_path, launcher_.Running(), tools_.CommandLines().size()});
    return {};
  }
  std::vector<Moment> Moments() {
    std::lock_guard lock(mutex_);
    return moments_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    moments_.clear();
  }

 private:
  testing::ScriptedLauncher& launcher_;
  platform::RecordingCommandRunner& tools_;
  std::mutex mutex_;
  std::vector<Moment> moments_;
};

// The session's own teardown, on its own thread, once tun2socks has ended by itself: the core
// is the only child then, so what the witness sees depends on the order alone.
TEST_F(VpnServiceTest, LeftoversAreEndedAfterTheChildrenAndBeforeTheNetworkCleanup) {
  tun2socks_exits = true;
  TeardownWitness witness(launcher_, tools_);
  // The witness takes the place of instances_, so each EndAll call records its moment.
  VpnService service(
      VpnServiceDependencies{launcher_, tools_, witness, resolver_, inbound_, routes_, keeper_,
                             [this] { return adapter_present.load(); },
                             [this] {
                               return SearchRoots{programs_.Utf8(), std::nullopt};
                             },
                             [this] { return temp_.Utf8(); }},
      Fast());
  service.SetExitCallback([this] { ++exits; });
  ASSERT_EQ(service.Start(kConfig), "");
  // Clearing after Start drops anything Start recorded, so only the session's own teardown
  // remains.
  witness.Clear();
  tools_.Clear();
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  const std::vector<TeardownWitness::Moment> moments = witness.Moments();
  ASSERT_EQ(moments.size(), 2u);
  EXPECT_EQ(moments[0].program, ProgramPath("tun2socks"));
  EXPECT_EQ(moments[1].program, ProgramPath("xray"));
  for (const TeardownWitness::Moment& moment : moments) {
    EXPECT_EQ(moment.children_running, 0) << "the session's own children go first";
  }
  const std::vector<std::string> lines = tools_.CommandLines();
  const auto dns =
      std::find(lines.begin(), lines.end(), "netsh interface ipv4 delete dns name=\"Corvane\" all");
  ASSERT_NE(dns, lines.end());
  // The DNS deletion's index must be at least the number of commands run before the xray leftovers
  // were ended. For example, with 3 commands before that moment, the deletion must be at index 3
  // or later.
  EXPECT_GE(static_cast<std::size_t>(dns - lines.begin()), moments[1].tool_commands)
      << "the network is cleaned up after";
}

TEST_F(VpnServiceTest, ProgramsNeverFoundHaveNoLeftoversToEnd) {
  // With both programs gone, Start fails on xray, so no program was ever found and Stop asks for
  // no leftovers.
  for (const std::string name : {"xray", "tun2socks"}) fs::remove(ProgramPath(name));
  auto service = MakeService();
  EXPECT_NE(service->Start(kConfig), "");
  service->Stop();
  EXPECT_TRUE(instances_.Requests().empty());
  EXPECT_TRUE(Ran("netsh interface ipv4 delete dns name=\"Corvane\" all"))
      << "the network is cleaned up all the same";
}

// The clean-up ends this account's processes of the core's file: a program that never ran a TUN
// session here (it used proxy mode with a core from the same folder, or failed before starting)
// must not run it on its way out.
TEST_F(VpnServiceTest, DestructionCleansUpOnlyAfterASessionThatWasNotStopped) {
  // A service destroyed without a start runs nothing at all.
  MakeService().reset();
  EXPECT_TRUE(tools_.CommandLines().empty());
  EXPECT_TRUE(instances_.Requests().empty());

  auto stopped = MakeService();
  ASSERT_EQ(stopped->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return stopped->IsTunnelReady(); }));
  stopped->Stop();
  const std::size_t after_stop = tools_.CommandLines().size();
  stopped.reset();
  EXPECT_EQ(tools_.CommandLines().size(), after_stop) << "the stop already cleaned up";

  auto running = MakeService();
  ASSERT_EQ(running->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return running->IsTunnelReady(); }));
  const std::size_t before = tools_.CommandLines().size();
  // Destroying a service with a live session runs the cleanup and ends its children.
  running.reset();
  const auto lines = tools_.CommandLines();
  ASSERT_GT(lines.size(), before);
  EXPECT_TRUE(Ran("netsh interface ipv4 delete dns name=\"Corvane\" all"));
  EXPECT_EQ(launcher_.Running(), 0);
}

// Only counters named outbound>>>proxy>>>traffic>>>uplink or downlink count, and repeated ones add
// up: 4 + 6 gives a downlink of 10 whatever the key order. counter_found is true once such a name
// is present, even when its value is missing or too large; both read as 0. Errors, a non-array
// stat, an empty list and other outbounds give false.
TEST(ParseTunStats, AddsTheProxyOutboundCountersOnly) {
  struct Case {
    std::string output;
    TrafficTotals totals;
    bool counter_found;
  };
  const Case cases[] = {
      {kStats, {1500, 9000}, true},
      {"", {0, 0}, false},
      {"failed to dial 127.0.0.1:10086: connection refused", {0, 0}, false},
      {"{\"stat\": 5}", {0, 0}, false},
      {"{\"stat\": []}", {0, 0}, false},
      // The core leaves out a value of 0.
      {"{\"stat\": [{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\"}]}", {0, 0}, true},
      {"{\"stat\": [{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": "
       "99999999999999999999}]}",
       {0, 0},
       true},
      {"{\"stat\": [{\"name\": \"outbound>>>proxy>>>traffic>>>downlink\", \"value\": 4},"
       "{\"value\": 6, \"name\": \"outbound>>>proxy>>>traffic>>>downlink\"}]}",
       {0, 10},
       true},
      {"{\"stat\": [{\"name\": \"outbound>>>proxy2>>>traffic>>>uplink\", \"value\": 3}]}",
       {0, 0},
       false},
      {"{\"stat\": [{\"name\": \"outbound>>>direct>>>traffic>>>uplink\", \"value\": 7}]}",
       {0, 0},
       false},
  };
  for (const Case& c : cases) {
    const TrafficReading parsed = ParseTunStats(c.output);
    EXPECT_EQ(parsed.totals.uplink, c.totals.uplink) << c.output;
    EXPECT_EQ(parsed.totals.downlink, c.totals.downlink) << c.output;
    EXPECT_EQ(parsed.counter_found, c.counter_found) << c.output;
  }
}

}  // namespace
}  // namespace corvane::tun
