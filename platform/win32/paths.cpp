#include "win32/paths.h"

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {

// The tunnel service runs as LocalSystem, whose profile folders differ from the user's; a folder
// under ProgramData is where both the service and the user's tools find the log. It is asked of
// the system: on a machine whose Windows lives on another drive, "C:\ProgramData" may be a folder
// any user created.
TunnelLogLocation TunnelLogUnder(const std::string& program_data) {
  if (program_data.empty()) return TunnelLogLocation{};
  TunnelLogLocation location;
  location.base_directory = program_data + "\\Corvane";
  location.log_directory = location.base_directory + "\\logs";
  location.current_file = location.log_directory + "\\tunnel.log";
  location.previous_file = location.current_file + ".old";
  return location;
}

std::string Win32Paths::ExecutablePath() {
  try {
    // Long-path-aware processes may have module paths beyond MAX_PATH; the limit of a
    // UNICODE_STRING (32767 characters) bounds the growth.
    constexpr DWORD kLongest = 32768;
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD size = static_cast<DWORD>(buffer.size());
      const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
      if (length == 0) return std::string();
      if (length < size) return WideToUtf8(std::wstring_view(buffer.data(), length));
      // Truncated: the full path did not fit.
      if (size >= kLongest) return std::string();
      buffer.resize(std::min<DWORD>(size * 2, kLongest));
    }
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string Win32Paths::ExecutableDirectory() {
  const std::string path = ExecutablePath();
  // For a program in a drive's root this leaves "C:", which still joins with "\\name".
  const auto separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return std::string();
  return path.substr(0, separator);
}

namespace {

std::string ShellFolder(int folder) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return WideToUtf8(path);
}

std::string ProgramDataFolder() { return ShellFolder(CSIDL_COMMON_APPDATA); }

}  // namespace

TunnelLogLocation Win32Paths::TunnelLog() {
  try {
    return TunnelLogUnder(ProgramDataFolder());
  } catch (const std::exception&) {
    return TunnelLogLocation{};
  }
}

std::string Win32Paths::RoamingAppDataDirectory() { return ShellFolder(CSIDL_APPDATA); }

std::string Win32Paths::ProgramFilesDirectory() { return ShellFolder(CSIDL_PROGRAM_FILES); }

std::string Win32Paths::ServiceDataDirectory() {
  const std::string program_data = ProgramDataFolder();
  return program_data.empty() ? std::string() : program_data + "\\Corvane\\service";
}

std::string Win32Paths::UserDataDirectory() {
  const std::string local = ShellFolder(CSIDL_LOCAL_APPDATA);
  return local.empty() ? std::string() : local + "\\Corvane";
}

}  // namespace corvane::platform::win32

namespace corvane::platform {

std::string ExecutableFileName(const std::string& stem) { return stem + ".exe"; }

char PathSeparator() { return '\\'; }

}  // namespace corvane::platform
