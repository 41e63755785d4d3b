// The plugin's method channel through the host program: every rejection of the method table,
// the answers given at once, and bad input of every shape.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "embedding_test_support.h"
#include "host_run.h"
#include "json_values.h"
#include "status_events.h"
#include "test_environment.h"

namespace corvane {
namespace {

using flutter::EncodableValue;
using testing::HostLine;
using testing::HostRun;
using testing::JsonString;

// The method channel's name; status events arrive on "skiffline/status", as the listen lines show.
constexpr char kChannel[] = "skiffline";

class PluginMethodsTest : public ::testing::Test {
 protected:
  // Every run starts a fresh host that loads the plugin library through its registration entry and
  // plays the script. Files written through FileArgument live in directory_.
  HostRun Run(const std::string& script) {
    return testing::RunHostScript(directory_,
                                  testing::PluginLibraryPath("corvane_vless_windows_plugin"),
                                  "SkifflinePluginRegisterWithRegistrar", kChannel, script);
  }

  // A file of `bytes`, as a script argument that the host reads into a string.
  std::string FileArgument(const std::string& name, const std::string& bytes) {
    // Opened in binary mode so the bytes are written unchanged, with no line-end translation.
    std::ofstream(directory_.path() / name, std::ios::binary) << bytes;
    return JsonString("@" + directory_.Utf8(name));
  }

  testing::TempDirectory directory_{"corvane-plugin"};
};

// The plugin's log line `text` on its standard output, whichever line end the system writes.
bool HasLogLine(const std::string& out, const std::string& text) {
  // Matching the whole line with its ending keeps a prefix from passing: "Starting Xray" alone
  // would not match a line "Starting Xray...".
  const std::string line = "[Skiffline] " + text;
  return out.find(line + "\n") != std::string::npos || out.find(line + "\r\n") != std::string::npos;
}

struct Rejection {
  const char* method;
  // An empty string makes the script line "call <method>" with no arguments at all, which is
  // distinct from the JSON text null.
  std::string arguments;  // JSON; empty for none
  const char* code;
  const char* message;
};

TEST_F(PluginMethodsTest, RejectsEveryMalformedCallWithTheMethodsOwnError) {
  // 16u << 20 is 16,777,216 bytes of 'c'. The host reads the file into a string, so only the
  // "@path" argument appears in the script.
  const std::string big = FileArgument("big.txt", std::string(16u << 20, 'c'));
  // These four bytes are written as they are; the host then reads them as the remark's string.
  const std::string invalid_utf8 = FileArgument("invalid.txt", std::string("\xff\xfe\xc3(", 4));
  const char* kInvalid = "INVALID_ARGUMENTS";
  const char* kMissing = "Missing remark or config";
  const char* kStart = "Invalid arguments for startVless";
  const char* kRestart = "Invalid arguments for restartVless";
  const char* kInit = "Invalid arguments for initializeVless";
  const char* kDelay = "Invalid arguments for getServerDelay";
  const char* kConnectedDelay = "Invalid arguments for getConnectedServerDelay";
  // For startVless and restartVless, an argument that is not a map gets "Invalid arguments for
  // <method>". A map whose remark or config is missing or not a string gets "Missing remark or
  // config": {"remark": 1, "config": "{}"} is a map, so it gets the second message. The delay
  // methods answer every shape with their own message.
  const std::vector<Rejection> cases = {
      {"startVless", "", kInvalid, kStart},
      {"startVless", "null", kInvalid, kStart},
      {"startVless", "7", kInvalid, kStart},
      {"startVless", "[\"remark\", \"config\"]", kInvalid, kStart},
      {"startVless", "\"config\"", kInvalid, kStart},
      {"startVless", "{\"config\": \"{}\"}", kInvalid, kMissing},
      {"startVless", "{\"remark\": \"r\"}", kInvalid, kMissing},
      {"startVless", "{}", kInvalid, kMissing},
      {"startVless", "{\"remark\": 1, \"config\": \"{}\"}", kInvalid, kMissing},
      {"startVless", "{\"remark\": \"r\", \"config\": null}", kInvalid, kMissing},
      {"startVless", "{\"remark\": \"r\", \"config\": {\"a\": 1}}", kInvalid, kMissing},
      {"startVless", "{\"remark\": [\"r\"], \"config\": \"{}\"}", kInvalid, kMissing},
      {"startVless", "{\"remark\": " + invalid_utf8 + ", \"proxy_only\": true}", kInvalid,
       kMissing},
      {"startVless", "{\"config\": " + big + ", \"proxy_only\": true}", kInvalid, kMissing},
      {"restartVless", "", kInvalid, kRestart},
      {"restartVless", "[1]", kInvalid, kRestart},
      {"restartVless", "{\"remark\": \"r\"}", kInvalid, kMissing},
      {"restartVless", "{\"remark\": \"r\", \"config\": 5}", kInvalid, kMissing},
      {"initializeVless", "", kInvalid, kInit},
      {"initializeVless", "\"x\"", kInvalid, kInit},
      {"initializeVless", "[{}]", kInvalid, kInit},
      {"getServerDelay", "", kInvalid, kDelay},
      {"getServerDelay", "{\"url\": \"http://127.0.0.1/\"}", kInvalid, kDelay},
      {"getServerDelay", "{\"config\": \"{}\"}", kInvalid, kDelay},
      {"getServerDelay", "{\"config\": \"{}\", \"url\": 80}", kInvalid, kDelay},
      {"getServerDelay", "{\"config\": " + big + ", \"url\": null}", kInvalid, kDelay},
      {"getServerDelay", "[\"{}\", \"http://127.0.0.1/\"]", kInvalid, kDelay},
      {"getConnectedServerDelay", "", kInvalid, kConnectedDelay},
      {"getConnectedServerDelay", "{}", kInvalid, kConnectedDelay},
      {"getConnectedServerDelay", "{\"url\": {\"u\": 1}}", kInvalid, kConnectedDelay},
      {"getConnectedServerDelay", "\"http://127.0.0.1/\"", kInvalid, kConnectedDelay},
  };
  std::string script;
  // One call per line, in table order; with no listen line, the host's output holds only the
  // answers.
  for (const Rejection& rejection : cases) {
    script += std::string("call ") + rejection.method +
              (rejection.arguments.empty() ? "" : " " + rejection.arguments) + "\n";
  }
  const HostRun run = Run(script);
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // One line per call proves that each rejection was answered exactly once and that nothing else
  // was sent.
  ASSERT_EQ(run.lines.size(), cases.size()) << run.err;
  // The host answers calls in script order here: every one is answered at once.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Truncated to 80 characters to keep the trace short.
    SCOPED_TRACE(std::string(cases[i].method) + " " + cases[i].arguments.substr(0, 80));
    const HostLine& line = run.lines[i];
    EXPECT_EQ(line.Text("kind"), "error");
    EXPECT_EQ(line.Text("method"), cases[i].method);
    EXPECT_EQ(line.Text("code"), cases[i].code);
    EXPECT_EQ(line.Text("message"), cases[i].message);
    EXPECT_TRUE(line["details"].IsNull());
    // Rejections are answered on the platform thread, not from a worker.
    EXPECT_EQ(line["platform_thread"], EncodableValue(true));
  }
  // Rejections are not logged.
  EXPECT_EQ(run.out.find("Starting Xray"), std::string::npos);
}

// Method names are matched exactly: "StartVless" and "stopvless" differ only in letter case from
// real methods, yet they get not-implemented answers.
TEST_F(PluginMethodsTest, AnswersTheImmediateMethodsAndNothingForOtherNames) {
  const HostRun run =
      Run("call initializeVless {}\n"
          "call getVpnTunnelState\n"
          "call isProcessElevated\n"
          "call requestPermission\n"
          "call getCoreVersion\n"
          "call requestElevationRestart\n"
          "call StartVless {\"remark\": \"r\", \"config\": \"{}\"}\n"
          "call stopvless\n"
          "call \n");
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // initializeVless replies false and only logs the call.
  EXPECT_EQ(run.Where("reply", "initializeVless").at(0)["value"], EncodableValue(false));
  EXPECT_TRUE(HasLogLine(run.out, "initializeVless called"));
  EXPECT_EQ(run.Where("reply", "getVpnTunnelState").at(0)["value"],
            flutter_host::ParseJson(
                "{\"running\": false, \"tunnelReady\": false, \"adapterPresent\": false}"));
  // Not installed here, so permission is the process's elevation.
  const EncodableValue elevated = run.Where("reply", "isProcessElevated").at(0)["value"];
  ASSERT_TRUE(std::holds_alternative<bool>(elevated));
  // Both methods must give the same boolean, whichever it is on this machine.
  EXPECT_EQ(run.Where("reply", "requestPermission").at(0)["value"], elevated);
  // Already elevated: true and nothing started. Otherwise (a POSIX user, who has no relaunch):
  // the denial.
  if (std::get<bool>(elevated)) {
    EXPECT_EQ(run.Where("reply", "requestElevationRestart").at(0)["value"], EncodableValue(true));
  } else {
    const HostLine denied = run.Where("error", "requestElevationRestart").at(0);
    EXPECT_EQ(denied.Text("code"), "ELEVATION_DENIED");
    EXPECT_EQ(denied.Text("message"),
              "Administrator permission is required for VPN. Approve the Windows UAC prompt to "
              "continue.");
  }
  const HostLine version = run.Where("reply", "getCoreVersion").at(0);
  // The version reply is also logged in the form "getCoreVersion: <version>".
  EXPECT_TRUE(HasLogLine(run.out, "getCoreVersion: " + version.Text("value")));
  EXPECT_EQ(run.Where("not_implemented", "StartVless").size(), 1u);
  EXPECT_EQ(run.Where("not_implemented", "stopvless").size(), 1u);
  // The wrongly cased start did not reach the start path.
  EXPECT_EQ(run.out.find("Starting Xray"), std::string::npos);
}

TEST_F(PluginMethodsTest, RegistersItsWindowMessageAndDelegateAndSaysSo) {
  const HostRun run = Run("listen skiffline/status\n");
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // The window's handle and the message's id are the system's numbers.
  EXPECT_NE(run.out.find("[Skiffline] Main window handle obtained: "), std::string::npos);
  EXPECT_NE(run.out.find("[Skiffline] Window message ID registered: "), std::string::npos);
  for (const char* line :
       {"Window proc delegate registered successfully", "Plugin initialized",
        "EventChannel listener connected", "Sending initial DISCONNECTED status"}) {
    EXPECT_TRUE(HasLogLine(run.out, line)) << line;
  }
  const std::vector<HostLine> events = run.Where("event");
  // With no calls, the initial all-zero DISCONNECTED list is the only event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["value"],
            flutter_host::ParseJson("[\"0\", \"0\", \"0\", \"0\", \"0\", \"DISCONNECTED\"]"));
}

TEST_F(PluginMethodsTest, WorkersAnswerOnThePlatformThreadThroughTheWindowMessage) {
  // A start that cannot succeed here (an empty configuration), a stop, a restart that fails as the
  // start did, and a delay measurement.
  const HostRun run =
      Run("listen skiffline/status\n"
          "wait-event DISCONNECTED 30\n"
          "call startVless {\"remark\": \"\", \"config\": \"{}\", \"proxy_only\": \"yes\"}\n"
          "wait-event DISCONNECTED 30\n"
          "call stopVless\n"
          "wait-event DISCONNECTED 30\n"
          "call restartVless {\"remark\": \"\", \"config\": \"{}\"}\n"
          "wait-event DISCONNECTED 30\n"
          "call getServerDelay {\"config\": \"{}\", \"url\": \"http://127.0.0.1:9/\"}\n");
  testing::ExpectEverySendOnThePlatformThread(run);
  ASSERT_EQ(run.exit_code, 0u) << run.err << run.out;
  const HostLine start = run.Where("error", "startVless").at(0);
  EXPECT_EQ(start.Text("code"), "START_FAILED");
  EXPECT_FALSE(start.Text("message").empty());
  EXPECT_TRUE(start["details"].IsNull());
  EXPECT_EQ(start["platform_thread"], EncodableValue(true));
  const HostLine stop = run.Where("reply", "stopVless").at(0);
  // A stop answers false even when nothing was connected.
  EXPECT_EQ(stop["value"], EncodableValue(false));
  EXPECT_EQ(stop["platform_thread"], EncodableValue(true));
  const HostLine restart = run.Where("error", "restartVless").at(0);
  EXPECT_EQ(restart.Text("code"), "START_FAILED");
  EXPECT_EQ(restart["platform_thread"], EncodableValue(true));
  // The delay is answered from its worker directly.
  const HostLine delay = run.Where("reply", "getServerDelay").at(0);
  // A failed measurement answers -1 rather than an error.
  EXPECT_EQ(delay["value"], EncodableValue(-1));
  EXPECT_EQ(delay["platform_thread"], EncodableValue(false));
  // Shows the worker answers crossed to the platform thread through the registered window message.
  EXPECT_NE(run.out.find("[Skiffline] Window proc delegate called for message "),
            std::string::npos);
  EXPECT_TRUE(HasLogLine(run.out, "Starting Xray..."));
  std::vector<std::string> states;
  for (const HostLine& line : run.Where("event")) {
    states.push_back(std::get<std::string>(std::get<flutter::EncodableList>(line["value"]).back()));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"DISCONNECTED", "CONNECTING", "DISCONNECTED",
                                              "DISCONNECTED", "CONNECTING", "DISCONNECTED"}));
}

}  // namespace
}  // namespace corvane
