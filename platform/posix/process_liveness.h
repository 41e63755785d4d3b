#pragma once

#include <optional>
#include <string_view>

#include "corvane/platform/process_liveness.h"

namespace corvane::platform::posix {

// What /proc/PID/stat says of a process: its state letter and its start time in clock ticks
// since boot; nullopt for text that is not such a line.
struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The start time comes from /proc, which stays the same for a process's whole life and differs
// for a later process given the same id. A zombie (killed, not yet reaped) counts as gone.
class ProcLiveness final : public ProcessLiveness {
 public:
  ProcessStamp Current() override;
  bool IsRunning(const ProcessStamp& stamp) override;
};

}  // namespace corvane::platform::posix
