// The plugin DLL in the host program under Wine with CorvaneTunnel.exe installed, stopped, as the
// service "CorvaneTunnel" of the test's Wine prefix: the plugin routes through it, starts it
// through the Service Control Manager, and its answers come from the service. Uses the product's
// service and pipe names, so it runs alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "host_run.h"
#include "json_values.h"
#include "scm_test_helpers.h"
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

}  // namespace
}  // namespace corvane
