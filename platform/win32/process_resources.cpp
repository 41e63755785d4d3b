#include "corvane/platform/process_resources.h"

#include <windows.h>

#include <tlhelp32.h>

#include "win32/handles.h"

namespace corvane::platform {

ProcessResources CurrentProcessResources() {
  ProcessResources resources;
  DWORD handles = 0;
  // A running process always holds some handles: a count of none means the system does not
  // keep one.
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0)
    resources.handles = handles;
  // The snapshot's own handle is open while the threads are counted, and closed before the
  // handle count above could see it again; it is not counted.
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return resources;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++resources.threads;
  }
  return resources;
}

}  // namespace corvane::platform
