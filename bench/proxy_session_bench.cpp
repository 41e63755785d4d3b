// The proxy session and the delay measurement, beyond their fixed pauses.
//
// BM_ProxySessionCycle: one session from Start to the system proxy set, and from Stop to
// everything released, with in-process children that start at once. What remains beyond the
// fixed pauses (500 ms before the core's alive test, 500 ms before the rewritten file is read
// back) is the session's own overhead. Goal: under 20 ms each.
//
// BM_DelayOverhead: MeasureDelay through a stand-in SOCKS server on loopback, against a bare
// connection that makes the same SOCKS exchange and request to the same server, in one run.
// Goal: MeasureDelay within 1.2 times the bare time plus 1 ms.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/proxy/delay_probe.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"
#include "loopback_server.h"
#include "memory_streams.h"
#include "network_doubles.h"
#include "posix/openssl_channels.h"
#include "posix/sockets.h"
#include "scripted_processes.h"
#include "socks_stand_in.h"

namespace {

using namespace corvane;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Notes the moment the session sets the system proxy.
class TimedSystemProxy final : public platform::SystemProxy {
 public:
  bool Apply(const std::vector<platform::ProxyOption>& options) override {
    if (options.size() > 1) {
      std::lock_guard lock(mutex_);
      set_at_ = Clock::now();
      changed_.notify_all();
    }
    return true;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    set_at_.reset();
  }
  std::optional<Clock::time_point> WaitForSet() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return set_at_.has_value(); });
    return set_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> set_at_;
};

void BM_ProxySessionCycle(benchmark::State& state) {
  ScopedDiagnosticSink quiet([](std::string_view) {});
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("corvane-bench-proxy-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  for (const std::string& name : {platform::ExecutableFileName("xray"), std::string("geoip.dat"),
                                  std::string("geosite.dat")}) {
    std::ofstream(root / name) << "";
  }
  testing::ScriptedLauncher launcher([](const std::string& line) {
    if (line.find(" api statsquery ") != std::string::npos) {
      return testing::ChildScript{
          "{\n\"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n\"value\": 1\n}\n", false, 0};
    }
    return testing::ChildScript{"", true, 0};
  });
  testing::FixedResolver ports;
  TimedSystemProxy system_proxy;
  testing::MemoryConnector connector([](platform::ByteStream&, std::uint16_t) {});
  testing::ScriptedSecureChannels channels;
  proxy::ProxyService service(proxy::ProxyServiceDependencies{
      launcher, ports, platform::DefaultPlatform().files, system_proxy,
      proxy::DelayNetwork{connector, channels},
      [&] {
        return proxy::ProxySearchRoots{tun::SearchRoots{root.string(), std::nullopt}, std::nullopt,
                                       std::nullopt};
      },
      [&] { return root.string(); }});
  const std::string config = R"({"log": {"loglevel": "warning"},
    "inbounds": [{"tag": "in_proxy", "port": 10808, "protocol": "socks"}],
    "outbounds": [{"protocol": "vless", "tag": "proxy"}]})";
  constexpr double kPausesBeforeSetMs = 500 + 500;
  double start_overhead = 0;
  double stop_time = 0;
  for (auto _ : state) {
    system_proxy.Reset();
    const auto started = Clock::now();
    if (!service.Start(config)) {
      state.SkipWithError("start failed");
      break;
    }
    const std::optional<Clock::time_point> set = system_proxy.WaitForSet();
    if (!set) {
      state.SkipWithError("the system proxy was never set");
      break;
    }
    const auto stopping = Clock::now();
    service.Stop();
    const auto stopped = Clock::now();
    start_overhead +=
        std::chrono::duration<double, std::milli>(*set - started).count() - kPausesBeforeSetMs;
    stop_time += std::chrono::duration<double, std::milli>(stopped - stopping).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["start_overhead_ms"] = start_overhead / runs;
  state.counters["stop_ms"] = stop_time / runs;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ProxySessionCycle)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same SOCKS5 exchange and HEAD request, written out by hand on the bare stream.
bool BareRequest(platform::LoopbackConnector& connector, std::uint16_t port) {
  const milliseconds limit(8000);
  std::unique_ptr<platform::ByteStream> stream = connector.Connect(port, limit);
  if (!stream) return false;
  std::array<char, 512> buffer{};
  const auto receive_at_least = [&](std::size_t size, std::string& into) {
    while (into.size() < size) {
      const platform::ReadResult read = stream->Receive(buffer, limit);
      if (read.status != platform::ReadResult::Status::kData) return false;
      into.append(buffer.data(), read.size);
    }
    return true;
  };
  std::string reply;
  if (!stream->SendAll(std::string("\x05\x01\x00", 3), limit) || !receive_at_least(2, reply)) {
    return false;
  }
  const std::string connect =
      std::string("\x05\x01\x00\x03\x0b", 5) + "example.org" + std::string("\x00\x50", 2);
  reply.clear();
  // Version, reply, reserved, a bound name (its length first) and port.
  if (!stream->SendAll(connect, limit) || !receive_at_least(5, reply) ||
      !receive_at_least(5 + static_cast<unsigned char>(reply[4]) + 2, reply)) {
    return false;
  }
  if (!stream->SendAll("HEAD / HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Corvane/1.0\r\n"
                       "Connection: close\r\n\r\n",
                       limit)) {
    return false;
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const platform::ReadResult read = stream->Receive(buffer, limit);
    if (read.status != platform::ReadResult::Status::kData) return false;
    head.append(buffer.data(), read.size);
  }
  return true;
}

void BM_DelayOverhead(benchmark::State& state) {
  testing::SocksStandIn socks(testing::SocksStandIn::Mode::kServe, milliseconds(0));
  testing::LoopbackServer server([&](platform::ByteStream& client) { socks.Serve(client); });
  platform::posix::PosixLoopbackConnector connector;
  platform::posix::OpenSslChannels channels;
  double measured_ms = 0;
  double bare_ms = 0;
  for (auto _ : state) {
    const auto before = Clock::now();
    // On loopback without latency a measurement may take under a millisecond, which it
    // answers as -1; the stand-in's record of requests tells whether it went through.
    benchmark::DoNotOptimize(proxy::MeasureDelay(proxy::DelayNetwork{connector, channels},
                                                 server.port(), "http://example.org/"));
    const auto between = Clock::now();
    const bool bare = BareRequest(connector, server.port());
    const auto after = Clock::now();
    if (!bare) {
      state.SkipWithError("the bare request failed");
      break;
    }
    measured_ms += std::chrono::duration<double, std::milli>(between - before).count();
    bare_ms += std::chrono::duration<double, std::milli>(after - between).count();
  }
  const double runs = static_cast<double>(state.iterations());
  if (socks.Requests().size() != 2 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("a measurement did not reach the server");
  }
  state.counters["measure_delay_ms"] = measured_ms / runs;
  state.counters["bare_ms"] = bare_ms / runs;
  state.counters["ratio"] = measured_ms / bare_ms;
  state.counters["goal_ms"] = 1.2 * bare_ms / runs + 1.0;
}
BENCHMARK(BM_DelayOverhead)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
