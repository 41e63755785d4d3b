// The proxy session under Wine with the stand-in Windows core: real launches with wide paths and
// an environment of the core's own, output pumps, the statistics counted once, the version in
// both forms, a server check that cleans up after itself, and teardown. The system proxy option
// lists are recorded (the WinINet backend has tests of its own).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "test_environment.h"
#include "win32_test_helpers.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The stand-in core counts E bytes up and 4 E down on each of an inbound and the proxy outbound,
// E being the milliseconds since this marker: set far enough back that the totals tell a count
// of once from twice, whatever the test's own duration.
constexpr std::int64_t kCountingFor = 1000000;

class WineProxySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins";
    const auto now = std::chrono::duration_cast<milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    SetEnvironmentVariableW(L"CORVANE_XRAY_STATS_SINCE_MS",
                            std::to_wstring(now.count() - kCountingFor).c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"CORVANE_XRAY_STATS_SINCE_MS", nullptr); }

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
  std::size_t TempFiles() const {
    const fs::path folder = temp_.path() / "skiffline";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  std::string stand_ins_;
  testing::TempDirectory temp_{"corvane-wine-proxy"};
  platform::RecordingSystemProxy system_proxy_;
  testing::CapturedDiagnostics diagnostics_;
};

const char* kConfig = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";

TEST_F(WineProxySessionTest, LaunchesSetsTheProxyCountsTrafficOnceAndStops) {
  auto service = MakeService(stand_ins_);
  ASSERT_TRUE(service->Start(kConfig)) << "the stand-in core must lie in " << stand_ins_;
  ASSERT_TRUE(Eventually([&] { return Said("System proxy set to localhost:10808"); }));
  std::uint64_t up = 0, down = 0;
  ASSERT_TRUE(Eventually([&] {
    service->GetStats(up, down);
    return up > 0;
  })) << "the stand-in core's counters never arrived";
  // Inbound and outbound both count every byte; the totals hold it once.
  EXPECT_GE(up, static_cast<std::uint64_t>(kCountingFor));
  EXPECT_LT(up, static_cast<std::uint64_t>(kCountingFor) * 3 / 2);
  EXPECT_GE(down, 4 * static_cast<std::uint64_t>(kCountingFor));
  EXPECT_LT(down, 4 * static_cast<std::uint64_t>(kCountingFor) * 3 / 2);
  EXPECT_TRUE(Eventually([&] { return SaidStartingWith("[Xray stdout] "); }));
  EXPECT_EQ(TempFiles(), 1u);

  service->Stop();
  EXPECT_EQ(system_proxy_.Lines(),
            (std::vector<std::string>{"system proxy: flags=3 server=\"socks=localhost:10808\" "
                                      "bypass=\"" +
                                          std::string(kProxyBypassList) + "\"",
                                      "system proxy: flags=1"}));
  service->GetStats(up, down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(WineProxySessionTest, ATemporaryFolderOutsideTheAnsiCodePageReachesTheCoreIntact) {
  const std::filesystem::path folder = temp_.path() / testing::win32::kNonAnsiName;
  std::filesystem::create_directories(folder);
  auto service = MakeService(stand_ins_, testing::win32::Utf8(folder));
  ASSERT_TRUE(service->Start(kConfig));
  // The core read its configuration from that folder: it runs, and its counters arrive.
  ASSERT_TRUE(Eventually([&] { return Said("System proxy set to localhost:10808"); }));
  std::uint64_t up = 0, down = 0;
  ASSERT_TRUE(Eventually([&] {
    service->GetStats(up, down);
    return up > 0;
  }));
  EXPECT_FALSE(std::filesystem::is_empty(folder / "skiffline"));
  service->Stop();
  EXPECT_TRUE(std::filesystem::is_empty(folder / "skiffline"));
}

TEST_F(WineProxySessionTest, TheVersionInBothFormsAndUnknownWithoutACore) {
  auto service = MakeService(stand_ins_);
  EXPECT_EQ(service->GetCoreVersion(), "1.8.24");
  ASSERT_TRUE(service->Start(kConfig));
  ASSERT_TRUE(Eventually(
      [&] { return service->GetCoreVersion() == "Xray 1.8.24 (Corvane stand-in) windows/amd64"; }));
  service->Stop();
  EXPECT_EQ(service->GetCoreVersion(), "1.8.24");
  EXPECT_EQ(MakeService(temp_.Utf8())->GetCoreVersion(), "Unknown");
}

TEST_F(WineProxySessionTest, AServerCheckEndsItsCoreAndDeletesItsFile) {
  auto service = MakeService(stand_ins_);
  // The stand-in core proxies nothing: the check finds nobody on its SOCKS port.
  EXPECT_EQ(service->GetServerDelay(kConfig, "http://example.org/"), -1);
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(service->GetServerDelay("{", "http://example.org/"), -1);
}

}  // namespace
}  // namespace corvane::proxy
