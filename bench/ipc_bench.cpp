// Sequential status exchanges (connect, request, reply, close) against a running console-mode
// CorvaneTunnel, and the same against a bare client and server on the same transport that do
// nothing else; the ratio of the two medians is the protocol's overhead. Goal: within 1.5 times
// the bare round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"

namespace {

using namespace corvane;
using std::chrono::milliseconds;

std::string Endpoint(const char* name) {
  // A random suffix gives each run its own socket path in the temporary directory, so repeated or
  // parallel runs do not meet on one endpoint.
  const std::string unique = std::to_string(std::random_device{}());
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + unique + ".sock"))
      .string();
}

// Sorts in place and reports by index: with 2000 samples the median is element 1000 and p99 is
// element 1980. The min keeps p99 in range for tiny runs, for example one sample gives index 0. An
// empty vector sets no counters.
void ReportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] =
      microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
}

template <typename Exchange>
void TimeExchanges(benchmark::State& state, Exchange exchange) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("exchange failed");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ReportLatencies(state, latencies);
}

void BM_StatusAgainstConsoleService(benchmark::State& state) {
  platform::Platform& system = platform::DefaultPlatform();
  const std::string endpoint = Endpoint("corvane-bench-service");
  const std::string service = system.paths.ExecutableDirectory() + "/CorvaneTunnel";
  // The shell sets the endpoint in the service's environment, and exec replaces the shell so the
  // launched process is the service itself. Output is discarded.
  const std::string script = "CORVANE_IPC_ENDPOINT=" + platform::QuoteWindowsArgument(endpoint) +
                             " exec " + platform::QuoteWindowsArgument(service) +
                             " --console >/dev/null 2>&1";
  auto launched = system.processes.Launch({"/bin/sh -c " + platform::QuoteWindowsArgument(script),
                                           platform::OutputCapture::kNone, true});
  if (!launched.process) {
    state.SkipWithError("CorvaneTunnel could not be started");
    return;
  }
  auto input = launched.process->TakeStdin();
  // Command 4 with an empty payload. It succeeds only on a reply whose text starts with "OK
  // running=" (rfind at position 0 is a prefix test).
  const auto ask = [&] {
    const ipc::Exchange exchange =
        ipc::ExchangeRequest(system.ipc, endpoint, 4, "", milliseconds(10000), milliseconds(10000));
    return exchange.outcome == ipc::Exchange::Outcome::kReplied &&
           exchange.reply.rfind("OK running=", 0) == 0;
  };
  // This first, untimed exchange keeps the service's start-up out of the measurements.
  if (!ask())
    state.SkipWithError("CorvaneTunnel does not answer");
  else
    TimeExchanges(state, ask);
  input.reset();  // end of input: the service stops
  launched.process->WaitForExit(milliseconds(10000));
}
// Both benchmarks run 2000 iterations, so their medians are taken over the same number of samples.
BENCHMARK(BM_StatusAgainstConsoleService)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Reads the 8-byte request header and answers a fixed block: the transport alone.
void BM_StatusAgainstBareServer(benchmark::State& state) {
  platform::IpcTransport& transport = platform::DefaultPlatform().ipc;
  const std::string endpoint = Endpoint("corvane-bench-bare");
  auto listener = transport.Listen(endpoint);
  std::thread server([&] {
    // The length prefix 33 is the length of the text that follows.
    const std::string reply = ipc::EncodeLength(33) + "OK running=0 tunnel=0 up=0 down=0";
    for (;;) {
      auto accepted = listener->Accept();
      // Any result other than a connection ends the thread, which is how the Interrupt call after
      // timing stops it.
      if (accepted.status != platform::AcceptResult::Status::kConnected) return;
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
      char header[8];
      // A connection whose header does not arrive is dropped, and the server waits for the next
      // one.
      if (ipc::ReadExact(*accepted.connection, header, 8, deadline) != ipc::BlockStatus::kOk)
        continue;
      if (ipc::WriteAll(*accepted.connection, reply, deadline) == ipc::BlockStatus::kOk) {
        accepted.connection->Flush(deadline);
      }
    }
  });
  TimeExchanges(state, [&] {
    const ipc::Exchange exchange =
        ipc::ExchangeRequest(transport, endpoint, 4, "", milliseconds(10000), milliseconds(10000));
    // Only checks that a reply arrived, not its text.
    return exchange.outcome == ipc::Exchange::Outcome::kReplied;
  });
  // Interrupt lets the server thread leave Accept so that join can return.
  listener->Interrupt();
  server.join();
}
BENCHMARK(BM_StatusAgainstBareServer)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
