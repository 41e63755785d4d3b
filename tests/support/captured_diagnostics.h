#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
  // Waits, at most `bound`, until a line that `matches` has been emitted: for lines that come
  // from another thread (a session's, an output pump's), whose order to the test's own waits is
  // not given. True when such a line came.
  bool WaitForLine(const std::function<bool(const std::string&)>& matches,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_;
};

}  // namespace corvane::testing
