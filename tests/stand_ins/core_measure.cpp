// Figures for the record, not a test: how long the core behind the `xray` front takes from
// launch to a listening SOCKS port, and how fast it carries traffic on loopback (echoed, so the
// bytes cross the core twice). Usage: corvane_core_measure [MEBIBYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_traffic.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace {

using corvane::platform::DefaultPlatform;
using Clock = std::chrono::steady_clock;

// Converts a clock span to fractional seconds for printing.
double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Payload size in MiB, parsed in base 10 from the first argument, or 32 when there is none.
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  corvane::testing::TempDirectory directory("corvane-core-measure");
  // A loopback port free at this moment, written into the config for the core's SOCKS inbound to
  // take.
  const std::uint16_t socks = DefaultPlatform().sockets.FindFreeLoopbackPort();
  const std::filesystem::path config = directory.path() / "config.json";
  std::ofstream(config, std::ios::binary)
      << R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )"
      << socks << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],)"
      << R"( "outbounds": [{"protocol": "freedom"}]})";
#if defined(_WIN32)
  const std::string front = DefaultPlatform().paths.ExecutableDirectory() + "\\stand_ins\\xray.exe";
#else
  const std::string front = DefaultPlatform().paths.ExecutableDirectory() + "/stand_ins/xray";
#endif
  // Timing starts before Launch, so the figure covers process start and config loading until the
  // port accepts.
  const auto launched = Clock::now();
  // The command line is one string on both systems, with each path passed through
  // QuoteWindowsArgument.
  corvane::platform::LaunchOutcome core =
      DefaultPlatform().processes.Launch(corvane::platform::LaunchRequest {
        corvane::platform::QuoteWindowsArgument(front) + " -config " +
            corvane::platform::QuoteWindowsArgument(directory.Utf8() +
#if defined(_WIN32)
                                                    "\\config.json"
#else
                                                                               "/config.json"
#endif
            )
      });
  if (!core.process) {
    std::fprintf(stderr, "cannot start %s: %u\n", front.c_str(), core.system_error);
    return 1;
  }
  // Polls until something accepts on the port within the bound set in core_traffic.cpp; on failure
  // the core is terminated before exiting.
  if (!corvane::testing::EventuallyAccepts(socks)) {
    std::fprintf(stderr, "the core never listened on %u\n", socks);
    core.process->Terminate(1);
    return 1;
  }
  const double listening = Seconds(Clock::now() - launched);

  corvane::testing::EchoServer echo;
  // Shifting by 20 multiplies by 1048576, so the default 32 gives a payload of 33554432 bytes.
  const std::string payload(mebibytes << 20, 'm');
  const auto started = Clock::now();
  // On failure EchoThroughSocks returns a reason in angle brackets, which cannot equal a payload
  // of 'm' bytes, so this one comparison catches both errors and corrupted data.
  const bool echoed = corvane::testing::EchoThroughSocks(socks, echo.port(), payload) == payload;
  const double took = Seconds(Clock::now() - started);
  // The core is stopped and waited for before any result is printed or returned.
  core.process->Terminate(1);
  core.process->WaitForExit(std::chrono::seconds(20));
  if (!echoed) {
    std::fprintf(stderr, "the echo through the core came back wrong\n");
    return 1;
  }
  std::printf("launch to listening SOCKS port: %.3f s\n", listening);
  std::printf("%zu MiB echoed through the core in %.2f s: %.1f MB/s each way\n", mebibytes, took,
              static_cast<double>(payload.size()) / took / 1e6);
  return 0;
}
