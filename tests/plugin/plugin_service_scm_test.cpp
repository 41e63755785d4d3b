// The plugin DLL in the host program under Wine with CorvaneTunnel.exe installed, stopped, as the
// service "CorvaneTunnel" of the test's Wine prefix: the plugin routes through it, starts it
// through the Service Control Manager, and its answers come from the service. Uses the product's
// service and pipe names, so it runs alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "host_run.h"
#include "json_values.h"
#include "scm_test_helpers.h"
#include "status_events.h"
#include "test_environment.h"
#include "win32/wide_text.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HostLine;
using testing::HostRun;
using testing::win32::TemporaryService;

TEST(PluginServiceScmTest, StartVlessStartsTheStoppedServiceAndTheServiceAnswers) {
  testing::TempDirectory directory("corvane-plugin-scm");
  const std::wstring program =
      L"\"" + platform::win32::Utf8ToWide(testing::FixtureProgram("CorvaneTunnel")).value() + L"\"";
  TemporaryService service(L"CorvaneTunnel", program);
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();
  SERVICE_STATUS_PROCESS before{};
  ASSERT_TRUE(service.Query(before));
  ASSERT_EQ(before.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  // An empty configuration: the service's engine refuses it, twice (the client retries once).
  const HostRun run = testing::RunHostScript(
      directory, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
      "SkifflinePluginRegisterWithRegistrar", "skiffline",
      "listen skiffline/status\n"
      "call requestPermission\n"
      "call startVless {\"remark\": \"r\", \"config\": \"\", \"proxy_only\": true}\n"
      "wait-event DISCONNECTED 5\n"
      "wait-event DISCONNECTED 60\n"
      "call getVpnTunnelState\n");
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;

  // The service is installed: permission needs no elevation.
  EXPECT_EQ(run.Where("reply", "requestPermission").at(0)["value"], flutter::EncodableValue(true));
  const HostLine start = run.Where("error", "startVless").at(0);
  EXPECT_EQ(start.Text("code"), "START_FAILED");
  EXPECT_FALSE(start.Text("message").empty());
  // Started through the manager, and left running for the next connection.
  const std::optional<SERVICE_STATUS_PROCESS> running = service.WaitForState(SERVICE_RUNNING, 0ms);
  EXPECT_TRUE(running.has_value());
  // The state comes from the service, which runs no session.
  EXPECT_EQ(run.Where("reply", "getVpnTunnelState").at(0)["value"],
            flutter_host::ParseJson(
                "{\"running\": false, \"tunnelReady\": false, \"adapterPresent\": false}"));
  EXPECT_NE(run.out.find("Xray failed to start: "), std::string::npos);
}

// A proxy-mode connection carried by the service on the real core, restarted once: the user's
// proxy setting (the plugin's own, read back through WinINet) points at the session while it
// runs and is direct again after the disconnect. Under Wine the service runs as the same account as
// the plugin, so its own setting and the user's are one; the Linux test with the recorded settings
// tells the two apart.
TEST(PluginServiceScmTest, AProxySessionInTheServicePointsTheUsersProxySettingAtIt) {
  namespace fs = std::filesystem;
  testing::TempDirectory directory("corvane-plugin-scm-proxy");
  // The service finds the core in the xray folder next to it, as the application ships it.
  const fs::path folder = directory.path() / "Corvane";
  fs::create_directories(folder / "xray");
  fs::copy_file(platform::win32::Utf8ToWide(testing::FixtureProgram("CorvaneTunnel")).value(),
                folder / "CorvaneTunnel.exe");
  const fs::path stand_ins =
      fs::path(platform::win32::Utf8ToWide(platform::DefaultPlatform().paths.ExecutableDirectory())
                   .value()) /
      "stand_ins";
  for (const auto& entry : fs::directory_iterator(stand_ins))
    fs::copy_file(entry.path(), folder / "xray" / entry.path().filename());
  TemporaryService service(L"CorvaneTunnel",
                           L"\"" + (folder / "CorvaneTunnel.exe").wstring() + L"\"");
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();

  const std::uint16_t socks = platform::DefaultPlatform().sockets.FindFreeLoopbackPort();
  std::ofstream(directory.path() / "config.json") << testing::ProxyModeConfiguration(socks);
  platform::SystemProxy& user_proxy = platform::DefaultPlatform().system_proxy;
  const auto points_at_session = [&] {
    const auto setting = user_proxy.Query();
    return setting && proxy::PointsAtSocksProxy(*setting, proxy::kLocalProxyHost, socks);
  };
  ASSERT_FALSE(points_at_session());

  testing::TempDirectory run_directory("corvane-plugin-scm-proxy-run");
  std::optional<bool> pointed_while_connected;
  std::thread watcher([&] {
    // Once the plugin shows the connection, the setting already points at it.
    if (testing::AwaitHostStatus(run_directory, "CONNECTED", std::chrono::seconds(120))) {
      pointed_while_connected = points_at_session();
    }
  });
  const HostRun run = testing::RunHostScript(
      run_directory, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
      "SkifflinePluginRegisterWithRegistrar", "skiffline",
      "listen skiffline/status\n"
      "wait-event DISCONNECTED 5\n"
      "call startVless {\"remark\": \"r\", \"config\": " +
          testing::JsonString("@" + directory.Utf8("config.json")) +
          ", \"proxy_only\": true}\n"
          "wait-event CONNECTED 90\n"
          "wait 3\n"
          "call restartVless {\"remark\": \"r\", \"config\": " +
          testing::JsonString("@" + directory.Utf8("config.json")) +
          ", \"proxy_only\": true}\n"
          // The periodic CONNECTED lists from before the restart must not satisfy the wait: the
          // restart's own CONNECTING comes first.
          "wait-event CONNECTING 30\n"
          "wait-event CONNECTED 90\n"
          "call stopVless\n"
          "wait-event DISCONNECTED 60\n");
  testing::ExpectEverySendOnThePlatformThread(run);
  watcher.join();
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;
  EXPECT_EQ(run.Where("reply", "startVless").at(0)["value"], flutter::EncodableValue(false));
  EXPECT_EQ(run.Where("reply", "restartVless").at(0)["value"], flutter::EncodableValue(false));
  EXPECT_EQ(run.Where("reply", "stopVless").at(0)["value"], flutter::EncodableValue(false));
  EXPECT_EQ(pointed_while_connected, std::optional<bool>(true));
  EXPECT_FALSE(points_at_session()) << "the disconnect took the setting back";
}

}  // namespace
}  // namespace corvane
