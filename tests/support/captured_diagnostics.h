#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "corvane/engine/diagnostics.h"

namespace corvane::testing {

// Collects every diagnostic line emitted while it lives.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics();
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_;
};

}  // namespace corvane::testing
