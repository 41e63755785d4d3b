// The real core (the xray.exe front over v2ray.exe) started with restricted rights, as the
// service starts it: it reads a configuration only its account may open, reads the files next to
// it, listens on loopback and carries traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "account_only_folder.h"
#include "core_traffic.h"
#include "corvane/engine/xray_core.h"
#include "corvane/platform/platform.h"
#include "loopback_server.h"
#include "win32/process_launcher.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

TEST(Win32RestrictedCore, ReadsItsConfigurationListensOnLoopbackAndCarriesTraffic) {
  const testing::win32::AccountOnlyFolder folder("corvane-restricted-core");
  ASSERT_TRUE(folder.secured());
  const std::uint16_t socks = DefaultPlatform().sockets.FindFreeLoopbackPort();
  ASSERT_NE(socks, 0);
  ASSERT_TRUE(folder.Write("config.json", testing::SocksInboundConfig(socks)));
  const std::string stand_ins = DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins";

  LaunchRequest request(
      xray::SessionCommandLine(stand_ins + "\\xray.exe", folder.Utf8("config.json")),
      OutputCapture::kMerged);
  request.working_directory = stand_ins;
  request.ends_with_parent = true;
  request.restricted_rights = true;
  LaunchOutcome launched = Win32ProcessLauncher().Launch(request);
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  const testing::win32::ChildGuard guard(launched.process.get());
  std::unique_ptr<OutputPipe> output = launched.process->TakeStdout();
  ASSERT_NE(output, nullptr);

  const bool accepts = testing::EventuallyAccepts(socks);
  const testing::EchoServer echo;
  const std::string echoed =
      accepts ? testing::EchoThroughSocks(socks, echo.port(), "through the restricted core") : "";
  ASSERT_TRUE(launched.process->Terminate(1));
  const testing::win32::Drained said = testing::win32::Drain(*output);
  EXPECT_TRUE(accepts) << said.text;
  EXPECT_EQ(echoed, "through the restricted core") << said.text;
}

}  // namespace
}  // namespace corvane::platform::win32
