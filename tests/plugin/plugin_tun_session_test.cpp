// The plugin in the host program with a TUN-mode connection in its own process, on the real core
// (the xray front over Debian's v2ray) and the stand-in tun2socks: status events whose totals grow
// with the traffic through the core, a disconnect, and the core killed from outside. The Windows
// network commands are recorded, never run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "corvane/platform/platform.h"
#include "eventually.h"
#include "host_run.h"
#include "loopback_traffic.h"
#include "status_events.h"
#include "test_environment.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::HostRun;
namespace fs = std::filesystem;

using testing::StatusEvents;
using testing::StatusState;

// The parent of a process, from /proc; nullopt once it is gone.
std::optional<pid_t> ParentOf(pid_t pid) {
  // Returns nullopt when the stat file cannot be read, which is what happens once the process has
  // exited and its /proc entry is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // Parsing resumes after the last ')', so a name such as "a) b" cannot shift the fields: "123 (a)
  // b) S 45 ..." leaves " S 45 ...", giving state 'S' and parent 45.
  std::istringstream rest(text.substr(name_end + 1));
  char state = 0;
  pid_t parent = 0;
  // If the parent field fails to parse, 0 is returned, and the ancestry walk in CoreBelowHost
  // stops at it.
  rest >> state >> parent;
  return parent;
}

// The running core (v2ray, which the xray front becomes) started below the host process whose
// command line names `marker`.
std::optional<pid_t> CoreBelowHost(const std::string& marker) {
  // Makes one pass over /proc to collect the matching host and every v2ray process, then climbs
  // each core's parents until it reaches the host. If several hosts match, the last one scanned
  // wins.
  std::optional<pid_t> host;
  std::vector<pid_t> cores;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes; others such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The cmdline file holds NUL-separated arguments, so it is read whole in binary mode and
    // searched as one string.
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(cmdline)),
                              std::istreambuf_iterator<char>());
    if (command.find("corvane-flutter-host") != std::string::npos &&
        command.find(marker) != std::string::npos) {
      host = pid;
    }
    // The error_code overload returns an empty path for a process that exited or whose exe link
    // cannot be read, instead of throwing.
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == "/usr/bin/v2ray") cores.push_back(pid);
  }
  if (!host) return std::nullopt;
  for (const pid_t core : cores) {
    // The climb stops at pid 1 or 0, or when an ancestor has already exited. Example: core 900
    // with parent 850, whose parent is host 800, returns 900.
    for (std::optional<pid_t> up = ParentOf(core); up && *up > 1; up = ParentOf(*up)) {
      if (*up == *host) return core;
    }
  }
  return std::nullopt;
}

class PluginTunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    // Checked after v2ray, so a machine without the core skips for that reason first.
    if (::geteuid() != 0) GTEST_SKIP() << "TUN mode in process needs an administrator (root)";
    // The port is fixed here and written into the configuration, so the core's SOCKS inbound
    // listens exactly where the tests send their echo traffic.
    socks_ = testing::FreeLoopbackPort();
    std::ofstream(directory_.path() / "config.json") << R"({
  "corvaneMeta": {"panelHost": "panel.invalid", "bypassSubnets": ["10.0.0.0/8"]},
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )"
                                                     << socks_ << R"(, "protocol": "socks",
                "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
    // The engine finds the core and tun2socks in its working directory first.
    process_.working_directory =
        platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
    // Recorded commands, the adapter registry and the data home all sit in this test's own
    // directory, so tests running side by side never share them.
    process_.environment = {
        {"CORVANE_RECORDED_COMMANDS", directory_.Utf8("recorded-commands.log")},
        {"CORVANE_ADAPTER_REGISTRY", directory_.Utf8("adapters")},
        // Journals of its own: tests run side by side, and a journal found is replayed.
        {"CORVANE_DATA_HOME", directory_.Utf8("data")},
    };
  }

  // Every script starts a TUN-mode session (proxy_only false) after the listener, and the host
  // runs asynchronously so the test can act on it meanwhile.
  std::future<HostRun> RunHost(const std::string& script_after_start) {
    const std::string config = testing::JsonString("@" + directory_.Utf8("config.json"));
    const std::string script =
        "listen skiffline/status\n"
        "call startVless {\"remark\": \"r\", \"config\": " +
        config + ", \"proxy_only\": false}\n" + script_after_start;
    // The future from std::async blocks in its destructor, so an early ASSERT still waits for the
    // host before the fixture goes.
    return std::async(std::launch::async, [this, script] {
      return testing::RunHostScript(
          run_directory_, testing::PluginLibraryPath("corvane_vless_windows_plugin"),
          "SkifflinePluginRegisterWithRegistrar", "skiffline", script, process_);
    });
  }

  testing::TempDirectory directory_{"corvane-plugin-tun"};
  testing::TempDirectory run_directory_{"corvane-plugin-tun-run"};
  testing::HostProcess process_;
  std::uint16_t socks_ = 0;
};

TEST_F(PluginTunSessionTest, StatusEventsCountTheTrafficThroughTheTunnelAndADisconnectEndsIt) {
  auto host = RunHost(
      "wait-event CONNECTED 60\n"
      "wait 4\n"
      "call stopVless\n"
      "wait-event DISCONNECTED 60\n");
  // Polls the host's lines file, because the future only resolves after the whole script has
  // finished.
  ASSERT_TRUE(testing::AwaitHostStatus(run_directory_, "CONNECTED", std::chrono::seconds(60)));
  testing::EchoServer echo;
  const std::string payload(200000, 't');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::EchoThroughSocks(socks_, echo.port(), payload), payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  const HostRun run = host.get();
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;
  EXPECT_EQ(run.Where("reply", "startVless").at(0)["value"], EncodableValue(false));
  EXPECT_EQ(run.Where("reply", "stopVless").at(0)["value"], EncodableValue(false));

  const std::int64_t most = testing::ExpectConnectionWithGrowingTotals(StatusEvents(run));
  // The expected sum is 1,200,000: each of the three 200000-byte echoes crosses the core both
  // ways, and the totals add fields 3 and 4.
  EXPECT_GE(most, 2 * 3 * static_cast<std::int64_t>(payload.size()));
  // The session's network changes were made and undone.
  const std::string journal = testing::ReadWholeFile(directory_.path() / "recorded-commands.log");
  // This removal is recorded only when the session's network changes are undone.
  EXPECT_NE(journal.find("netsh interface ipv4 delete dns name=\"Corvane\" all"), std::string::npos)
      << journal;
}

TEST_F(PluginTunSessionTest, TheCoreKilledFromOutsideEndsTheConnectionOnce) {
  auto host = RunHost(
      "wait-event CONNECTED 60\n"
      "wait-event DISCONNECTED 60\n"
      "wait 2\n");
  // The run directory's path serves as the marker for finding this test's host among all
  // processes.
  ASSERT_TRUE(testing::AwaitHostStatus(run_directory_, "CONNECTED", std::chrono::seconds(60)));
  std::optional<pid_t> core;
  ASSERT_TRUE(testing::Eventually([&] { return (core = CoreBelowHost(run_directory_.Utf8())); }))
      << "no core below the host";
  // SIGKILL gives the core no chance to exit cleanly, so the plugin has to notice the end itself.
  ASSERT_EQ(::kill(*core, SIGKILL), 0);
  const HostRun run = host.get();
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;

  const std::vector<EncodableList> events = StatusEvents(run);
  // events.size() stands for "no CONNECTED seen", which the ASSERT below rejects.
  std::size_t first_connected = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (StatusState(events[i]) == "CONNECTED") {
      first_connected = i;
      break;
    }
  }
  ASSERT_LT(first_connected, events.size());
  int disconnected = 0;
  // Counting starts at the first CONNECTED, so DISCONNECTED lists sent before the session came up
  // are not counted.
  for (std::size_t i = first_connected; i < events.size(); ++i) {
    if (StatusState(events[i]) == "DISCONNECTED") {
      ++disconnected;
      // The list after the end has every counter zeroed: five "0" strings, then the state.
      EXPECT_EQ(events[i], (EncodableList{EncodableValue("0"), EncodableValue("0"),
                                          EncodableValue("0"), EncodableValue("0"),
                                          EncodableValue("0"), EncodableValue("DISCONNECTED")}));
    }
  }
  // The script waits 2 seconds after the first DISCONNECTED, so a duplicate report would have time
  // to arrive and be counted.
  EXPECT_EQ(disconnected, 1) << "exactly one disconnected list after the core's end";
  EXPECT_NE(run.out.find("VPN worker exited unexpectedly \u2014 notifying Flutter"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace corvane
