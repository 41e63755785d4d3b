#pragma once

#include <optional>
#include <string>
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

// The kernel's id of the current boot (/proc/sys/kernel/random/boot_id without its line feed);
// empty when it cannot be read or is not a boot identity.
std::string CurrentBootId();

// The start time comes from /proc, which stays the same for a process's whole life and differs
// for a later process given the same id; since it counts from the boot, the boot id goes with
// it. /proc/PID/stat is readable without rights to the process; where /proc hides other
// accounts' processes (hidepid), one that kill() may not signal is judged by its boot alone.
// A zombie (killed, not yet reaped) counts as gone.
class ProcLiveness final : public ProcessLiveness {
 public:
  ProcessStamp Current() override;
  bool IsRunning(const ProcessStamp& stamp) override;
};

}  // namespace corvane::platform::posix
