#pragma once

#include "corvane/platform/paths.h"

namespace corvane::platform::win32 {

class Win32Paths final : public Paths {
 public:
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
