// corvane-main-job end to end: the host program, the plugin, the real core and a local VLESS
// server, both modes; and a server that refuses the client, which ends the job with the reason
// and a non-zero exit, leaving nothing changed and nothing running.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "network_journal.h"

namespace corvane::main_job {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// exit_code stays empty when the launch failed or the process had not exited within 10 seconds
// after its output ended; output holds stdout and stderr merged.
struct JobRun {
  std::optional<std::uint32_t> exit_code;
  std::string output;
};

// A missing or unreadable file yields an empty string, because the failed stream makes both
// iterators meet at once.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Uid line lists the real, effective, saved and filesystem ids; only tabs, spaces and zeros
// may follow "Uid:", so "Uid:\t0\t0\t0\t0" counts as root and "Uid:\t1000\t1000\t1000\t1000" does
// not. With no such line the answer is false and the tests skip.
bool RunsAsRoot() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return line.find_first_not_of("\t 0", 4) == std::string::npos;
  }
  return false;
}

// Processes whose command line names `text`.
int ProcessesNaming(const std::string& text) {
  int count = 0;
  // Only all-digit entries such as "1234" are process directories; "self" and the other entries
  // are passed over. A process that exits before its cmdline is read gives an empty string and is
  // not counted.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (FileText(entry.path() / "cmdline").find(text) != std::string::npos) ++count;
  }
  return count;
}

class MainJobRoadTest : public ::testing::Test {
 protected:
  // Both skips come before the directory is made, so TearDown sees an empty work_ and removes
  // nothing. The random suffix keeps repeated or parallel runs apart.
  void SetUp() override {
    if (!fs::exists("/usr/bin/v2ray"))
      GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    if (!RunsAsRoot()) GTEST_SKIP() << "TUN mode in process needs an administrator (root)";
    std::random_device random;
    work_ = fs::temp_directory_path() / ("corvane-main-job-" + std::to_string(random()));
    fs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that cleanup never fails a test that already passed.
    if (!work_.empty()) fs::remove_all(work_, ignored);
  }

  // `extra` is appended verbatim, so it must begin with a space. Output is read in 500 ms slices
  // for at most 150 seconds; the process then gets 10 seconds to exit, or it is terminated with
  // code 1 and exit_code stays empty.
  JobRun RunJob(const std::string& extra) {
    const std::string bin = platform::DefaultPlatform().paths.ExecutableDirectory();
    const auto quoted = [](const std::string& text) {
      return platform::QuoteWindowsArgument(text);
    };
    platform::LaunchRequest request(quoted(bin + "/corvane-main-job") + " --host " +
                                        quoted(bin + "/corvane-flutter-host") + " --plugin " +
                                        quoted(bin + "/corvane_vless_windows_plugin.so") +
                                        " --core-dir " + quoted(bin + "/stand_ins") + " --work " +
                                        quoted(work_.string()) + " --payload-mb 2" + extra,
                                    platform::OutputCapture::kMerged);
    platform::LaunchOutcome outcome = platform::DefaultPlatform().processes.Launch(request);
    JobRun run;
    // A launch that produced no process returns an empty run, which fails every exit-code
    // assertion.
    if (!outcome.process) return run;
    std::unique_ptr<platform::OutputPipe> output = outcome.process->TakeStdout();
    std::array<char, 8192> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (std::chrono::steady_clock::now() < deadline) {
      const platform::ReadResult read = output->Read(buffer, milliseconds(500));
      if (read.status == platform::ReadResult::Status::kData) {
        run.output.append(buffer.data(), read.size);
      } else if (read.status != platform::ReadResult::Status::kTimeout) {
        break;
      }
    }
    if (outcome.process->WaitForExit(std::chrono::seconds(10))) {
      run.exit_code = outcome.process->ExitCode();
    } else {
      outcome.process->Terminate(1);
    }
    return run;
  }

  JournalReview Journal() const {
    // The job writes this journal of network commands into the work directory.
    return ReviewNetworkJournal(FileText(work_ / "recorded-commands.log"));
  }

  fs::path work_;
};

// The parameter is true when the job is routed through the tunnel service.
class MainJobRouteTest : public MainJobRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MainJobRouteTest, BothModesCarryTheVerifiedPayloadAndUndoEveryChange) {
  const bool through_service = GetParam();
  const std::string bin = platform::DefaultPlatform().paths.ExecutableDirectory();
  const JobRun run = RunJob(
      through_service ? " --service " + platform::QuoteWindowsArgument(bin + "/CorvaneTunnel")
                      : "");
  ASSERT_EQ(run.exit_code, std::optional<std::uint32_t>(0)) << run.output;
  EXPECT_NE(run.output.find("main job passed"), std::string::npos) << run.output;
  for (const char* line : {"TUN mode:\n    start to CONNECTED: ",
                           "proxy mode:\n    start to CONNECTED: ", "\n  CONNECTED 0:00:0"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
  // Both fetches through the tunnel arrived whole (the job compares them with the payload).
  const std::string payload = FileText(work_ / "www" / "payload.bin");
  // 2u << 20 is 2,097,152 bytes, the 2 MB that --payload-mb 2 asks for.
  EXPECT_EQ(payload.size(), 2u << 20);
  // Each transfer the job measured, through each mode's tunnel: the job compares them itself;
  // here a wrong comparison in the job would show. (The bytes are binary: no dump on failure.)
  for (const char* mode : {"TUN", "proxy"}) {
    // Three fetches per mode, named from through-TUN-0.bin up to through-proxy-2.bin.
    for (int i = 0; i < 3; ++i) {
      const fs::path fetched =
          work_ / ("through-" + std::string(mode) + "-" + std::to_string(i) + ".bin");
      EXPECT_TRUE(FileText(fetched) == payload) << fetched;
    }
  }
  // The TUN session's routes and DNS and the proxy session's system proxy, all undone.
  const JournalReview review = Journal();
  EXPECT_GE(review.changes, 3);
  EXPECT_TRUE(review.left_changed.empty()) << FileText(work_ / "recorded-commands.log");
  // No process still names the work directory on its command line, so the host and core the job
  // started have ended.
  EXPECT_EQ(ProcessesNaming(work_.string()), 0);
  // The service is mentioned in the output exactly when the parameter asked for it.
  EXPECT_EQ(run.output.find("through the tunnel service") != std::string::npos, through_service)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(InProcessAndThroughTheService, MainJobRouteTest, ::testing::Bool());

TEST_F(MainJobRoadTest, AServerThatRefusesEndsTheJobWithTheReasonAndNothingChanged) {
  // Both refusals share one work directory, so the second run's journal and process checks also
  // see anything the first left behind.
  for (const char* refusal : {"uuid", "port"}) {
    SCOPED_TRACE(refusal);
    const JobRun run = RunJob(std::string(" --refusing-server ") + refusal);
    EXPECT_EQ(run.exit_code, std::optional<std::uint32_t>(1)) << run.output;
    EXPECT_NE(run.output.find("main job failed: the server did not answer the delay probe"),
              std::string::npos)
        << run.output;
    // The job must stop after the failed delay probe, before it ever starts a session.
    EXPECT_EQ(run.output.find("startVless"), std::string::npos) << run.output;
    EXPECT_EQ(Journal().changes, 0);
    EXPECT_EQ(ProcessesNaming(work_.string()), 0);
  }
}

}  // namespace
}  // namespace corvane::main_job
