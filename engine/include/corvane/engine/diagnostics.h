#pragma once

#include <functional>
#include <string_view>

namespace corvane {

// The system's standard-error diagnostics: single lines, each naming its component. Every
// such line goes through here, so a process can redirect them and tests can assert on them.
void Diagnostic(std::string_view line);

using DiagnosticSink = std::function<void(std::string_view line)>;

// Sends every diagnostic line to `sink` (standard error when empty) while the object lives,
// then restores the previous sink. A sink runs under the diagnostics lock: it must not emit
// diagnostics itself.
class ScopedDiagnosticSink {
 public:
  explicit ScopedDiagnosticSink(DiagnosticSink sink);
  ~ScopedDiagnosticSink();
  ScopedDiagnosticSink(const ScopedDiagnosticSink&) = delete;
  ScopedDiagnosticSink& operator=(const ScopedDiagnosticSink&) = delete;

 private:
  DiagnosticSink previous_;
};

}  // namespace corvane
