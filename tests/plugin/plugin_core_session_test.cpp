// The plugin in the host program with the real core (the xray front over Debian's v2ray) in its
// own process: its version, a proxy-mode connection whose status events count the traffic sent
// through it, and a disconnect; and a flood of starts and stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "corvane/platform/platform.h"
#include "eventually.h"
#include "host_run.h"
#include "json_values.h"
#include "loopback_server.h"
#include "loopback_traffic.h"
#include "status_events.h"
#include "test_environment.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::HostLine;
using testing::HostRun;

TEST(PluginCoreSessionTest, ProxyModeCountsTheTrafficThroughTheCoreAndDisconnects) {
  if (!std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempDirectory directory("corvane-plugin-core");
  const std::uint16_t socks = testing::FreeLoopbackPort();
  std::ofstream(directory.path() / "config.json") << testing::ProxyModeConfiguration(socks);
  const std::string config = testing::JsonString("@" + directory.Utf8("config.json"));
  // A server 40 ms away, measured through a core of the plugin's own.
  testing::LoopbackServer web(testing::HttpResponder(std::chrono::milliseconds(40)));
  const std::string url =
      testing::JsonString("http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
  // Traffic flows while the script waits; the status timer's events must show it.
  const std::string script =
      "listen skiffline/status\n"
      "call getCoreVersion\n"
      "call startVless {\"remark\": \"r\", \"config\": " +
      config +
      ", \"proxy_only\": true}\n"
      "wait-event CONNECTED 20\n"
      "wait 4\n"
      "call stopVless\n"
      "wait-event DISCONNECTED 20\n"
      // After the session: the check runs a core of its own on the configuration's ports.
      "call getServerDelay {\"config\": " +
      config + ", \"url\": " + url + "}\n";
  testing::HostProcess process;
  // The engine finds the core in its working directory first; the system proxy setting is
  // recorded, not applied.
  process.working_directory =
      platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
  process.environment = {{"CORVANE_RECORDED_COMMANDS", directory.Utf8("recorded-commands.log")}};
  testing::TempDirectory run_directory("corvane-plugin-core-run");
  auto host = std::async(std::launch::async, [&] {
    return testing::RunHostScript(
        run_directory, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
        "SkifflinePluginRegisterWithRegistrar", "skiffline", script, process);
  });
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  testing::EchoServer echo;
  const std::string payload(200000, 'p');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  const HostRun run = host.get();
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;

  // The core's own version, not the word for none.
  const std::string version = run.Where("reply", "getCoreVersion").at(0).Text("value");
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version, "Unknown");
  EXPECT_EQ(run.Where("reply", "startVless").at(0)["value"], EncodableValue(false));
  EXPECT_EQ(run.Where("reply", "stopVless").at(0)["value"], EncodableValue(false));
  // The delay went through a core to the server and includes its latency.
  const std::vector<HostLine> delay = run.Where("reply", "getServerDelay");
  ASSERT_EQ(delay.size(), 1u);
  EXPECT_GE(std::get<int>(delay[0]["value"]), 40);
  EXPECT_GE(web.accepted(), 1);
  // The periodic events between: their totals grow with the traffic, and never shrink.
  const std::int64_t most = testing::ExpectConnectionWithGrowingTotals(testing::StatusEvents(run));
  EXPECT_GE(most, 2 * 3 * static_cast<std::int64_t>(payload.size()) / 2);
}

TEST(PluginFloodTest, HundredStartsAndStopsInterleavedEndInOneDisconnectedState) {
  testing::TempDirectory directory("corvane-plugin-flood");
  // The baseline is taken once the plugin is up and one worker has come and gone (a delay for a
  // URL that needs no core): the runtime's own threads, such as a sanitizer's, start with the
  // first thread and stay.
  std::string script =
      "listen skiffline/status\ncall getVpnTunnelState\n"
      "call getServerDelay {\"config\": \"{}\", \"url\": \"not a url\"}\n"
      "wait 1\nresources\n";
  for (int i = 0; i < 100; ++i) {
    script += "call startVless {\"remark\": \"r\", \"config\": \"{}\"}\ncall stopVless\n";
  }
  script += "wait 2\ncall stopVless\nwait 1\ncall getVpnTunnelState\nresources 30\n";
  const HostRun run =
      testing::RunHostScript(directory, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
                             "SkifflinePluginRegisterWithRegistrar", "skiffline", script);
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // Every call answered once: the starts fail (no core here) or are undone, the stops say false.
  EXPECT_EQ(run.Where("error", "startVless").size() + run.Where("reply", "startVless").size(),
            100u);
  EXPECT_EQ(run.Where("reply", "stopVless").size(), 101u);
  const std::vector<HostLine> events = run.Where("event");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<std::string>(std::get<EncodableList>(events.back()["value"]).back()),
            "DISCONNECTED");
  // Every worker ended and left no thread or handle behind.
  const std::vector<HostLine> resources = run.Where("resources");
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[1]["settled"], EncodableValue(true))
      << "before: " << std::get<int>(resources[0]["threads"])
      << " threads, after: " << std::get<int>(resources[1]["threads"]) << " threads, "
      << std::get<int>(resources[1]["handles"]) << " handles (before "
      << std::get<int>(resources[0]["handles"]) << ")";
  EXPECT_EQ(run.Where("reply", "getVpnTunnelState").back()["value"],
            flutter_host::ParseJson(
                "{\"running\": false, \"tunnelReady\": false, \"adapterPresent\": false}"));
}

}  // namespace
}  // namespace corvane
