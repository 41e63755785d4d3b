// The whole road of an unclean exit: CorvaneTunnel in console mode runs a session on the real
// core (the xray front over Debian's v2ray, the stand-in tun2socks), is killed with SIGKILL while
// the session is up, and is started again. The restarted service undoes what the killed one had
// changed, each undo once and logged, and its journal is gone. Network commands and the system
// proxy are recorded, never applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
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

constexpr auto kBound = std::chrono::seconds(40);

std::string ReadToEnd(platform::OutputPipe& pipe) { return testing::ReadPipeToEnd(pipe, kBound); }

// Lines of `text` from line `from` on.
std::vector<std::string> LinesFrom(const std::string& text, std::size_t from) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::size_t index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    if (index >= from) lines.push_back(line);
  }
  return lines;
}

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class UncleanExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
  }
  void TearDown() override {
    if (stdin_) stdin_->Write("\n");
    if (service_.process && !service_.process->WaitForExit(kBound)) service_.process->Terminate(1);
    EndOrphans();
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    return {{"CORVANE_IPC_ENDPOINT", endpoint_},
            {"CORVANE_RECORDED_COMMANDS", Recorded()},
            {"CORVANE_DATA_HOME", folder_.Utf8("data")},
            {"CORVANE_ADAPTER_REGISTRY", folder_.Utf8("adapters")}};
  }
  std::string Recorded() const { return folder_.Utf8("recorded-commands.log"); }
  std::string RecordedText() const { return testing::ReadWholeFile(Recorded()); }
  fs::path ServiceJournal(const std::string& name) const {
    return folder_.path() / "data" / "service" / name;
  }

  void StartService() {
    platform::LaunchRequest request(
        QuoteWindowsArgument(testing::FixtureProgram("CorvaneTunnel")) + " --console",
        platform::OutputCapture::kMerged, true);
    // The service finds the core and tun2socks in its working directory.
    request.working_directory =
        platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
    request.environment = Environment();
    service_ = platform::DefaultPlatform().processes.Launch(request);
    ASSERT_NE(service_.process, nullptr);
    stdin_ = service_.process->TakeStdin();
    output_ = service_.process->TakeStdout();
    ASSERT_TRUE(Eventually([&] { return Ctl("ipc ping") == "OK\n"; }));
  }

  // Everything the service wrote, once it has ended.
  std::string StopService() {
    stdin_->Write("\n");
    stdin_.reset();
    std::string text = ReadToEnd(*output_);
    EXPECT_TRUE(service_.process->WaitForExit(kBound));
    return text;
  }

  void KillService() {
    ASSERT_TRUE(service_.process->Terminate(9));
    ASSERT_TRUE(service_.process->WaitForExit(kBound));
    stdin_.reset();
    output_.reset();
    // The killed service's children (core, tun2socks) outlive it; they are this test's too.
    EndOrphans();
  }

  // Ends the processes that carry this test's own endpoint in their environment.
  void EndOrphans() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environment = testing::ReadWholeFile(entry.path() / "environ");
      if (environment.find("CORVANE_IPC_ENDPOINT=" + endpoint_ + '\0') == std::string::npos)
        continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (service_.process && pid == static_cast<pid_t>(service_.process->Id())) continue;
      ::kill(pid, SIGKILL);
    }
  }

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
  testing::TempDirectory folder_{"corvane-unclean-exit"};
  platform::LaunchOutcome service_;
  std::unique_ptr<platform::InputPipe> stdin_;
  std::unique_ptr<platform::OutputPipe> output_;
};

TEST_F(UncleanExitTest, ATunSessionKilledWhileReadyIsUndoneByTheNextStart) {
  StartService();
  const std::uint16_t socks = testing::FreeLoopbackPort();
  const std::string config_path = folder_.Utf8("config.json");
  std::ofstream(config_path) << R"({
  "corvaneMeta": {"panelHost": "127.0.0.1", "bypassSubnets": ["10.0.0.0/8"]},
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )"
                             << socks << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
  ASSERT_EQ(Ctl("ipc start " + QuoteWindowsArgument(config_path)), "OK\n");
  const fs::path journal = ServiceJournal("tun-session.journal");
  // The DNS servers are the session's last change.
  ASSERT_TRUE(Eventually([&] {
    return testing::ReadWholeFile(journal).find("dns-servers-delete\n") != std::string::npos;
  })) << testing::ReadWholeFile(journal);
  EXPECT_EQ(Ctl("ipc status").substr(0, 23), "OK running=1 tunnel=1 u");
  const std::string recorded = RecordedText();
  EXPECT_NE(
      recorded.find("netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active\n"),
      std::string::npos)
      << recorded;
  const std::string entries = testing::ReadWholeFile(journal);

  // The journal says which commands a service running as root will run after a crash: its
  // folder is root's alone, and the program's folder above it only listed by others.
  if (::geteuid() == 0) {
    EXPECT_EQ(fs::status(journal.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(journal.parent_path().parent_path()).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
  KillService();
  ASSERT_TRUE(fs::exists(journal)) << "nothing undid the session";
  const std::size_t before_restart = LineCount(RecordedText());

  StartService();
  const std::vector<std::string> replayed = LinesFrom(RecordedText(), before_restart);
  const std::string output = StopService();
  // Undone latest first, each once, in the orderly clean-up's own words. Routes to the physical
  // gateway depend on this machine's routing table: when it has a gateway they are there too.
  std::vector<std::string> expected = {
      "netsh interface ipv4 delete dns name=\"Corvane\" all",
      "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active",
      "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"",
  };
  for (const char* route : {"10.0.0.0", "127.0.0.1"}) {
    if (entries.find(std::string("route-delete ") + route + "\n") != std::string::npos)
      expected.push_back(std::string("route DELETE ") + route);
  }
  ASSERT_GE(replayed.size(), expected.size()) << RecordedText();
  EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.begin() + 3),
            std::vector<std::string>(expected.begin(), expected.begin() + 3));
  for (const std::string& command : expected) {
    EXPECT_EQ(std::count(replayed.begin(), replayed.end(), command), 1) << command;
    EXPECT_NE(output.find("Restored after an unclean exit: " + command + "\n"), std::string::npos)
        << command << "\n"
        << output;
  }
  for (const std::string& line : replayed) {
    EXPECT_EQ(line.find(" ADD "), std::string::npos) << "a replay only undoes: " << line;
    EXPECT_EQ(line.find(" add "), std::string::npos) << "a replay only undoes: " << line;
  }
  EXPECT_FALSE(fs::exists(journal));
  // The service's data folder also holds its sessions' configuration folder, which the replay
  // emptied: the killed session's configuration (the user's credentials) is gone at once.
  for (const auto& entry : fs::directory_iterator(journal.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos)
        << "nothing set aside: " << entry.path();
  }
  ASSERT_TRUE(fs::is_directory(journal.parent_path() / "skiffline_vpn"));
  EXPECT_TRUE(fs::is_empty(journal.parent_path() / "skiffline_vpn"));
  EXPECT_NE(output.find("Restored after an unclean exit: temporary configuration deleted: "),
            std::string::npos)
      << output;
}

class UncleanProxyExitTest : public UncleanExitTest {
 protected:
  // A proxy-mode session in the service, killed once its setting is made. Returns the line the
  // setting was recorded with. `kept` is the user's setting from before, as the journal spells
  // it after the port ("" for a plain direct connection).
  std::string KillAProxySession(const std::string& kept = "") {
    StartService();
    const std::string config_path = folder_.Utf8("config.json");
    std::ofstream(config_path) << R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )"
                               << socks_
                               << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}]
})";
    EXPECT_EQ(Ctl("ipc start --proxy-only " + QuoteWindowsArgument(config_path)), "OK\n");
    const std::string set_line =
        "system proxy: flags=3 server=\"socks=localhost:" + std::to_string(socks_) +
        "\" bypass=\"" + std::string(proxy::kProxyBypassList) + "\"";
    EXPECT_TRUE(Eventually([&] { return RecordedText().find(set_line) != std::string::npos; }))
        << RecordedText();
    // The undo was on the disk before the setting was made, with the configuration the core
    // runs on (the staging file it was written through was withdrawn).
    const std::vector<std::string> lines =
        LinesFrom(testing::ReadWholeFile(ServiceJournal("proxy-session.journal")), 1);
    std::vector<std::string> settings;
    for (const std::string& line : lines) {
      if (line.rfind("temp-config-delete ", 0) == 0 || line.rfind("withdrawn ", 0) == 0) continue;
      settings.push_back(line);
    }
    EXPECT_EQ(settings,
              std::vector<std::string>{"system-proxy-clear " + std::to_string(socks_) + kept});
    for (const std::string& line : lines) {
      const std::string path = line.substr(std::string("temp-config-delete ").size());
      if (line.rfind("temp-config-delete ", 0) != 0 ||
          std::find(lines.begin(), lines.end(), "withdrawn " + line) != lines.end())
        continue;
      config_ = path;
    }
    EXPECT_TRUE(fs::exists(config_)) << "the core's configuration is named: " << config_;
    KillService();
    return set_line;
  }

  // The configuration the killed session's core ran on.
  std::string config_;

  const std::uint16_t socks_ = testing::FreeLoopbackPort();
};

TEST_F(UncleanProxyExitTest, TheSettingStillOursIsClearedOnce) {
  KillAProxySession();
  ASSERT_TRUE(fs::exists(ServiceJournal("proxy-session.journal")));
  const std::size_t before_restart = LineCount(RecordedText());
  StartService();
  EXPECT_EQ(LinesFrom(RecordedText(), before_restart),
            std::vector<std::string>{"system proxy: flags=1"});
  const std::string output = StopService();
  EXPECT_NE(output.find("Restored after an unclean exit: system proxy set back to a direct "
                        "connection (it pointed at localhost:" +
                        std::to_string(socks_) + ")\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(ServiceJournal("proxy-session.journal")));
  // The killed session's configuration holds the user's credentials: gone with the replay.
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_NE(
      output.find("Restored after an unclean exit: temporary configuration deleted: " + config_),
      std::string::npos)
      << output;
}

// On a WPAD or PAC network: the killed session's replay gives the user automatic detection and
// the configuration script back, not a direct connection.
TEST_F(UncleanProxyExitTest, TheReplayPutsBackTheUsersAutomaticDetectionAndScript) {
  const platform::ProxySetting users{13, "", "", "http://wpad.corp.example/proxy.pac"};
  std::ofstream(Recorded()) << "system proxy: flags=13 script=\"" << users.script << "\"\n";
  KillAProxySession(" 13 - - http://wpad.corp.example/proxy.pac");
  StartService();
  const std::string output = StopService();
  platform::RecordingSystemProxy setting(platform::DefaultPlatform().files, Recorded());
  EXPECT_EQ(proxy::SettingFromOptions(setting.Query().value()), users) << RecordedText();
  EXPECT_NE(output.find("Restored after an unclean exit: system proxy set back to the setting "
                        "from before: direct, a configuration script, automatic detection (flags "
                        "13) (it pointed at localhost:" +
                        std::to_string(socks_) + ")\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(ServiceJournal("proxy-session.journal")));
}

TEST_F(UncleanProxyExitTest, ASettingTheUserChangedSinceIsLeftAlone) {
  KillAProxySession();
  // The user points the setting at a proxy of their own before the service comes back.
  const std::string users = "system proxy: flags=3 server=\"proxy.example.org:3128\" bypass=\"\"";
  std::ofstream(Recorded(), std::ios::app) << users << "\n";
  const std::size_t before_restart = LineCount(RecordedText());
  StartService();
  const std::vector<std::string> after = LinesFrom(RecordedText(), before_restart);
  const std::string output = StopService();
  EXPECT_TRUE(after.empty()) << after.front();
  EXPECT_NE(output.find("Left as it is after an unclean exit: the system proxy no longer points "
                        "at localhost:" +
                        std::to_string(socks_) + "\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(ServiceJournal("proxy-session.journal")));
}

}  // namespace
}  // namespace corvane
