#pragma once

#include <cstdint>

namespace corvane::platform {

// A process as another process can recognise it later: its id, and when it started, so that a
// new process that was given the same id after the first one ended is not taken for it.
struct ProcessStamp {
  std::uint32_t id = 0;
  std::uint64_t start = 0;  // in the system's own units; only compared for equality
  bool operator==(const ProcessStamp&) const = default;
};

class ProcessLiveness {
 public:
  virtual ~ProcessLiveness() = default;
  // The calling process.
  virtual ProcessStamp Current() = 0;
  // True while the process `stamp` names still runs. A process that exists but cannot be
  // examined counts as running: only a process known to be gone is reported gone.
  virtual bool IsRunning(const ProcessStamp& stamp) = 0;
};

}  // namespace corvane::platform
