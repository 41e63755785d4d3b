// The plugin's status reporting against a running console-mode CorvaneTunnel: one status tick
// (the status exchange through the plugin's service client, the tick's arithmetic, the event's
// encoding and its delivery to the engine) against the bare status exchange, alternating in one
// run so both see the same machine; goal: the tick within 1.3 times the bare exchange. And the
// plugin's steady cost while connected: the process's CPU time per minute of the status timer.
#include <benchmark/benchmark.h>
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "corvane/embedding/standard_codec.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "corvane_flutter_engine.h"
#include "plugin_state.h"
#include "vpn_ipc_client.h"

namespace {

using namespace corvane;
using flutter::EncodableValue;
using std::chrono::milliseconds;

constexpr char kStatusChannel[] = "skiffline/status";

// CorvaneTunnel in console mode on a socket of its own, until this is destroyed.
class ConsoleService {
 public:
  ConsoleService() {
    platform::Platform& system = platform::DefaultPlatform();
    endpoint_ = (std::filesystem::temp_directory_path() /
                 ("corvane-bench-plugin-" + std::to_string(std::random_device{}()) + ".sock"))
                    .string();
    const std::string service = system.paths.ExecutableDirectory() + "/CorvaneTunnel";
    const std::string script = "CORVANE_IPC_ENDPOINT=" + platform::QuoteWindowsArgument(endpoint_) +
                               " exec " + platform::QuoteWindowsArgument(service) +
                               " --console >/dev/null 2>&1";
    launched_ = system.processes.Launch({"/bin/sh -c " + platform::QuoteWindowsArgument(script),
                                         platform::OutputCapture::kNone, true});
    if (launched_.process) input_ = launched_.process->TakeStdin();
  }
  ~ConsoleService() {
    input_.reset();  // the end of its input stops it
    if (launched_.process) launched_.process->WaitForExit(milliseconds(10000));
  }
  bool started() const { return launched_.process != nullptr; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  platform::LaunchOutcome launched_;
  std::unique_ptr<platform::InputPipe> input_;
};

// The engine stand-in with a status stream listened to, as the application listens: every event
// the plugin's state sends is encoded and handed to the engine's callback.
class ListenedStatusStream {
 public:
  ListenedStatusStream() {
    engine_ = CorvaneFlutterEngineCreate(
        [](const char*, const uint8_t*, size_t, bool, void* user_data) {
          ++*static_cast<std::atomic<std::uint64_t>*>(user_data);
        },
        &events_);
    registrar_ = std::make_unique<flutter::PluginRegistrarWindows>(
        CorvaneFlutterEngineGetRegistrar(engine_));
    channel_ = std::make_unique<flutter::EventChannel<EncodableValue>>(
        registrar_->messenger(), kStatusChannel, &flutter::StandardMethodCodec::GetInstance());
    channel_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
        [this](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          sink_ = std::move(sink);
          return nullptr;
        },
        [](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          return nullptr;
        }));
    const std::vector<uint8_t> listen = embedding::EncodeMethodCall("listen", EncodableValue());
    CorvaneFlutterEngineSendToPlugin(
        engine_, kStatusChannel, listen.data(), listen.size(),
        [](const uint8_t*, size_t, bool, void*) {}, nullptr);
  }
  ~ListenedStatusStream() {
    channel_.reset();
    registrar_.reset();
    CorvaneFlutterEngineDestroy(engine_);
  }
  std::unique_ptr<flutter::EventSink<EncodableValue>> TakeSink() { return std::move(sink_); }
  std::uint64_t events() const { return events_.load(); }

 private:
  std::atomic<std::uint64_t> events_{0};
  CorvaneFlutterEngineRef engine_ = nullptr;
  std::unique_ptr<flutter::PluginRegistrarWindows> registrar_;
  std::unique_ptr<flutter::EventChannel<EncodableValue>> channel_;
  std::unique_ptr<flutter::EventSink<EncodableValue>> sink_;
};

ipc::TunnelServiceClient ClientOf(const ConsoleService& service) {
  platform::Platform& system = platform::DefaultPlatform();
  return ipc::TunnelServiceClient({system.ipc, service.endpoint(), system.services,
                                   [](std::string_view) {}, [](std::chrono::milliseconds) {}});
}

// The plugin's state reading the service through `client`, connected, with its events going to
// `stream`.
std::unique_ptr<plugin::PluginState> ConnectedState(ipc::TunnelServiceClient& client,
                                                    ListenedStatusStream& stream,
                                                    std::chrono::nanoseconds tick) {
  auto state = std::make_unique<plugin::PluginState>(
      plugin::PluginState::Connections{},
      [&client] {
        plugin::ConnectionReading reading;
        ipc::StatusPayload status;
        reading.read = client.QueryStatus(&status, nullptr);
        // The service carries no session here: the reading keeps the connection running, so
        // every tick takes the periodic path with the service's counters.
        reading.running = true;
        reading.uplink = static_cast<std::uint64_t>(status.up);
        reading.downlink = static_cast<std::uint64_t>(status.down);
        reading.ready = status.tunnel;
        return reading;
      },
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      tick);
  state->Listen(stream.TakeSink(), [] { return false; });
  state->is_connected = true;
  state->MarkConnectedNow();
  return state;
}

// The plugin writes a line to standard output for every event it sends; while this lives those
// lines go to the null device (still formatted and written), not into the benchmark's report.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : null_("/dev/null"), saved_(std::cout.rdbuf(null_.rdbuf())) {}
  ~QuietStandardOutput() { std::cout.rdbuf(saved_); }

 private:
  std::ofstream null_;
  std::streambuf* saved_;
};

// Everything a status benchmark runs against: the service, the listened stream and the client.
struct StatusBench {
  QuietStandardOutput quiet;
  ConsoleService service;
  ListenedStatusStream stream;
  ipc::TunnelServiceClient client = ClientOf(service);

  // Once the service answers, so that no measurement pays for its start; false when it never
  // does.
  bool Ready() {
    for (int i = 0; service.started() && i < 100; ++i) {
      if (client.Ping(nullptr)) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
};

double Median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_StatusTickAgainstBareExchange(benchmark::State& state) {
  StatusBench bench;
  if (!bench.Ready()) {
    state.SkipWithError("CorvaneTunnel did not start or does not answer");
    return;
  }
  ListenedStatusStream& stream = bench.stream;
  std::unique_ptr<plugin::PluginState> plugin_state =
      ConnectedState(bench.client, stream, std::chrono::hours(1));
  platform::IpcTransport& transport = platform::DefaultPlatform().ipc;

  std::vector<double> bare;
  std::vector<double> tick;
  const std::uint64_t events_before = stream.events();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const ipc::Exchange exchange = ipc::ExchangeRequest(
        transport, bench.service.endpoint(), static_cast<std::uint32_t>(ipc::Command::status), "",
        milliseconds(10000), milliseconds(10000));
    bare.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (exchange.outcome != ipc::Exchange::Outcome::kReplied) {
      state.SkipWithError("the bare exchange failed");
      break;
    }
    start = std::chrono::steady_clock::now();
    plugin_state->UpdateStatus();
    tick.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const std::uint64_t delivered = stream.events() - events_before;
  if (delivered != tick.size()) state.SkipWithError("a tick delivered no event");
  const double bare_median = Median(bare);
  const double tick_median = Median(tick);
  state.counters["bare_median_us"] = bare_median;
  state.counters["tick_median_us"] = tick_median;
  state.counters["tick_to_bare"] = bare_median > 0 ? tick_median / bare_median : 0;
  plugin_state->Retire();
  plugin_state->ReleaseListenerAndTasks();
}
BENCHMARK(BM_StatusTickAgainstBareExchange)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The status timer as it runs while connected (one tick a second) for ten seconds; the process's
// CPU time over that span, scaled to a minute.
void BM_StatusTimerCpuPerMinute(benchmark::State& state) {
  StatusBench bench;
  if (!bench.Ready()) {
    state.SkipWithError("CorvaneTunnel did not start or does not answer");
    return;
  }
  ListenedStatusStream& stream = bench.stream;
  std::unique_ptr<plugin::PluginState> plugin_state =
      ConnectedState(bench.client, stream, std::chrono::seconds(1));
  constexpr auto kSpan = std::chrono::seconds(10);
  for (auto _ : state) {
    const std::clock_t cpu_before = std::clock();
    const std::uint64_t events_before = stream.events();
    plugin_state->StartStatusTimer();
    std::this_thread::sleep_for(kSpan);
    plugin_state->StopStatusTimer();
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    state.counters["cpu_ms_per_minute"] = cpu_ms * 60.0 / 10.0;
    state.counters["ticks"] = static_cast<double>(stream.events() - events_before);
  }
  plugin_state->Retire();
  plugin_state->ReleaseListenerAndTasks();
}
BENCHMARK(BM_StatusTimerCpuPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
