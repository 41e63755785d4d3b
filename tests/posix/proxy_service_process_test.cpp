// A proxy-mode connection inside the tunnel service, as support would drive it: CorvaneTunnel in
// console mode with the real core (the xray shim over Debian's v2ray) next to it, started,
// queried and stopped with corvanectl over the service's socket. The system proxy option lists
// land in the journal of recorded commands.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "eventually.h"
#include "ipc_test_endpoint.h"
#include "loopback_traffic.h"
#include "pipe_text.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::QuoteWindowsArgument;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(30);

class ProxyServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    platform::LaunchRequest request(
        QuoteWindowsArgument(testing::FixtureProgram("CorvaneTunnel")) + " --console",
        platform::OutputCapture::kNone, true);
    // The service looks for the core in its working directory first.
    request.working_directory =
        platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
    request.environment = Environment();
    service_ = platform::DefaultPlatform().processes.Launch(request);
    ASSERT_NE(service_.process, nullptr);
    stdin_ = service_.process->TakeStdin();
    ASSERT_TRUE(Eventually([&] { return Ctl("ipc ping") == "OK\n"; }));
  }
  void TearDown() override {
    if (stdin_) stdin_->Write("\n");
    if (service_.process && !service_.process->WaitForExit(kBound)) {
      service_.process->Terminate(1);
    }
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    // Journals of its own: tests run side by side, and a journal found is replayed.
    return {{"CORVANE_IPC_ENDPOINT", endpoint_},
            {"CORVANE_RECORDED_COMMANDS", Journal()},
            {"CORVANE_DATA_HOME", folder_.Utf8("data")}};
  }
  std::string Journal() const { return folder_.Utf8("recorded-commands.log"); }

  // corvanectl's output for one exchange with the service.
  std::string Ctl(const std::string& arguments) {
    platform::LaunchRequest request(QuoteWindowsArgument(testing::FixtureProgram("corvanectl")) +
                                    " " + arguments);
    request.environment = Environment();
    return testing::RunForOutput(std::move(request), kBound);
  }

  template <typename Condition>
  static bool Eventually(Condition condition) {
    return testing::Eventually(condition, kBound, milliseconds(50));
  }

  std::string endpoint_ = testing::UniqueIpcEndpoint();
  testing::TempDirectory folder_{"corvane-proxy-service"};
  platform::LaunchOutcome service_;
  std::unique_ptr<platform::InputPipe> stdin_;
};

TEST_F(ProxyServiceProcessTest, AProxyModeConnectionRunsInsideTheService) {
  const std::uint16_t socks = testing::FreeLoopbackPort();
  const std::string config_path = folder_.Utf8("config.json");
  std::ofstream(config_path) << R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )"
                             << socks << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
  EXPECT_EQ(Ctl("ipc start --proxy-only " + QuoteWindowsArgument(config_path)), "OK\n");
  EXPECT_EQ(Ctl("ipc status").substr(0, 23), "OK running=1 tunnel=1 u");

  const std::string set_line =
      "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(socks) + "\" bypass=\"" +
      std::string(proxy::kProxyBypassList) + "\"";
  ASSERT_TRUE(Eventually([&] {
    return testing::ReadWholeFile(Journal()).find(set_line) != std::string::npos;
  })) << testing::ReadWholeFile(Journal());
  // The port is known before the setting is made, so the status names it from now on.
  const std::string status_output = Ctl("ipc status");
  const std::string reply = status_output.substr(0, status_output.find('\n'));
  EXPECT_EQ(reply.substr(reply.rfind(' ')), " socks=" + std::to_string(socks)) << reply;
  ipc::StatusPayload status;
  std::string error;
  ASSERT_TRUE(ipc::ParseStatusResponse(reply, status, error)) << error;
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.socks_port, socks);
  ASSERT_TRUE(testing::EventuallyAccepts(socks));
  testing::EchoServer echo;
  const std::string payload(50000, 's');
  EXPECT_EQ(testing::EchoThroughSocks(socks, echo.port(), payload), payload);

  EXPECT_EQ(Ctl("ipc stop"), "OK\n");
  EXPECT_EQ(Ctl("ipc status").substr(0, 34), "OK running=0 tunnel=0 up=0 down=0\n");
  // The stop command then also undoes whatever a TUN session may have left (recorded after).
  const std::string journal = testing::ReadWholeFile(Journal());
  EXPECT_EQ(journal.rfind(set_line + "\nsystem proxy: flags=1\n", 0), 0u) << journal;
  EXPECT_LT(testing::Connect(socks).get(), 0) << "the core is gone";
}

}  // namespace
}  // namespace corvane
