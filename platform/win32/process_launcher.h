#pragma once

#include "corvane/platform/processes.h"

namespace corvane::platform::win32 {

// Starts children with CreateProcessW, hidden, giving a child exactly the pipe ends it is meant
// to have. Safe to use from several threads at once.
class Win32ProcessLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome Launch(const LaunchRequest& request) override;
};

}  // namespace corvane::platform::win32
