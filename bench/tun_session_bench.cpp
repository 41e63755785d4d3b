// One TUN session from start to ready and from ready to stopped, with in-process children that
// start at once and network commands that are only recorded: what remains beyond the fixed
// pauses (1000 ms after the core starts, 400 ms after enabling the adapter; the 500 ms after the
// default route comes after "ready") is the session's own overhead. Goals: under 50 ms to ready,
// under 100 ms to stopped; also with each change's undo written and flushed to a restore journal
// on the disk first (argument 1).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/restore_journal.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"
#include "memory_streams.h"
#include "network_doubles.h"
#include "scripted_processes.h"

namespace {

using namespace corvane;
using std::chrono::milliseconds;

void BM_TunSessionCycle(benchmark::State& state) {
  ScopedDiagnosticSink quiet_diagnostics([](std::string_view) {});
  ScopedTunnelLogSink quiet_log([](std::string_view) {});
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("corvane-bench-session-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  for (const std::string& name :
       {platform::ExecutableFileName("xray"), platform::ExecutableFileName("tun2socks"),
        std::string("geoip.dat"), std::string("geosite.dat"), std::string("wintun.dll")}) {
    std::ofstream(root / name) << "";
  }
  std::atomic<bool> adapter{false};
  testing::ScriptedLauncher launcher([&](const std::string& line) {
    if (line.find(" run -test ") != std::string::npos) return testing::ChildScript{"", false, 0};
    if (line.find("-device tun://") != std::string::npos) adapter = true;
    if (line.find("api statsquery") != std::string::npos)
      return testing::ChildScript{"{\"stat\": []}", false, 0};
    return testing::ChildScript{"", true, 0};
  });
  platform::RecordingCommandRunner tools;
  platform::RecordingProgramInstances instances;
  testing::MemoryConnector inbound([](platform::ByteStream&, std::uint16_t) {});
  testing::FixedResolver resolver(
      std::map<std::string, std::string, std::less<>>{{"s.example", "203.0.113.10"}});
  testing::FixedGatewayTable routes;
  testing::CountingAdapterKeeper keeper;
  tun::VpnService service(tun::VpnServiceDependencies{
      launcher, tools, instances, resolver, inbound, routes, keeper, [&] { return adapter.load(); },
      [&] {
        return tun::SearchRoots{root.string(), std::nullopt};
      },
      [&] { return root.string(); }});
  platform::Platform& system = platform::DefaultPlatform();
  RestoreJournal journal(system.files, system.liveness, (root / "journal").string(),
                         "tun-session.journal");
  if (state.range(0) != 0) service.SetRestoreJournal(&journal);
  const std::string config =
      R"({"inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}],
          "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "s.example"}]}}]})";
  constexpr double kPausesBeforeReadyMs = 1000 + 400;
  double start_overhead = 0;
  double stop_time = 0;
  for (auto _ : state) {
    adapter = false;
    const auto started = std::chrono::steady_clock::now();
    if (!service.Start(config).empty()) {
      state.SkipWithError("start failed");
      break;
    }
    while (!service.IsTunnelReady()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto ready = std::chrono::steady_clock::now();
    service.Stop();
    const auto stopped = std::chrono::steady_clock::now();
    start_overhead +=
        std::chrono::duration<double, std::milli>(ready - started).count() - kPausesBeforeReadyMs;
    stop_time += std::chrono::duration<double, std::milli>(stopped - ready).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["start_overhead_ms"] = start_overhead / runs;
  state.counters["stop_ms"] = stop_time / runs;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_TunSessionCycle)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
