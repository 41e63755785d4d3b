#include "corvane/engine/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace corvane {
namespace {

std::mutex& SinkMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Guarded by SinkMutex(). Never destroyed, so late lines from static destructors still work.
DiagnosticSink& CurrentSink() {
  static DiagnosticSink* sink = new DiagnosticSink();
  return *sink;
}

void WriteToStandardError(std::string_view line) {
  std::string text;
  try {
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
  } catch (...) {
    return;
  }
  // One write per line, so lines from different threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Diagnostic(std::string_view line) {
  std::lock_guard lock(SinkMutex());
  DiagnosticSink& sink = CurrentSink();
  if (!sink) {
    WriteToStandardError(line);
    return;
  }
  try {
    sink(line);
  } catch (...) {
    // A diagnostic must never take its caller down.
  }
}

ScopedDiagnosticSink::ScopedDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(SinkMutex());
  previous_ = std::exchange(CurrentSink(), std::move(sink));
}

ScopedDiagnosticSink::~ScopedDiagnosticSink() {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(previous_);
}

}  // namespace corvane
