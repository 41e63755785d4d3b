// Whole TUN sessions on Linux with the real core (Debian's v2ray behind the xray shim) and the
// stand-in tun2socks: the session validates and runs a real core, traffic through the core's
// SOCKS inbound shows in the totals, and every way out tears down and calls back. Network
// commands are recorded, never run.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"
#include "loopback_traffic.h"
#include "network_doubles.h"
#include "test_environment.h"

namespace corvane::tun {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Each test gets its own adapter registry folder, handed to the service and to every process it
// launches through CORVANE_ADAPTER_REGISTRY, and its own temporary folder, so tests that run side
// by side see neither each other's adapters nor each other's files.
class TunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before any environment change, so TearDown's unsetenv calls are harmless when
    // the test never ran.
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    ::setenv("CORVANE_ADAPTER_REGISTRY", registry_.Utf8().c_str(), 1);
    // Tests may replace stand_ins_ before calling MakeService, as the missing-companion test does,
    // because the search-root callback reads the member each time it is called.
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
  }
  // setenv changes the whole test process's environment, so every variable any test sets is
  // cleared here, or it would leak into the next test in the same binary.
  void TearDown() override {
    ::unsetenv("CORVANE_ADAPTER_REGISTRY");
    ::unsetenv("CORVANE_TUN2SOCKS_EXIT_AFTER_MS");
    ::unsetenv("CORVANE_TUN2SOCKS_NO_ADAPTER");
  }

  // Real processes, sockets, connections and routes are combined with the recording command
  // runner, the recording instances and the counting adapter keeper; the lambdas capture this, so
  // they read stand_ins_ and temp_ at the moment the service calls them.
  std::unique_ptr<VpnService> MakeService(VpnSessionTiming timing = VpnSessionTiming()) {
    platform::Platform& system = platform::DefaultPlatform();
    auto service = std::make_unique<VpnService>(
        VpnServiceDependencies{system.processes, tools_, instances_, system.sockets,
                               system.connections, system.routes, keeper_,
                               [] { return IsWintunAdapterPresent(); },
                               [this] {
                                 return SearchRoots{stand_ins_, std::nullopt};
                               },
                               [this] { return temp_.Utf8(); }},
        timing);
    // exits_ counts every teardown that reaches the callback; tests expect exactly one per
    // session, and it is atomic because the callback can fire from the service's side while the
    // test thread polls it.
    service->SetExitCallback([this] { ++exits_; });
    return service;
  }

  // Only the SOCKS inbound port varies; the port is spliced into the raw string, e.g. 40123 gives
  // "port": 40123.
  std::string Config(std::uint16_t socks_port) {
    return R"({
  "corvaneMeta": {"panelHost": "panel.invalid", "bypassSubnets": ["10.0.0.0/8"]},
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
           std::to_string(socks_port) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
  }

  // Polls every 20 ms: it returns true as soon as the condition holds and false only after a
  // failed check past the deadline, so the default 40 s bound allows about 2000 checks.
  template <typename Condition>
  bool Eventually(Condition condition, std::chrono::seconds bound = std::chrono::seconds(40)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  // Whole-line equality only; a check on a line's prefix needs any_of with rfind, as in the
  // validation test.
  bool Said(const std::string& line) {
    const auto lines = diagnostics_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing::TempDirectory registry_{"corvane-adapters"};
  testing::TempDirectory temp_{"corvane-session"};
  std::string stand_ins_;
  platform::RecordingCommandRunner tools_;
  platform::RecordingProgramInstances instances_;
  testing::CountingAdapterKeeper keeper_;
  std::atomic<int> exits_{0};
  testing::CapturedDiagnostics diagnostics_;
  // Drops tunnel log lines for the fixture's lifetime; a test that needs those lines installs its
  // own sink for its scope.
  ScopedTunnelLogSink quiet_log_{[](std::string_view) {}};
};

TEST_F(TunSessionTest, RealCoreCarriesTrafficAndTheTotalsGrow) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  auto service = MakeService();
  // An empty string from Start means accepted; readiness arrives later and is polled.
  ASSERT_EQ(service->Start(Config(socks)), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }))
      << "the session never became ready";
  EXPECT_TRUE(IsWintunAdapterPresent());

  testing::EchoServer echo;
  // The echo server sends back the same 20000 bytes, so both totals must reach at least 20000 once
  // the proxy outbound has counted them.
  const std::string payload(20000, 'z');
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  EXPECT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
  // The counters can lag behind the echo, so they are polled rather than read once.
  ASSERT_TRUE(Eventually([&] {
    std::uint64_t up = 0, down = 0;
    service->GetStats(up, down);
    return up >= payload.size() && down >= payload.size();
  })) << "the proxy outbound's counters never showed the traffic";

  // Stop returns only after teardown: the callback has already run once, the adapter is gone, and
  // a connection to the SOCKS port fails (a negative handle).
  service->Stop();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(service->IsTunnelReady());
  EXPECT_FALSE(IsWintunAdapterPresent()) << "tun2socks is gone, and with it the adapter";
  EXPECT_LT(testing::Connect(socks).get(), 0) << "the core is gone";
}

TEST_F(TunSessionTest, TheCoreKilledWhileReadyEndsTheSession) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(socks)), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  // Kill the core from outside, as a crash or a user would.
  platform::DefaultPlatform().shell.RunHidden("pkill -KILL -f 'v2ray -config " + temp_.Utf8() + "'",
                                              milliseconds(10000));
  // A shorter bound, because the service's watch should notice the killed core well within 10 s.
  ASSERT_TRUE(Eventually([&] { return exits_ == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Said("Xray process exited unexpectedly"));
  EXPECT_FALSE(service->IsTunnelReady());
  service->Stop();
}

// The TUN configuration fixes the core's API port; a core that finds it taken exits at its
// start. That is a failed start with the core's exit code in the log, never a ready tunnel
// (which the application would show as connected until the watch noticed).
TEST_F(TunSessionTest, ATakenApiPortFailsTheStartWithTheCoresExitCode) {
  // Holding loopback port 10086 makes the core's API listener fail; SOCK_CLOEXEC keeps this
  // descriptor out of the processes the service launches.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10086);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fails rather than skips when something else on the machine already uses 10086.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << "the API port is in use here: " << errno;
  ASSERT_EQ(::listen(holder, 1), 0);
  std::mutex log_mutex;
  std::vector<std::string> log;
  // The sink may be called from the service's threads, so every append is guarded by log_mutex.
  ScopedTunnelLogSink sink([&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  });
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(testing::FreeLoopbackPort())), "");
  // The port stays held until the session has ended, and it is closed before the ASSERT so that a
  // failed assertion cannot leave it open.
  const bool ended = Eventually([&] { return exits_ == 1; });
  ::close(holder);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(service->IsTunnelReady());
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Corvane tunnel ready"), 0);
  // rfind(..., 0) == 0 is a prefix test; a line that mentions "unknown" would mean the core's exit
  // code was not obtained.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Xray exited during the start (exit code ", 0) == 0 &&
           line.find("unknown") == std::string::npos;
  })) << "the core's own exit code is logged";
}

// The variables are set before MakeService, so tun2socks inherits them: it never creates the
// adapter and exits after 300 ms, and the session must report both the early exit and the adapter
// timeout before calling back.
TEST_F(TunSessionTest, Tun2SocksExitingDuringTheAdapterWait) {
  ::setenv("CORVANE_TUN2SOCKS_NO_ADAPTER", "1", 1);
  ::setenv("CORVANE_TUN2SOCKS_EXIT_AFTER_MS", "300", 1);
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(testing::FreeLoopbackPort())), "");
  ASSERT_TRUE(Eventually([&] { return exits_ == 1; }));
  EXPECT_TRUE(Said("VPN Service: Tun2Socks exited before Corvane adapter appeared"));
  EXPECT_TRUE(Said("VPN Service: Corvane adapter did not appear in time"));
}

TEST_F(TunSessionTest, TheCoreRefusesAnInvalidConfiguration) {
  auto service = MakeService();
  // Start still returns an empty string: a validation failure arrives later, through the exit
  // callback and the diagnostics.
  ASSERT_EQ(service->Start(R"({"inbounds": [{"port": 1, "protocol": "no-such-protocol"}]})"), "");
  ASSERT_TRUE(Eventually([&] { return exits_ == 1; }));
  EXPECT_TRUE(Said("Injected Xray config failed validation"));
  const auto lines = diagnostics_.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("VPN Service: Xray config validation failed (exit ", 0) == 0;
  }));
}

// Only the two programs are copied, without the geo data files, so Start must refuse
// synchronously, and the adapter keeper is never released.
TEST_F(TunSessionTest, MissingCompanionFilesAreReportedBeforeAnythingStarts) {
  testing::TempDirectory partial("corvane-partial");
  fs::copy_file(fs::path(stand_ins_) / "xray", partial.path() / "xray");
  fs::copy_file(fs::path(stand_ins_) / "tun2socks", partial.path() / "tun2socks");
  stand_ins_ = partial.Utf8();
  auto service = MakeService();
  EXPECT_EQ(service->Start(Config(1080)),
            "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe.");
  EXPECT_EQ(keeper_.releases, 0);
}

TEST_F(TunSessionTest, StopDuringEachPauseAndStartTwice) {
  // Each delay stops a fresh service at a different point of its start; exits_ is reset so every
  // pass must produce exactly one callback and no adapter left behind.
  for (const int delay_ms : {200, 800, 1500, 2000}) {
    exits_ = 0;
    auto service = MakeService();
    ASSERT_EQ(service->Start(Config(testing::FreeLoopbackPort())), "");
    std::this_thread::sleep_for(milliseconds(delay_ms));
    service->Stop();
    EXPECT_EQ(exits_, 1) << delay_ms;
    EXPECT_FALSE(IsWintunAdapterPresent()) << delay_ms;
  }
  exits_ = 0;
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(testing::FreeLoopbackPort())), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  // A second Start on a ready session ends the first one (one callback) and brings up a new
  // session, so the final Stop makes two.
  ASSERT_EQ(service->Start(Config(testing::FreeLoopbackPort())), "");
  EXPECT_EQ(exits_, 1);
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  service->Stop();
  EXPECT_EQ(exits_, 2);
}

}  // namespace
}  // namespace corvane::tun
