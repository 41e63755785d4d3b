// The proxy session under Wine with the real core (the xray.exe front over v2ray.exe): real
// launches with wide paths and an environment of the core's own, output pumps, traffic through
// the core's SOCKS inbound counted once by the core's own statistics, the version in both forms,
// delays measured through the core to a local server, a server check that cleans up after
// itself, and teardown. The system proxy option lists are recorded (the WinINet backend has tests
// of its own).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "captured_diagnostics.h"
#include "core_traffic.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "loopback_server.h"
#include "test_environment.h"
#include "win32_test_helpers.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

std::uint16_t FreePort() { return platform::DefaultPlatform().sockets.FindFreeLoopbackPort(); }

std::string Config(std::uint16_t socks_port) { return testing::SocksInboundConfig(socks_port); }

class WineProxySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins";
  }

  std::unique_ptr<ProxyService> MakeService(const std::string& root) {
    return MakeService(root, temp_.Utf8());
  }
  std::unique_ptr<ProxyService> MakeService(const std::string& root, const std::string& temp) {
    platform::Platform& system = platform::DefaultPlatform();
    return std::make_unique<ProxyService>(ProxyServiceDependencies{
        system.processes, system.sockets, system.files, system_proxy_,
        DelayNetwork{system.connections, system.secure_channels},
        [root] {
          return ProxySearchRoots{tun::SearchRoots{root, std::nullopt}, std::nullopt, std::nullopt};
        },
        [temp] { return temp; }});
  }

  template <typename Condition>
  static bool Eventually(Condition condition) {
    return testing::Eventually(condition, std::chrono::seconds(60), milliseconds(20));
  }
  bool Said(const std::string& line) {
    const auto lines = diagnostics_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool SaidStartingWith(const std::string& prefix) {
    const auto lines = diagnostics_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
  // Everything the session said, for a failure's message.
  std::string Everything() {
    std::string text;
    for (const std::string& line : diagnostics_.Lines()) text += line + "\n";
    return text;
  }
  std::size_t TempFiles() const { return TempFilesIn(temp_.path()); }
  static std::size_t TempFilesIn(const fs::path& temp) {
    const fs::path folder = temp / "skiffline";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  // Up to the proxy being set and the core's SOCKS inbound taking connections.
  void StartAndWaitForTheProxy(ProxyService& service, std::uint16_t socks) {
    ASSERT_TRUE(service.Start(Config(socks))) << "the core must lie in " << stand_ins_;
    ASSERT_TRUE(Eventually([&] {
      return Said("System proxy set to localhost:" + std::to_string(socks));
    })) << Everything();
    ASSERT_TRUE(testing::EventuallyAccepts(socks)) << Everything();
  }

  std::string stand_ins_;
  testing::TempDirectory temp_{"corvane-wine-proxy"};
  platform::RecordingSystemProxy system_proxy_;
  testing::CapturedDiagnostics diagnostics_;
};

TEST_F(WineProxySessionTest, TrafficThroughTheCoreIsCountedOnceAndTheSessionStopsClean) {
  const std::uint16_t socks = FreePort();
  auto service = MakeService(stand_ins_);
  StartAndWaitForTheProxy(*service, socks);
  EXPECT_EQ(TempFiles(), 1u);

  testing::EchoServer echo;
  const std::string payload(200000, 'p');
  ASSERT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
  std::uint64_t up = 0, down = 0;
  ASSERT_TRUE(Eventually([&] {
    service->GetStats(up, down);
    return up >= payload.size() && down >= payload.size();
  })) << up
      << " up, " << down << " down\n"
      << Everything();
  // The inbound counted the same bytes; counted twice they would be at least double.
  EXPECT_LT(up, 2 * payload.size());
  EXPECT_LT(down, 2 * payload.size());

  service->Stop();
  EXPECT_EQ(system_proxy_.Lines(),
            (std::vector<std::string>{
                "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(socks) +
                    "\" bypass=\"" + std::string(kProxyBypassList) + "\"",
                "system proxy: flags=1"}));
  service->GetStats(up, down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_TRUE(testing::EventuallyRefuses(socks)) << "the core is gone";
}

TEST_F(WineProxySessionTest, ATemporaryFolderOutsideTheAnsiCodePageReachesTheCoreIntact) {
  const fs::path folder = temp_.path() / testing::win32::kNonAnsiName;
  fs::create_directories(folder);
  const std::uint16_t socks = FreePort();
  auto service = MakeService(stand_ins_, testing::win32::Utf8(folder));
  // The core read its configuration from that folder: its SOCKS inbound is served.
  StartAndWaitForTheProxy(*service, socks);
  EXPECT_EQ(TempFilesIn(folder), 1u);
  service->Stop();
  EXPECT_EQ(TempFilesIn(folder), 0u);
}

TEST_F(WineProxySessionTest, TheVersionInBothFormsAndUnknownWithoutACore) {
  auto service = MakeService(stand_ins_);
  const std::string number = service->GetCoreVersion();
  ASSERT_NE(number, "Unknown");
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  const std::uint16_t socks = FreePort();
  StartAndWaitForTheProxy(*service, socks);
  // During a session the API client answers with the core's whole first line.
  ASSERT_TRUE(Eventually([&] { return service->GetCoreVersion() != number; }));
  EXPECT_EQ(service->GetCoreVersion().rfind("Xray " + number + " ", 0), 0u)
      << service->GetCoreVersion();
  service->Stop();
  EXPECT_EQ(service->GetCoreVersion(), number);
  EXPECT_EQ(MakeService(temp_.Utf8())->GetCoreVersion(), "Unknown");
}

TEST_F(WineProxySessionTest, DelaysAreMeasuredThroughTheCore) {
  testing::LoopbackServer web(testing::HttpResponder(milliseconds(40)));
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
  auto service = MakeService(stand_ins_);

  // A server check runs a core of its own on fresh ports, then ends it and deletes its file.
  EXPECT_GE(service->GetServerDelay(Config(FreePort()), url), 40) << Everything();
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(service->GetServerDelay("{", url), -1);

  const std::uint16_t socks = FreePort();
  StartAndWaitForTheProxy(*service, socks);
  const int accepted = web.accepted();
  EXPECT_GE(service->GetConnectedServerDelay(url), 40);
  EXPECT_GT(web.accepted(), accepted) << "the request reached the server";
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  EXPECT_EQ(service->GetConnectedServerDelay(closed), -1);
  service->Stop();
  EXPECT_EQ(service->GetConnectedServerDelay(url), -1) << "no session";
}

}  // namespace
}  // namespace corvane::proxy
