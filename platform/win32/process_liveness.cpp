#include "win32/process_liveness.h"

#include <windows.h>

#include <optional>

#include "win32/handles.h"

namespace corvane::platform::win32 {
namespace {

std::optional<std::uint64_t> CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessStamp Win32ProcessLiveness::Current() {
  ProcessStamp stamp;
  stamp.id = GetCurrentProcessId();
  stamp.start = CreationTime(GetCurrentProcess()).value_or(0);
  return stamp;
}

bool Win32ProcessLiveness::IsRunning(const ProcessStamp& stamp) {
  if (stamp.id == 0) return false;
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, stamp.id));
  if (!process) {
    // An id that names no process is an invalid parameter; anything else (access denied to a
    // protected process) means it is there.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process.get(), &exit_code) && exit_code != STILL_ACTIVE) return false;
  const std::optional<std::uint64_t> created = CreationTime(process.get());
  return !created || *created == stamp.start;
}

}  // namespace corvane::platform::win32
