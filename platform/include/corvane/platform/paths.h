#pragma once

#include <string>

namespace corvane::platform {

struct TunnelLogLocation {
  std::string base_directory;
  std::string log_directory;
  std::string current_file;
  std::string previous_file;
};

// The fixed folders the system uses. Paths are UTF-8.
class Paths {
 public:
  virtual ~Paths() = default;
  virtual TunnelLogLocation TunnelLog() = 0;
  // The folder of the running executable, without a trailing separator.
  virtual std::string ExecutableDirectory() = 0;
  // The running executable's full path; empty when the system cannot tell.
  virtual std::string ExecutablePath() { return {}; }
  // The user's roaming application-data folder and the program-files folder, where programs
  // next to the application may also be installed; empty when the system names none.
  virtual std::string RoamingAppDataDirectory() { return {}; }
  virtual std::string ProgramFilesDirectory() { return {}; }
  // The tunnel service's own data folder under the machine's program data, and the folder of
  // the user's own data that stays on this machine (local, not roaming); empty when the system
  // names none. Neither is created here.
  virtual std::string ServiceDataDirectory() { return {}; }
  virtual std::string UserDataDirectory() { return {}; }
};

// The file name of an executable program: the stem with ".exe" on Windows, unchanged elsewhere.
std::string ExecutableFileName(const std::string& stem);

// The separator of path elements: a backslash on Windows, a slash elsewhere.
char PathSeparator();

}  // namespace corvane::platform
