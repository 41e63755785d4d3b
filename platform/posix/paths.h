#pragma once

#include "corvane/platform/paths.h"

namespace corvane::platform::posix {

// The tunnel log lives in /var/tmp/corvane/logs: a per-machine folder that survives reboots
// and that both a root service and a user's desktop session can reach. The user's data folder
// follows the XDG base directories; programs installed for everyone live below /opt.
class PosixPaths final : public Paths {
 public:
  TunnelLogLocation TunnelLog() override;
  std::string ExecutableDirectory() override;
  std::string ExecutablePath() override;
  std::string RoamingAppDataDirectory() override;
  std::string ProgramFilesDirectory() override;
  // /var/tmp/corvane/service and the XDG data home's "corvane", or both below
  // $CORVANE_DATA_HOME (an absolute path) when it is set, which keeps a test's data its own.
  std::string ServiceDataDirectory() override;
  std::string UserDataDirectory() override;
};

}  // namespace corvane::platform::posix
