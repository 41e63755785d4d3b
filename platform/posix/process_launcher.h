#pragma once

#include "corvane/platform/processes.h"

namespace corvane::platform::posix {

// posix_spawn with pipes. The command line is split by the Windows rules into argv, so the
// same command-line text runs the same program with the same arguments on both platforms;
// the program word is looked up in PATH when it holds no slash.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome Launch(const LaunchRequest& request) override;
};

}  // namespace corvane::platform::posix
