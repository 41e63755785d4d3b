// Cost of one tunnel log record: every record opens, appends and closes the file, so this is
// what a status poll pays per line while a session is connected.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"

namespace {

void BM_TunnelLogRecord(benchmark::State& state) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / "corvane-bench-tunnel-log";
  std::filesystem::remove_all(base);
  const std::string root = base.string();
  corvane::TunnelLogWriter writer(
      corvane::platform::DefaultPlatform().files,
      {root, root + "/logs", root + "/logs/tunnel.log", root + "/logs/tunnel.log.old"});
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) writer.Write(message);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_TunnelLogRecord)->Arg(64)->Arg(1024);

}  // namespace
