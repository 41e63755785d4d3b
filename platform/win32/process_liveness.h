#pragma once

#include "corvane/platform/process_liveness.h"

namespace corvane::platform::win32 {

// The start is the process's creation time, which a later process given the same id cannot
// share. A process that cannot be opened for lack of rights still exists, and counts as running.
class Win32ProcessLiveness final : public ProcessLiveness {
 public:
  ProcessStamp Current() override;
  bool IsRunning(const ProcessStamp& stamp) override;
};

}  // namespace corvane::platform::win32
