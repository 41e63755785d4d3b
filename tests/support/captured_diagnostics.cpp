#include "captured_diagnostics.h"

namespace corvane::testing {

CapturedDiagnostics::CapturedDiagnostics()
    : sink_([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }) {}

std::vector<std::string> CapturedDiagnostics::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace corvane::testing
