// The restore journal: one change's entry (append and flush to the disk) and the replay of a
// journal of 1,000 entries. Goal: under 1 ms per entry. The journals live in the temporary
// folder; the service's own folder is /var/tmp on Linux.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/restore_journal.h"
#include "corvane/engine/restore_undo.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "journal_doubles.h"

namespace {

using namespace corvane;

std::filesystem::path FreshFolder(const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("corvane-bench-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  return folder;
}

void BM_JournalRecordEntry(benchmark::State& state) {
  const std::filesystem::path folder = FreshFolder("journal-record");
  platform::Platform& system = platform::DefaultPlatform();
  RestoreJournal journal(system.files, system.liveness, folder.string(), "tun-session.journal");
  int recorded = 0;
  for (auto _ : state) {
    if (!journal.Record(UndoEntry::DeleteRoute("203.0.113.10"))) {
      state.SkipWithError("could not record");
      break;
    }
    // A session records about ten; the file is closed now and then so it stays that small.
    if (++recorded % 16 == 0) {
      state.PauseTiming();
      journal.Close();
      state.ResumeTiming();
    }
  }
  journal.Close();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_JournalRecordEntry)->Unit(benchmark::kMicrosecond);

void BM_JournalReplay1000(benchmark::State& state) {
  ScopedDiagnosticSink quiet_diagnostics([](std::string_view) {});
  ScopedTunnelLogSink quiet_log([](std::string_view) {});
  const std::filesystem::path folder = FreshFolder("journal-replay");
  std::string text = FormatJournalHeader({99, 12345}) + "\n";
  for (int i = 0; i < 1000; ++i) {
    text += FormatUndoEntry(UndoEntry::DeleteRoute("10.0." + std::to_string(i / 250) + "." +
                                                   std::to_string(i % 250))) +
            "\n";
  }
  testing::ScriptedLiveness liveness;  // the writer, 99, has ended
  platform::RecordingCommandRunner tools(0);
  platform::RecordingSystemProxy proxy;
  RestoreJournal journal(platform::DefaultPlatform().files, liveness, folder.string(),
                         "tun-session.journal");
  const UndoAction undo = [&](const UndoEntry& entry) { return ApplyUndo(entry, {tools, proxy}); };
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(folder / "tun-session.journal", std::ios::binary) << text;
    state.ResumeTiming();
    if (journal.ReplayLeftover(undo) != RestoreJournal::Replay::kReplayed) {
      state.SkipWithError("not replayed");
      break;
    }
  }
  state.counters["seconds_per_entry"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_JournalReplay1000)->Unit(benchmark::kMillisecond);

}  // namespace
