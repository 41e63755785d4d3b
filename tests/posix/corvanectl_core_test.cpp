// corvanectl's quick checks of a core and a server, as support runs them: the real core (the xray
// shim over Debian's v2ray) found in the working directory, a server of known latency on
// loopback.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "loopback_server.h"
#include "loopback_traffic.h"
#include "test_environment.h"

namespace corvane {
namespace {

using platform::QuoteWindowsArgument;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Runs corvanectl's version and delay subcommands as one-shot child processes and checks their
// stdout and exit codes. Ctl reads stdout alone until it stops yielding data, then waits for exit;
// CtlResult keeps 999 when the launch fails and 998 when no exit code is reported. The working
// directory decides whether the core is found: stand_ins_ holds it and folder_ does not.
// WriteConfig writes server.json around a given proxy outbound, and the delay test measures
// against a loopback HTTP server that answers after 40 ms.
struct CtlResult {
  std::uint32_t exit_code = 999;
  std::string out;
};

class CorvanectlCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
  }

  // corvanectl run in `folder`, where the engine looks for the core first.
  static CtlResult Ctl(const std::string& folder, const std::string& arguments) {
    platform::LaunchRequest request(
        QuoteWindowsArgument(testing::FixtureProgram("corvanectl")) + " " + arguments,
        platform::OutputCapture::kSeparate);
    request.working_directory = folder;
    platform::LaunchOutcome launched = platform::DefaultPlatform().processes.Launch(request);
    CtlResult result;
    if (!launched.process) return result;
    std::unique_ptr<platform::OutputPipe> out = launched.process->TakeStdout();
    std::array<char, 1024> buffer{};
    for (;;) {
      // Any status other than data, whether end, error or a 60 s timeout, ends the loop.
      const platform::ReadResult read = out->Read(buffer, std::chrono::seconds(60));
      if (read.status != platform::ReadResult::Status::kData) break;
      result.out.append(buffer.data(), read.size);
    }
    // The wait's result is ignored; a process that has not exited simply yields the 998 default
    // below.
    launched.process->WaitForExit(std::chrono::seconds(30));
    result.exit_code = launched.process->ExitCode().value_or(998);
    return result;
  }

  std::string WriteConfig(const std::string& proxy_outbound) {
    const std::string path = folder_.Utf8("server.json");
    std::ofstream(path) << R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": 1080, "protocol": "socks"}],
  "outbounds": [)" << proxy_outbound
                        << R"(, {"tag": "direct", "protocol": "freedom"}]
})";
    return path;
  }

  const std::string stand_ins_ =
      platform::DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins";
  testing::TempDirectory folder_{"corvanectl-core"};
};

TEST_F(CorvanectlCoreTest, VersionPrintsTheCoresNumberOrUnknown) {
  const CtlResult found = Ctl(stand_ins_, "version");
  EXPECT_EQ(found.exit_code, 0u);
  ASSERT_FALSE(found.out.empty());
  EXPECT_EQ(found.out.back(), '\n');
  // With the newline removed, the number must hold exactly two dots and only digits and dots, so
  // "5.12.1" passes.
  const std::string number = found.out.substr(0, found.out.size() - 1);
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;

  // Without a core in the working directory, the version is "Unknown" and the exit code is 1.
  const CtlResult absent = Ctl(folder_.Utf8(), "version");
  EXPECT_EQ(absent.exit_code, 1u);
  EXPECT_EQ(absent.out, "Unknown\n");
}

TEST_F(CorvanectlCoreTest, DelayIsMeasuredThroughTheCoreOrIsMinusOne) {
  testing::LoopbackServer web(testing::HttpResponder(milliseconds(40)));
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
  const std::string reachable =
      QuoteWindowsArgument(WriteConfig(R"({"tag": "proxy", "protocol": "freedom"})"));
  const CtlResult measured = Ctl(stand_ins_, "delay " + reachable + " " + url);
  EXPECT_EQ(measured.exit_code, 0u) << measured.out;
  // stoi reads the leading integer of the output, so "57\n" parses as 57.
  EXPECT_GE(std::stoi(measured.out), 40) << "at least the server's latency";
  EXPECT_GE(web.accepted(), 1) << "the request reached the server";

  // A free port has no listener, so the request through the core fails and delay reports -1 with
  // exit code 1.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const CtlResult refused = Ctl(stand_ins_, "delay " + reachable + " " + closed);
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.out, "-1\n");

  const CtlResult unreadable =
      Ctl(stand_ins_, "delay " + QuoteWindowsArgument(folder_.Utf8("absent.json")) + " " + url);
  // A config file that does not exist gives exit code 2 and nothing on stdout; stderr is captured
  // separately and never read.
  EXPECT_EQ(unreadable.exit_code, 2u);
  EXPECT_EQ(unreadable.out, "");
}

}  // namespace
}  // namespace corvane
