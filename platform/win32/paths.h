#pragma once

#include "corvane/platform/paths.h"

namespace corvane::platform::win32 {

// The log's folders and files under `program_data` (the machine's ProgramData folder, as the
// system names it); nothing when that is unknown.
TunnelLogLocation TunnelLogUnder(const std::string& program_data);

class Win32Paths final : public Paths {
 public:
  // Under the system's ProgramData folder, which need not be on C:.
  TunnelLogLocation TunnelLog() override;
  std::string ExecutableDirectory() override;
  std::string ExecutablePath() override;
  std::string RoamingAppDataDirectory() override;
  std::string ProgramFilesDirectory() override;
  // "Corvane\service" under the common application data, "Corvane" under the user's local
  // application data.
  std::string ServiceDataDirectory() override;
  std::string UserDataDirectory() override;
};

}  // namespace corvane::platform::win32
