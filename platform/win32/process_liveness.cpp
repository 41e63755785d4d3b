#include "win32/process_liveness.h"

#include <windows.h>

#include <optional>
#include <string>

#include "win32/handles.h"

namespace corvane::platform::win32 {
namespace {

std::uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint64_t> CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return FromFileTime(created);
}

// Read once: the boot does not change while this process runs, and a stamp must stay equal to
// itself, which a fresh derivation (moving with every clock adjustment) would not.
const std::string& ThisBoot() {
  static const std::string boot = [] {
    const std::uint64_t time = CurrentBootTime();
    return time == 0 ? std::string() : std::to_string(time);
  }();
  return boot;
}

}  // namespace

std::uint64_t CurrentBootTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t since_boot = GetTickCount64() * 10'000;
  const std::uint64_t clock = FromFileTime(now);
  return clock > since_boot ? clock - since_boot : 0;
}

ProcessStamp Win32ProcessLiveness::Current() {
  ProcessStamp stamp;
  stamp.id = GetCurrentProcessId();
  stamp.start = CreationTime(GetCurrentProcess()).value_or(0);
  stamp.boot = ThisBoot();
  return stamp;
}

bool Win32ProcessLiveness::IsRunning(const ProcessStamp& stamp) {
  if (stamp.id == 0) return false;
  ProcessObservation seen;
  seen.boot = RelateBootTimes(stamp.boot, stamp.start, CurrentBootTime());
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, stamp.id));
  if (!process) {
    // An id that names no process is an invalid parameter.
    const DWORD error = GetLastError();
    seen.open = error == ERROR_INVALID_PARAMETER ? ProcessOpen::kNoSuchProcess
                : error == ERROR_ACCESS_DENIED   ? ProcessOpen::kAccessDenied
                                                 : ProcessOpen::kOtherError;
    return StillRuns(stamp, seen);
  }
  seen.open = ProcessOpen::kOpened;
  DWORD exit_code = 0;
  seen.ended = GetExitCodeProcess(process.get(), &exit_code) && exit_code != STILL_ACTIVE;
  seen.start = CreationTime(process.get());
  return StillRuns(stamp, seen);
}

}  // namespace corvane::platform::win32
