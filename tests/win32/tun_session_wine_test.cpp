// The TUN session under Wine with the real core (the xray.exe front over v2ray.exe) and the
// stand-in tun2socks: real process launches with wide paths, output pumps, the watch on both
// children, traffic through the core's SOCKS inbound counted by the core's statistics, and
// teardown. Network commands are recorded, and the adapter is reported present once the
// stand-in tun2socks has started (it cannot create one under Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "captured_diagnostics.h"
#include "core_traffic.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "network_doubles.h"
#include "test_environment.h"
#include "win32_test_helpers.h"

namespace corvane::tun {
namespace {

using std::chrono::milliseconds;

class WineTunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins";
  }

  static std::function<bool(const std::string&)> StartsWith(const std::string& prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  }
  bool SaidStartingWith(const std::string& prefix) {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(), StartsWith(prefix));
  }
  // For lines from the output pumps, which run beside the session on threads of their own.
  bool EventuallySaidStartingWith(const std::string& prefix) {
    return diagnostics_.WaitForLine(StartsWith(prefix), std::chrono::seconds(60));
  }

  // Everything the session said, for a failure's message.
  std::string Said() {
    std::string text;
    for (const std::string& line : diagnostics_.Lines()) text += line + "\n";
    return text;
  }

  // The id the session logged for the tun2socks it started, or 0.
  DWORD Tun2SocksId() {
    const std::string prefix = "VPN Service: Tun2Socks process started successfully (PID: ";
    for (const std::string& line : diagnostics_.Lines()) {
      if (line.starts_with(prefix)) return std::stoul(line.substr(prefix.size()));
    }
    return 0;
  }

  std::unique_ptr<VpnService> MakeService() {
    platform::Platform& system = platform::DefaultPlatform();
    auto service = std::make_unique<VpnService>(VpnServiceDependencies{
        system.processes, tools_, system.program_instances, system.sockets, system.connections,
        system.routes, keeper_,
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

// The "proxy" outbound goes straight out, so traffic stays on loopback.
std::string Config(std::uint16_t socks_port) {
  return R"({
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
}

std::uint16_t FreePort() { return platform::DefaultPlatform().sockets.FindFreeLoopbackPort(); }

TEST_F(WineTunSessionTest, LaunchesCarriesTrafficCountsItAndStops) {
  const std::uint16_t socks = FreePort();
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(socks)), "")
      << "the core, tun2socks and wintun.dll must lie in " << stand_ins_;
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); })) << Said();
  ASSERT_TRUE(testing::EventuallyAccepts(socks));

  testing::EchoServer echo;
  const std::string payload(300000, 'w');
  ASSERT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
  // The session counts the proxy outbound: the bytes the core moved, each way.
  std::uint64_t up = 0, down = 0;
  EXPECT_TRUE(Eventually([&] {
    service->GetStats(up, down);
    return up >= payload.size() && down >= payload.size();
  })) << up
      << " up, " << down << " down";
  EXPECT_LT(up, 2 * payload.size());
  EXPECT_LT(down, 2 * payload.size());
  RecordProperty("bytes_up_through_core", std::to_string(up));
  RecordProperty("bytes_down_through_core", std::to_string(down));
  EXPECT_TRUE(EventuallySaidStartingWith("[Xray stdout] "));
  EXPECT_TRUE(EventuallySaidStartingWith("[Tun2Socks "));
  service->Stop();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(service->IsTunnelReady());
  EXPECT_TRUE(testing::EventuallyRefuses(socks)) << "the core has gone with the session";
}

// Ended from outside once the session watches it, as a crash would end it: a stand-in timed to
// end by itself could end before the watch begins when Wine is slow, which is another path.
TEST_F(WineTunSessionTest, Tun2SocksExitingEndsTheSessionWithItsMessage) {
  auto service = MakeService();
  ASSERT_EQ(service->Start(Config(FreePort())), "");
  ASSERT_TRUE(Eventually([&] { return service->IsTunnelReady(); }));
  const DWORD id = Tun2SocksId();
  ASSERT_NE(id, 0u);
  const testing::win32::TestHandle tun2socks(
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  ASSERT_TRUE(tun2socks.valid()) << GetLastError();
  EXPECT_TRUE(TerminateProcess(tun2socks.get(), 1));
  EXPECT_EQ(WaitForSingleObject(tun2socks.get(), 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(Eventually([&] { return exits_ == 1; }));
  // The session says why before it calls back.
  EXPECT_TRUE(SaidStartingWith("Tun2Socks process exited unexpectedly"));
  EXPECT_FALSE(service->IsTunnelReady());
  service->Stop();
}

// A tun2socks of the session's own file that a crashed run left behind is ended by the clean-up,
// and said so; a copy of the same program in another folder is left running.
TEST_F(WineTunSessionTest, TheCleanupEndsTheLeftoversOfItsOwnProgramsOnly) {
  testing::TempDirectory elsewhere{"corvane-other-tun2socks"};
  const std::string copy = elsewhere.Utf8("tun2socks.exe");
  std::filesystem::copy_file(std::filesystem::path(stand_ins_) / "tun2socks.exe",
                             std::filesystem::path(copy));
  const std::string arguments =
      " -device tun://Leftover -proxy socks5://127.0.0.1:9 -loglevel info";
  platform::LaunchRequest left_over("\"" + stand_ins_ + "\\tun2socks.exe\"" + arguments);
  left_over.ends_with_parent = true;
  platform::LaunchRequest other("\"" + copy + "\"" + arguments);
  other.ends_with_parent = true;
  const platform::LaunchOutcome ours = platform::DefaultPlatform().processes.Launch(left_over);
  const platform::LaunchOutcome theirs = platform::DefaultPlatform().processes.Launch(other);
  ASSERT_NE(ours.process, nullptr);
  ASSERT_NE(theirs.process, nullptr);

  auto service = MakeService();
  service->Stop();
  EXPECT_TRUE(ours.process->WaitForExit(std::chrono::seconds(30)));
  EXPECT_TRUE(SaidStartingWith("KillTunnelProcesses: ended leftover tun2socks (PID " +
                               std::to_string(ours.process->Id()) + ")"))
      << Said();
  EXPECT_TRUE(theirs.process->IsRunning());
  theirs.process->Terminate(1);
  EXPECT_TRUE(theirs.process->WaitForExit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace corvane::tun
