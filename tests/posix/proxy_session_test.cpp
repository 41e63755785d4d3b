// Whole proxy sessions on Linux with the real core (Debian's v2ray behind the xray front): the
// core serves the SOCKS inbound, the system proxy option list is recorded, the totals come from
// the core's own statistics, delays are measured through the core to local HTTP and TLS
// servers, and every way out leaves nothing behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "captured_diagnostics.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "loopback_server.h"
#include "loopback_traffic.h"
#include "posix/openssl_channels.h"
#include "posix/sockets.h"
#include "test_environment.h"
#include "tls_test_server.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

class ProxySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    stand_ins_ = platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
  }

  std::unique_ptr<ProxyService> MakeService(ProxySessionTiming timing = ProxySessionTiming()) {
    platform::Platform& system = platform::DefaultPlatform();
    return std::make_unique<ProxyService>(
        ProxyServiceDependencies{system.processes, system.sockets, system.files, system_proxy_,
                                 DelayNetwork{connector_, channels_},
                                 [this] {
                                   return ProxySearchRoots{
                                       tun::SearchRoots{stand_ins_, std::nullopt}, std::nullopt,
                                       std::nullopt};
                                 },
                                 [this] { return temp_.Utf8(); }},
        timing);
  }

  // A SOCKS inbound on `socks_port`; the outbound tagged "proxy" goes straight out, or, with
  // `unreachable`, through a SOCKS server that is not there.
  static std::string Config(std::uint16_t socks_port, bool unreachable = false) {
    const std::string proxy_outbound =
        unreachable
            ? R"({"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                  std::to_string(testing::FreeLoopbackPort()) + "}]}}"
            : R"({"tag": "proxy", "protocol": "freedom"})";
    return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
           std::to_string(socks_port) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [)" +
           proxy_outbound + R"(, {"tag": "direct", "protocol": "freedom"}]
})";
  }

  template <typename Condition>
  static bool Eventually(Condition condition) {
    return testing::Eventually(condition, std::chrono::seconds(40), milliseconds(20));
  }

  // For lines from the session's threads, whose order to the test's own steps is not given.
  bool WaitForLine(const std::string& line) {
    return Eventually([&] { return Said(line); });
  }
  bool Said(const std::string& line) {
    const auto lines = diagnostics_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<fs::path> TempFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(temp_.path() / "skiffline")) return files;
    for (const auto& entry : fs::directory_iterator(temp_.path() / "skiffline")) {
      files.push_back(entry.path());
    }
    return files;
  }
  static std::string SetLine(std::uint16_t port) {
    return "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(port) +
           "\" bypass=\"" + std::string(kProxyBypassList) + "\"";
  }
  // Ends the session's core from outside, as a crash or a user would.
  // The core is this test's own child (the xray front replaced itself with it); it may read
  // its configuration from standard input, so its command line need not name the file.
  void KillCore() {
    platform::DefaultPlatform().shell.RunHidden(
        "pkill -KILL -x -P " + std::to_string(::getpid()) + " v2ray", milliseconds(10000));
  }

  std::string stand_ins_;
  testing::TempDirectory temp_{"corvane-proxy-session"};
  platform::RecordingSystemProxy system_proxy_;
  platform::posix::PosixLoopbackConnector connector_;
  platform::posix::OpenSslChannels channels_;
  testing::CapturedDiagnostics diagnostics_;
};

// The counters come from the API listener the rewrite adds ("api" with a "listen" address),
// which Debian's v2ray serves only once the xray front translates that listener for it.
TEST_F(ProxySessionTest, TrafficThroughTheCoreIsCountedOnceAndTheProxyOptionsAreRecorded) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  auto service = MakeService();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  EXPECT_EQ(system_proxy_.Lines(), std::vector<std::string>{SetLine(socks)});
  EXPECT_EQ(service->SocksPort(), socks);
  ASSERT_TRUE(testing::EventuallyAccepts(socks));

  testing::EchoServer echo;
  const std::string payload(200000, 'q');
  ASSERT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
  // Inbound and outbound both count these bytes; the totals hold them once.
  std::uint64_t up = 0, down = 0;
  const bool counted = Eventually([&] {
    service->GetStats(up, down);
    return up >= payload.size() && down >= payload.size();
  });
  EXPECT_TRUE(counted) << "the core's statistics never showed the traffic (" << up << " up, "
                       << down << " down) at API " << service->ApiAddress();
  EXPECT_LT(up, 2 * payload.size());
  EXPECT_LT(down, 2 * payload.size());

  service->Stop();
  EXPECT_EQ(system_proxy_.Lines().back(), "system proxy: flags=1");
  EXPECT_EQ(service->SocksPort(), 0);
  service->GetStats(up, down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  EXPECT_LT(testing::Connect(socks).get(), 0) << "the core is gone";
  EXPECT_TRUE(TempFiles().empty());
}

// A configuration that brings its own API listener (an inbound the core routes to its API): the
// session finds the listener's port in the "api" object and reads the counters there.
TEST_F(ProxySessionTest, TrafficIsCountedOnceThroughTheConfigurationsOwnApiListener) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  const std::uint16_t api = testing::FreeLoopbackPort();
  const std::string config =
      R"({
  "log": {"loglevel": "warning"},
  "api": {"tag": "api", "services": ["StatsService"], "port": )" +
      std::to_string(api) + R"(},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
      std::to_string(socks) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}},
               {"tag": "api", "listen": "127.0.0.1", "port": )" +
      std::to_string(api) +
      R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}}],
  "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]},
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
  auto service = MakeService();
  ASSERT_TRUE(service->Start(config));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  EXPECT_TRUE(Said("Detected Xray API address: 127.0.0.1:" + std::to_string(api)));
  ASSERT_TRUE(testing::EventuallyAccepts(socks));

  testing::EchoServer echo;
  const std::string payload(200000, 'c');
  ASSERT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
  std::uint64_t up = 0, down = 0;
  ASSERT_TRUE(Eventually([&] {
    service->GetStats(up, down);
    return up >= payload.size() && down >= payload.size();
  })) << up
      << " up, " << down << " down";
  // The inbound counted the same bytes; counted twice they would be at least double.
  EXPECT_LT(up, 2 * payload.size());
  EXPECT_LT(down, 2 * payload.size());
  service->Stop();
}

TEST_F(ProxySessionTest, TheConnectedDelayGoesThroughTheCore) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  testing::LoopbackServer web(testing::HttpResponder(milliseconds(30)));
  auto service = MakeService();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  const std::string url = "http://localhost:" + std::to_string(web.port()) + "/generate_204";
  ASSERT_TRUE(Eventually([&] { return service->GetConnectedServerDelay(url) > 0; }));
  EXPECT_GE(service->GetConnectedServerDelay(url), 30) << "at least the server's latency";
  EXPECT_GE(web.accepted(), 2);

  // The SOCKS port closed: the core is gone.
  KillCore();
  ASSERT_TRUE(WaitForLine("Xray process terminated unexpectedly"));
  EXPECT_EQ(service->GetConnectedServerDelay(url), -1);
  service->Stop();
  EXPECT_EQ(service->GetConnectedServerDelay(url), -1) << "no session";
}

TEST_F(ProxySessionTest, AnUnreachableServerOutboundGivesNoDelay) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  testing::LoopbackServer web(testing::HttpResponder(milliseconds(0)));
  ProxySessionTiming timing;
  timing.delay_phase = milliseconds(3000);
  auto service = MakeService(timing);
  ASSERT_TRUE(service->Start(Config(socks, true)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  // The session's API client is up once the version comes from it (the whole first line).
  ASSERT_TRUE(Eventually([&] { return service->GetCoreVersion().starts_with("Xray "); }));
  EXPECT_EQ(
      service->GetConnectedServerDelay("http://localhost:" + std::to_string(web.port()) + "/"), -1);
  EXPECT_EQ(web.accepted(), 0);
  service->Stop();
}

TEST_F(ProxySessionTest, AServerCheckBesideTheSessionGetsFreshPortsAndLeavesItAlone) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  testing::LoopbackServer web(testing::HttpResponder(milliseconds(20)));
  auto service = MakeService();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  const std::string session_api = service->ApiAddress();

  // The same configuration again: its SOCKS port and the API port are the session's.
  const std::string url = "http://localhost:" + std::to_string(web.port()) + "/";
  EXPECT_GE(service->GetServerDelay(Config(socks), url), 20);
  EXPECT_EQ(TempFiles().size(), 1u) << "the check's file is gone, the session's stays";
  EXPECT_TRUE(service->IsRunning());
  EXPECT_EQ(service->ApiAddress(), session_api);
  EXPECT_EQ(system_proxy_.Lines(), std::vector<std::string>{SetLine(socks)});
  EXPECT_GT(service->GetConnectedServerDelay(url), 0) << "the session's core still serves";
  service->Stop();
}

TEST_F(ProxySessionTest, HttpsIsMeasuredOnlyWithACertificateThatVerifies) {
  testing::TempDirectory certificates("corvane-certificates");
  const testing::TestCertificate certificate = testing::MakeTestCertificate(certificates.path());
  ASSERT_FALSE(certificate.certificate.empty()) << "the openssl tool failed";
  const std::uint16_t socks = testing::FreeLoopbackPort();
  auto service = MakeService();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  {
    ::setenv("SSL_CERT_FILE", certificate.certificate.c_str(), 1);
    testing::TlsTestServer server(certificate, milliseconds(30));
    ASSERT_TRUE(server.started());
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    ASSERT_TRUE(Eventually([&] { return service->GetConnectedServerDelay(url) > 0; }));
    EXPECT_GE(server.answered(), 1);
  }
  {
    // The system's own roots do not know the test's certificate.
    ::unsetenv("SSL_CERT_FILE");
    testing::TlsTestServer server(certificate, milliseconds(0));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(service->GetConnectedServerDelay(
                  "https://localhost:" + std::to_string(server.port()) + "/"),
              -1);
    EXPECT_EQ(server.answered(), 0);
  }
  service->Stop();
}

TEST_F(ProxySessionTest, TheCoreKilledFromOutsideLeavesTheProxySetUntilStop) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  auto service = MakeService();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  KillCore();
  ASSERT_TRUE(WaitForLine("Xray process terminated unexpectedly"));
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  EXPECT_EQ(system_proxy_.Lines(), std::vector<std::string>{SetLine(socks)});
  EXPECT_EQ(service->SocksPort(), socks) << "the setting still names the port until Stop";
  EXPECT_EQ(TempFiles().size(), 1u);
  service->Stop();
  EXPECT_EQ(system_proxy_.Lines().back(), "system proxy: flags=1");
  EXPECT_EQ(service->SocksPort(), 0);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ProxySessionTest, StopDuringEachStepOfTheStartLeavesNothingBehind) {
  // The user's automatic detection and configuration script: each stop leaves them as they were,
  // whether the session came to point the setting at its port or not.
  const platform::ProxySetting users{13, "", "", "http://wpad.corp.example/proxy.pac"};
  system_proxy_.SetByUser(users);
  for (const int delay_ms : {0, 5, 50, 300, 520, 800, 1020, 1300, 2000}) {
    const std::uint16_t socks = testing::FreeLoopbackPort();
    auto service = MakeService();
    ASSERT_TRUE(service->Start(Config(socks)));
    std::this_thread::sleep_for(milliseconds(delay_ms));
    service->Stop();
    EXPECT_EQ(proxy::SettingFromOptions(system_proxy_.Query().value()), users) << delay_ms;
    EXPECT_FALSE(service->IsRunning());
    EXPECT_TRUE(TempFiles().empty()) << delay_ms;
    EXPECT_LT(testing::Connect(socks).get(), 0) << "the core is gone after " << delay_ms;
  }
}

TEST_F(ProxySessionTest, TwoSessionsInARowWriteDifferentFilesAndEachStopDeletesItsOwn) {
  auto service = MakeService();
  std::vector<fs::path> seen;
  for (int round = 0; round < 2; ++round) {
    const std::uint16_t socks = testing::FreeLoopbackPort();
    ASSERT_TRUE(service->Start(Config(socks)));
    ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
    const std::vector<fs::path> files = TempFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), files[0]), seen.end());
    seen.push_back(files[0]);
    service->Stop();
    EXPECT_FALSE(fs::exists(files[0]));
  }
}

TEST_F(ProxySessionTest, TheVersionComesFromTheCore) {
  auto service = MakeService();
  const std::string number = service->GetCoreVersion();
  EXPECT_NE(number, "Unknown");
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  const std::uint16_t socks = testing::FreeLoopbackPort();
  ASSERT_TRUE(service->Start(Config(socks)));
  ASSERT_TRUE(WaitForLine("System proxy set to localhost:" + std::to_string(socks)));
  ASSERT_TRUE(Eventually([&] { return service->GetCoreVersion() != number; }));
  EXPECT_EQ(service->GetCoreVersion().rfind("Xray " + number, 0), 0u)
      << "a session answers the core's whole first line";
  service->Stop();

  platform::Platform& system = platform::DefaultPlatform();
  ProxyService nowhere(ProxyServiceDependencies{system.processes, system.sockets, system.files,
                                                system_proxy_, DelayNetwork{connector_, channels_},
                                                [this] {
                                                  return ProxySearchRoots{
                                                      tun::SearchRoots{temp_.Utf8(), std::nullopt},
                                                      std::nullopt, std::nullopt};
                                                },
                                                [this] { return temp_.Utf8(); }});
  EXPECT_EQ(nowhere.GetCoreVersion(), "Unknown");
}

}  // namespace
}  // namespace corvane::proxy
