// The plugin in the host program with the tunnel service "installed" through the development
// service manager: the console service runs as the host's child, on the real core (the xray
// front over Debian's v2ray), and every connection goes through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "corvane/platform/platform.h"
#include "eventually.h"
#include "host_run.h"
#include "ipc_test_endpoint.h"
#include "json_values.h"
#include "loopback_traffic.h"
#include "scripted_service_manager.h"
#include "status_events.h"
#include "test_environment.h"
#include "vpn_ipc_client.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::HostRun;

class PluginServiceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    }
    std::ofstream(directory_.path() / "config.json") << testing::ProxyModeConfiguration(socks_);
    // The service (the host's child) inherits all of it: the endpoint, the working directory
    // where the core is found, the recorded system proxy.
    process_.working_directory =
        platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
    process_.environment = {
        {"CORVANE_DEV_TUNNEL_SERVICE", testing::FixtureProgram("CorvaneTunnel")},
        {"CORVANE_IPC_ENDPOINT", endpoint_},
        {"CORVANE_RECORDED_COMMANDS", directory_.Utf8("recorded-commands.log")},
        // Journals of its own: tests run side by side, and a journal found is replayed.
        {"CORVANE_DATA_HOME", directory_.Utf8("data")}};
  }

  std::string StartCall() {
    return "call startVless {\"remark\": \"r\", \"config\": " +
           testing::JsonString("@" + directory_.Utf8("config.json")) + ", \"proxy_only\": true}\n";
  }

  std::future<HostRun> RunHost(const std::string& script) {
    return std::async(std::launch::async, [this, script] {
      return testing::RunHostScript(
          run_directory_, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
          "SkifflinePluginRegisterWithRegistrar", "skiffline", script, process_);
    });
  }

  // This test's own client of the same service (on POSIX the peer check needs no service
  // manager's process id).
  ipc::TunnelServiceClient Client() {
    return ipc::TunnelServiceClient({platform::DefaultPlatform().ipc, endpoint_, services_,
                                     [](std::string_view) {}, [](std::chrono::milliseconds) {}});
  }

  // How often the recorded system proxy was pointed at the session and back to direct. The service
  // and the plugin record into the same journal here: the service for its own account, the
  // plugin for the user's.
  std::pair<int, int> ProxySetsAndClears() const {
    const std::string journal = testing::ReadWholeFile(directory_.path() / "recorded-commands.log");
    const std::string set =
        "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(socks_) + "\"";
    const auto count = [&](const std::string& line) {
      int found = 0;
      for (std::size_t at = journal.find(line); at != std::string::npos;
           at = journal.find(line, at + 1)) {
        ++found;
      }
      return found;
    };
    return {count(set), count("system proxy: flags=1\n")};
  }

  testing::TempDirectory directory_{"corvane-plugin-service"};
  testing::TempDirectory run_directory_{"corvane-plugin-service-run"};
  const std::uint16_t socks_ = testing::FreeLoopbackPort();
  const std::string endpoint_ = testing::UniqueIpcEndpoint();
  testing::HostProcess process_;
  testing::ScriptedServiceManager services_{testing::ScriptedServiceManager::Script{}};
};

TEST_F(PluginServiceRouteTest, ConnectsReportsAndDisconnectsThroughTheService) {
  // The first wait takes the listener's initial list, so the second one waits for the stop's.
  auto host = RunHost("listen skiffline/status\nwait-event DISCONNECTED 10\n" + StartCall() +
                      "wait-event CONNECTED 30\n"
                      "wait 4\n"
                      "call getVpnTunnelState\n"
                      "call stopVless\n"
                      "wait-event DISCONNECTED 30\n"
                      "call getVpnTunnelState\n");
  ASSERT_TRUE(testing::EventuallyAccepts(socks_));
  testing::EchoServer echo;
  const std::string payload(200000, 'p');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::EchoThroughSocks(socks_, echo.port(), payload), payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  const HostRun run = host.get();
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;

  EXPECT_EQ(run.Where("reply", "startVless").at(0)["value"], EncodableValue(false));
  EXPECT_EQ(run.Where("reply", "stopVless").at(0)["value"], EncodableValue(false));
  // The session ran in the service: the plugin saw it running there, and gone after the stop.
  const auto states = run.Where("reply", "getVpnTunnelState");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["value"],
            flutter_host::ParseJson(
                "{\"running\": true, \"tunnelReady\": true, \"adapterPresent\": true}"));
  EXPECT_EQ(states[1]["value"],
            flutter_host::ParseJson(
                "{\"running\": false, \"tunnelReady\": false, \"adapterPresent\": false}"));
  // The status events come from the service's counters: they grow with the traffic.
  const std::int64_t most = testing::ExpectConnectionWithGrowingTotals(testing::StatusEvents(run));
  EXPECT_GE(most, 3 * static_cast<std::int64_t>(payload.size()));
  // The user's setting was pointed at the session beside the service's own, and both went back.
  EXPECT_EQ(ProxySetsAndClears(), std::make_pair(2, 2));
}

// The session ends inside the service without the plugin asking: the next status tick finds it
// gone and reports the disconnect.
TEST_F(PluginServiceRouteTest, TheStatusPollFindsTheSessionGone) {
  auto host = RunHost("listen skiffline/status\nwait-event DISCONNECTED 10\n" + StartCall() +
                      "wait-event CONNECTED 60\nwait-event DISCONNECTED 60\n");
  // Ended from outside once the plugin shows the connection.
  ASSERT_TRUE(testing::AwaitHostStatus(run_directory_, "CONNECTED", std::chrono::seconds(60)));
  ipc::TunnelServiceClient client = Client();
  std::string error;
  ASSERT_TRUE(client.Stop(&error)) << error;
  const HostRun run = host.get();
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;

  EXPECT_EQ(run.Where("reply", "startVless").at(0)["value"], EncodableValue(false));
  const std::vector<EncodableList> events = testing::StatusEvents(run);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(testing::StatusState(events[0]), "DISCONNECTED");
  EXPECT_EQ(testing::StatusState(events[1]), "CONNECTING");
  EXPECT_EQ(testing::StatusState(events.back()), "DISCONNECTED");
  // Nobody called stopVless: only the status poll can have sent that last list.
  EXPECT_TRUE(run.Where("reply", "stopVless").empty());
  // The poll that found the session gone took the user's setting back too.
  EXPECT_EQ(ProxySetsAndClears(), std::make_pair(2, 2));
}

}  // namespace
}  // namespace corvane
