/*
 * Records every line from a diagnostic sink in a mutex-guarded list and wakes waiters after each
 * one, so tests can copy the lines or block until a matching line appears.
 */
#include "captured_diagnostics.h"

#include <algorithm>

namespace corvane::testing {

CapturedDiagnostics::CapturedDiagnostics()
    : sink_([this](std::string_view line) {
        {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        }
        added_.notify_all();
      }) {}

std::vector<std::string> CapturedDiagnostics::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturedDiagnostics::WaitForLine(const std::function<bool(const std::string&)>& matches,
                                      std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate scans all lines, so a line that arrived before the call also counts.
  return added_.wait_for(lock, bound,
                         [&] { return std::any_of(lines_.begin(), lines_.end(), matches); });
}

}  // namespace corvane::testing
