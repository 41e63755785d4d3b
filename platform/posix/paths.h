#pragma once

#include "corvane/platform/paths.h"

namespace corvane::platform::posix {

// The tunnel log lives in /var/tmp/corvane/logs: a per-machine folder that survives reboots
// and that both a root service and a user's desktop session can reach.
class PosixPaths final : public Paths {
 public:
  TunnelLogLocation TunnelLog() override;
  std::string ExecutableDirectory() override;
};

}  // namespace corvane::platform::posix
