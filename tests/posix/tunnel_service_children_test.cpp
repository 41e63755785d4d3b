// CorvaneTunnel in console mode running a TUN session on the real core (the xray front, which
// becomes Debian's v2ray) and the stand-in tun2socks, as the plugin would drive it over the
// service's socket: the service's children die with it when it is killed from outside, and no
// configuration a client sends makes the core write a file it names.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "ipc_test_endpoint.h"
#include "loopback_traffic.h"
#include "other_process.h"
#include "pipe_text.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::QuoteWindowsArgument;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(60);
// How long the service's children may take to go once the service has been reaped.
constexpr milliseconds kChildrenGoneBound(1000);

// The live processes whose parent is `parent`, from /proc.
std::vector<std::uint32_t> ChildrenOf(std::uint32_t parent) {
  std::vector<std::uint32_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(text.substr(name_end + 1));
    char state = 0;
    std::uint32_t parent_id = 0;
    rest >> state >> parent_id;
    if (parent_id == parent && state != 'Z') children.push_back(std::stoul(name));
  }
  return children;
}

class TunnelServiceChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    StartService();
  }
  void TearDown() override {
    if (stdin_) stdin_->Write("\n");
    if (service_ && !service_->WaitForExit(kBound)) service_->Terminate(1);
  }

  // The service in console mode; it looks for the core and tun2socks in its working directory.
  void StartService() {
    platform::LaunchRequest request(
        QuoteWindowsArgument(testing::FixtureProgram("CorvaneTunnel")) + " --console",
        platform::OutputCapture::kNone, true);
    request.working_directory =
        platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
    request.environment = Environment();
    platform::LaunchOutcome launched = platform::DefaultPlatform().processes.Launch(request);
    ASSERT_NE(launched.process, nullptr);
    service_ = std::move(launched.process);
    stdin_ = service_->TakeStdin();
    ASSERT_TRUE(Eventually([&] { return Ctl("ipc ping") == "OK\n"; }));
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    // A data folder of its own: tests run side by side, and a service replays the journals it
    // finds there.
    return {{"CORVANE_IPC_ENDPOINT", endpoint_},
            {"CORVANE_RECORDED_COMMANDS", folder_.Utf8("recorded-commands.log")},
            {"CORVANE_DATA_HOME", folder_.Utf8("data")},
            {"CORVANE_ADAPTER_REGISTRY", folder_.Utf8("adapters")}};
  }

  std::string Ctl(const std::string& arguments) {
    platform::LaunchRequest request(QuoteWindowsArgument(testing::FixtureProgram("corvanectl")) +
                                    " " + arguments);
    request.environment = Environment();
    return testing::RunForOutput(std::move(request), kBound);
  }

  // A TUN-mode configuration with a SOCKS inbound of its own; `log` is the log object's text.
  std::string WriteConfig(const std::string& log) {
    const std::string path = folder_.Utf8("config.json");
    std::ofstream(path) << R"({
  "corvaneMeta": {"panelHost": "panel.invalid", "bypassSubnets": ["10.0.0.0/8"]},
  "log": )" << log << R"(,
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )"
                        << socks_ << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
    return path;
  }

  // Starts a TUN session and waits until the service reports the tunnel ready.
  void StartReadySession(const std::string& config_path) {
    ASSERT_EQ(Ctl("ipc start " + QuoteWindowsArgument(config_path)), "OK\n");
    ASSERT_TRUE(Eventually([&] {
      return Ctl("ipc status").rfind("OK running=1 tunnel=1", 0) == 0;
    })) << Ctl("ipc status");
  }

  template <typename Condition>
  static bool Eventually(Condition condition) {
    return testing::Eventually(condition, kBound, milliseconds(50));
  }

  std::string endpoint_ = testing::UniqueIpcEndpoint();
  testing::TempDirectory folder_{"corvane-service-children"};
  const std::uint16_t socks_ = testing::FreeLoopbackPort();
  std::unique_ptr<platform::Process> service_;
  std::unique_ptr<platform::InputPipe> stdin_;
};

TEST_F(TunnelServiceChildrenTest, TheCoreAndTun2SocksDieWithAServiceKilledFromOutside) {
  StartReadySession(WriteConfig(R"({"loglevel": "warning"})"));
  // The core and tun2socks, started from the session's thread (the one-shot commands come and
  // go, so only the two that stay are counted).
  std::vector<std::uint32_t> children;
  ASSERT_TRUE(Eventually([&] {
    children = ChildrenOf(service_->Id());
    return children.size() == 2;
  })) << children.size()
      << " children";
  ASSERT_TRUE(testing::EventuallyAccepts(socks_));
  // Inside the service the core runs restricted (it can gain no privileges, whatever it
  // executes); tun2socks, which creates the adapter, keeps the service's rights.
  for (const std::uint32_t child : children) {
    const std::string proc = "/proc/" + std::to_string(child);
    const bool core =
        testing::ReadWholeFile(proc + "/cmdline").find("-config") != std::string::npos;
    const std::string status = testing::ReadWholeFile(proc + "/status");
    EXPECT_NE(status.find(core ? "NoNewPrivs:\t1\n" : "NoNewPrivs:\t0\n"), std::string::npos)
        << (core ? "the core" : "tun2socks") << " (" << child << ")\n"
        << status;
  }

  ASSERT_TRUE(service_->Terminate(9));
  ASSERT_TRUE(service_->WaitForExit(kBound));
  stdin_.reset();
  for (const std::uint32_t child : children) {
    const bool gone = testing::WaitUntilProcessGone(child, kChildrenGoneBound);
    if (!gone) testing::EndProcessById(child);
    EXPECT_TRUE(gone) << "child " << child << " outlived the service";
  }
  // The front's own core is a grandchild, ended when the front is: its port closes once that
  // has happened too.
  EXPECT_TRUE(testing::Eventually([&] { return testing::Connect(socks_).get() < 0; },
                                  kChildrenGoneBound, milliseconds(20)))
      << "the core's port is still open";
  // The next start of the service undoes what the killed one left on the machine.
  const fs::path journal = folder_.path() / "data" / "service" / "tun-session.journal";
  ASSERT_TRUE(fs::exists(journal)) << "the killed session's changes are on record";
  StartService();
  EXPECT_FALSE(fs::exists(journal)) << "replayed before the service answered";
}

TEST_F(TunnelServiceChildrenTest, NoConfigurationMakesTheCoreWriteTheFilesItNames) {
  // Paths outside every folder the service uses, in a folder of their own.
  testing::TempDirectory elsewhere("corvane-not-expected");
  const std::string access = elsewhere.Utf8("access.log");
  const std::string error = elsewhere.Utf8("error.log");
  StartReadySession(WriteConfig(R"({"loglevel": "info", "access": ")" + access +
                                R"(", "error": ")" + error + R"("})"));
  ASSERT_TRUE(testing::EventuallyAccepts(socks_));
  testing::EchoServer echo;
  const std::string payload(20000, 'l');
  EXPECT_EQ(testing::EchoThroughSocks(socks_, echo.port(), payload), payload);
  // The core opened its logs when it started, long before the tunnel was ready, and has logged
  // the connection since.
  EXPECT_FALSE(fs::exists(access));
  EXPECT_FALSE(fs::exists(error));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(Ctl("ipc stop"), "OK\n");
}

}  // namespace
}  // namespace corvane
