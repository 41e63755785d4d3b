#pragma once

#include <cstdint>

#include "corvane/platform/process_liveness.h"

namespace corvane::platform::win32 {

// When the machine booted, in 100 ns units since 1601, as the clock tells it now minus the time
// since the boot; 0 when the clock cannot be read.
std::uint64_t CurrentBootTime();

// The start is the process's creation time, which a later process given the same id cannot
// share, and the boot is the boot time in decimal. A process that cannot be opened (another
// account's or a protected one) is judged by its boot alone: Windows names no creation time
// of a process to those who may not open it, so one of this boot stays counted as running.
class Win32ProcessLiveness final : public ProcessLiveness {
 public:
  ProcessStamp Current() override;
  bool IsRunning(const ProcessStamp& stamp) override;
};

}  // namespace corvane::platform::win32
