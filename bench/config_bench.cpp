// Configuration handling on configurations of 10 KB, 1 MiB and 16 MiB (the pipe's limit), and
// the same searches through std::regex at 10 KB, so that the speed-up is measured in one run.
// Goals: linear growth; the 16 MiB TUN path and 16 MiB discovery well under 100 ms; at 10 KB at
// least 20 times faster than std::regex.
//
// On a virtual machine a fresh 16 MiB buffer costs tens of milliseconds in page faults alone,
// and the C library returns such buffers to the system when they are freed, so every
// iteration pays that again for its output. MALLOC_MMAP_THRESHOLD_=4294967296 in the
// environment keeps the memory and shows the engine's own time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <regex>

#include "config_corpus.h"
#include "corvane/engine/config/config_file.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/proxy_config.h"
#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/tunnel_log.h"

namespace {

using namespace corvane;

const std::string& ConfigOfSize(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> configs;
  auto& config = configs[bytes];
  if (config.empty()) config = testing::LargeConfig(static_cast<std::size_t>(bytes));
  return config;
}

struct Quiet {
  ScopedDiagnosticSink diagnostics{[](std::string_view) {}};
  ScopedTunnelLogSink log{[](std::string_view) {}};
};

void BM_TunPath(benchmark::State& state) {
  Quiet quiet;
  const std::string& original = ConfigOfSize(state.range(0));
  for (auto _ : state) {
    // The session receives the text it stores; the copy that stands in for that is not timed.
    state.PauseTiming();
    std::string config = original;
    state.ResumeTiming();
    const config::PanelMeta meta = config::ExtractPanelMeta(config);
    std::string rewritten = config::RewriteConfigForTun(config, meta.panelHost);
    benchmark::DoNotOptimize(rewritten);
    benchmark::DoNotOptimize(config::ExtractServerAddress(config));
    benchmark::DoNotOptimize(config::DetectTunSocksPort(config));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TunPath)->Arg(10 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Every port is free, so the rewrite measures text work and file I/O, not socket probes.
class FreePorts final : public platform::Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view) override { return {}; }
  bool IsLoopbackPortAvailable(std::uint16_t) override { return true; }
  std::uint16_t FindFreeLoopbackPort() override { return 0; }
};

void BM_ProxyPath(benchmark::State& state) {
  const std::string& original = ConfigOfSize(state.range(0));
  const std::string path =
      (std::filesystem::temp_directory_path() / "corvane-bench-proxy.json").string();
  FreePorts ports;
  for (auto _ : state) {
    state.PauseTiming();
    config::WriteConfigFile(path, original);
    state.ResumeTiming();
    std::string api_address(config::kDefaultApiAddress);
    config::RewriteProxyConfig(path, ports, api_address);
    benchmark::DoNotOptimize(config::DetectApiAddress(path));
    benchmark::DoNotOptimize(config::DetectProxySocksPort(original));
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProxyPath)->Arg(10 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// LargeConfig with its inbounds moved behind the routing list and a chained SOCKS outbound
// first: that outbound's port is not its own member, so the SOCKS port searches cannot settle
// before they reach the inbound at the end, past every rule.
const std::string& LateInboundConfigOfSize(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> configs;
  auto& config = configs[bytes];
  if (!config.empty()) return config;
  config = testing::LargeConfig(static_cast<std::size_t>(bytes));
  const std::size_t inbounds = config.find("\"inbounds\"");
  const std::size_t outbounds = config.find("\"outbounds\"");
  std::string inbounds_member = config.substr(inbounds, outbounds - inbounds);
  config.erase(inbounds, outbounds - inbounds);
  inbounds_member.erase(inbounds_member.rfind(']') + 1);
  config.insert(config.rfind('}'), ",\n  " + inbounds_member + "\n");
  config.insert(config.find('[', config.find("\"outbounds\"")) + 1,
                R"({"protocol": "socks", "tag": "chain", "settings": {"servers": [{"address": )"
                R"("10.1.1.1", "port": 1080}]}}, )");
  return config;
}

// What `corvanectl discover` asks of the text once it is in memory.
void Discover(std::string config) {
  const config::PanelMeta meta = config::ExtractPanelMeta(config);
  benchmark::DoNotOptimize(meta);
  benchmark::DoNotOptimize(config::ExtractServerAddress(config));
  benchmark::DoNotOptimize(config::DetectTunSocksPort(config));
  benchmark::DoNotOptimize(config::DetectProxySocksPort(config));
  benchmark::DoNotOptimize(config::IsBalancedJson(config));
}

void BM_Discover(benchmark::State& state) {
  Quiet quiet;
  const std::string& original =
      state.range(1) == 0 ? ConfigOfSize(state.range(0)) : LateInboundConfigOfSize(state.range(0));
  for (auto _ : state) {
    // The text as read from the file; the copy that stands in for the read is not timed.
    state.PauseTiming();
    std::string config = original;
    state.ResumeTiming();
    Discover(std::move(config));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Discover)
    ->ArgNames({"bytes", "late_inbound"})
    ->Args({1 << 20, 0})
    ->Args({16 << 20, 0})
    ->Args({16 << 20, 1})
    ->Unit(benchmark::kMillisecond);

// The discovery searches of the TUN path, first through the linear engine, then through
// std::regex (safe at 10 KB).
void BM_DiscoveryLinear(benchmark::State& state) {
  Quiet quiet;
  const std::string& config = ConfigOfSize(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(config::ExtractServerAddress(config));
    benchmark::DoNotOptimize(config::DetectTunSocksPort(config));
    benchmark::DoNotOptimize(config::DetectProxySocksPort(config));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiscoveryLinear)->Arg(10 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_DiscoveryStdRegex(benchmark::State& state) {
  const std::string& config = ConfigOfSize(state.range(0));
  const std::vector<std::regex> patterns = {
      std::regex(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re"),
      std::regex(R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re"),
      std::regex(R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re"),
  };
  for (auto _ : state) {
    for (const std::regex& pattern : patterns) {
      std::smatch match;
      benchmark::DoNotOptimize(std::regex_search(config, match, pattern));
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiscoveryStdRegex)->Arg(10 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
