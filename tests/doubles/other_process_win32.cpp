/*
 * Windows versions of the process probes: liveness is a zero-timeout wait on a SYNCHRONIZE handle,
 * and ending is TerminateProcess with exit code 1.
 */
#include <windows.h>

#include "other_process.h"

namespace corvane::testing {

bool ProcessIsAlive(std::uint32_t pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An id that cannot be opened counts as not alive.
  if (process == nullptr) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

bool EndProcessById(std::uint32_t pid) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, 1) != FALSE;
  CloseHandle(process);
  return ended;
}

}  // namespace corvane::testing
