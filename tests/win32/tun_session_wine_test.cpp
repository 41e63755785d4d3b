// The TUN session under Wine with the stand-in Windows programs: real process launches with
// wide paths, output pumps, the watch on both children, statistics from the stand-in core, and
// teardown. Network commands are recorded, and the adapter is reported present once the
// stand-in tun2socks has started (it cannot create one under Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "network_doubles.h"
#include "test_environment.h"

namespace corvane::tun {
namespace {

using std::chrono::milliseconds;

class WineTunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins";
    // The stand-in core counts traffic from this moment on.
    const auto now = std::chrono::duration_cast<milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    SetEnvironmentVariableW(L"CORVANE_XRAY_STATS_SINCE_MS", std::to_wstring(now.count()).c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"CORVANE_XRAY_STATS_SINCE_MS", nullptr); }

  bool SaidStartingWith(const std::string& prefix) {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }

  std::unique_ptr<VpnService> MakeService() {
    platform::Platform& system = platform::DefaultPlatform();
    auto service = std::make_unique<VpnService>(VpnServiceDependencies{
        system.processes, tools_, system.sockets, system.routes, keeper_,
        [this] {
          return SaidStartingWith("VPN Service: Tun2Socks process started successfully (PID: ");
        },
        [this] {
          return SearchRoots{stand_ins_, std::nullopt};
        },
        [this] { return temp_.Utf8(); }});
    service->SetExitCallback([this] { ++exits_; });
    return service;
  }

  template <typename Condition>
  bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  std::string stand_ins_;
  testing::TempDirectory temp_{"corvane-wine-session"};
  platform::RecordingCommandRunner tools_;
  testing::CountingAdapterKeeper keeper_;
  std::atomic<int> exits_{0};
  testing::CapturedDiagnostics diagnostics_;
  ScopedTunnelLogSink quiet_log_{[](std::string_view) {}};
};

const char* kConfig = R"({
  "inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";

TEST_F(WineTunSessionTest, LaunchesWatchesCountsAndStops) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "")
      << "the stand-ins and wintun.dll must lie in " << stand_ins_;
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  ASSERT_TRUE(Eventually([&] {
    std::uint64_t up = 0, down = 0;
    service->GetStats(up, down);
    return up > 0 && down > up;
  })) << "the stand-in core's counters never arrived";
  EXPECT_TRUE(SaidStartingWith("[Xray stdout] "));
  EXPECT_TRUE(SaidStartingWith("[Tun2Socks "));
  service->Stop();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(service->IsTunnelReady());
}

TEST_F(WineTunSessionTest, Tun2SocksExitingEndsTheSessionWithItsMessage) {
  SetEnvironmentVariableW(L"CORVANE_TUN2SOCKS_EXIT_AFTER_MS", L"2500");
  auto service = MakeService();
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually([&] { return exits_ == 1; }));
  SetEnvironmentVariableW(L"CORVANE_TUN2SOCKS_EXIT_AFTER_MS", nullptr);
  EXPECT_TRUE(SaidStartingWith("Tun2Socks process exited unexpectedly"));
  EXPECT_FALSE(service->IsTunnelReady());
  service->Stop();
}

}  // namespace
}  // namespace corvane::tun
