/*
 * Resolves the program's own location and the fixed or environment-chosen folders for its logs and
 * data on POSIX systems. The executable path comes from /proc/self/exe; the data folders come from
 * CORVANE_DATA_HOME, XDG_DATA_HOME or HOME, each honoured only when it holds an absolute path.
 */
#include "paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane::platform::posix {

TunnelLogLocation PosixPaths::TunnelLog() {
  return TunnelLogLocation{"/var/tmp/corvane", "/var/tmp/corvane/logs",
                           "/var/tmp/corvane/logs/tunnel.log",
                           "/var/tmp/corvane/logs/tunnel.log.old"};
}

std::string PosixPaths::ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink appends no NUL and truncates without saying so, so a result that fills the whole
    // buffer may be cut short and is read again with twice the room; a failure gives an empty
    // path.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string PosixPaths::ExecutableDirectory() {
  const std::string path = ExecutablePath();
  const std::size_t slash = path.find_last_of('/');
  // A path without a slash, including the empty one from a failed lookup, maps to the current
  // directory, and a path such as /prog maps to /.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string PosixPaths::RoamingAppDataDirectory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // Relative values are ignored; with neither variable usable, the result is empty.
  if (data_home != nullptr && data_home[0] == '/') return data_home;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

std::string PosixPaths::ProgramFilesDirectory() { return "/opt"; }

namespace {

std::string ConfiguredDataHome() {
  const char* configured = std::getenv("CORVANE_DATA_HOME");
  return configured != nullptr && configured[0] == '/' ? std::string(configured) : std::string();
}

}  // namespace

std::string PosixPaths::ServiceDataDirectory() {
  const std::string configured = ConfiguredDataHome();
  return configured.empty() ? std::string("/var/tmp/corvane/service") : configured + "/service";
}

std::string PosixPaths::UserDataDirectory() {
  const std::string configured = ConfiguredDataHome();
  if (!configured.empty()) return configured + "/user";
  const std::string data_home = RoamingAppDataDirectory();
  return data_home.empty() ? std::string() : data_home + "/corvane";
}

}  // namespace corvane::platform::posix

namespace corvane::platform {

std::string ExecutableFileName(const std::string& stem) { return stem; }

char PathSeparator() { return '/'; }

}  // namespace corvane::platform
