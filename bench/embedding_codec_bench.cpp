// The standard method codec on what the plugin carries: a "startVless" call with a 1 MiB
// configuration (host to plugin), and a status event (plugin to host, several times a second).
// Goals: the 1 MiB call decoded in under 1 ms; a status event encoded in under 2 us.
#include <benchmark/benchmark.h>

#include "config_corpus.h"
#include "flutter/encodable_value.h"
#include "flutter/method_result_functions.h"
#include "flutter/standard_method_codec.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// The "config" string is built by LargeConfig at this size, so the start call's arguments are
// about 1 MiB, plus a few bytes for "mode" and "bypassLan".
constexpr std::size_t kConfigBytes = 1 << 20;

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// Each call builds a new 1 MiB configuration, so the benchmarks call this once, outside their
// timed loops.
flutter::MethodCall<EncodableValue> StartCall() {
  return flutter::MethodCall<EncodableValue>(
      "startVless",
      std::make_unique<EncodableValue>(EncodableMap{
          {EncodableValue("config"), EncodableValue(corvane::testing::LargeConfig(kConfigBytes))},
          {EncodableValue("mode"), EncodableValue("tun")},
          {EncodableValue("bypassLan"), EncodableValue(true)},
      }));
}

// Four counters and a state string; the explicit int64_t values keep every number a 64-bit integer
// in the list.
EncodableValue StatusEvent() {
  return EncodableValue(
      EncodableList{EncodableValue(int64_t{123456789012}), EncodableValue(int64_t{98765432109}),
                    EncodableValue(int64_t{1048576}), EncodableValue(int64_t{524288}),
                    EncodableValue("connected")});
}

// Only encoding is timed: the call is built once, and each iteration encodes it into a new byte
// buffer.
void BM_EncodeStartCall1MiB(benchmark::State& state) {
  const auto call = StartCall();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = Codec().EncodeMethodCall(call);
    // The size is the same on every iteration because the call never changes, so the last one
    // gives the bytes per iteration for the throughput figure.
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeStartCall1MiB)->Unit(benchmark::kMicrosecond);

void BM_DecodeStartCall1MiB(benchmark::State& state) {
  // Encoded once before the loop, so the loop times only DecodeMethodCall on the same buffer.
  const auto bytes = Codec().EncodeMethodCall(StartCall());
  for (auto _ : state) {
    auto call = Codec().DecodeMethodCall(*bytes);
    // Passing the arguments to DoNotOptimize makes the decoded map count as used.
    benchmark::DoNotOptimize(call->arguments());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_DecodeStartCall1MiB)->Unit(benchmark::kMicrosecond);

void BM_EncodeStatusEvent(benchmark::State& state) {
  const EncodableValue event = StatusEvent();
  std::size_t size = 0;
  for (auto _ : state) {
    // The status event is encoded as a success envelope around the list.
    auto bytes = Codec().EncodeSuccessEnvelope(&event);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeStatusEvent)->Unit(benchmark::kNanosecond);

void BM_DecodeStatusEvent(benchmark::State& state) {
  const EncodableValue event = StatusEvent();
  const auto bytes = Codec().EncodeSuccessEnvelope(&event);
  int successes = 0;
  // The success handler counts each decoded envelope. Error and not-implemented handlers are null
  // because a success envelope never reaches them.
  flutter::MethodResultFunctions<EncodableValue> result(
      [&successes](const EncodableValue*) { ++successes; }, nullptr, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Codec().DecodeAndProcessResponseEnvelope(bytes->data(), bytes->size(), &result));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
  // Marking the count as used makes the handler's work count as observed.
  benchmark::DoNotOptimize(successes);
}
BENCHMARK(BM_DecodeStatusEvent)->Unit(benchmark::kNanosecond);

}  // namespace
