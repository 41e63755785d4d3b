/*
 * Finds the processes that a given process started and that still run, for tests that check
 * nothing outlives a killed parent. ProcessCreationTime reads a live process's creation time as
 * one 64-bit FILETIME count, or 0. ChildrenOf walks a Toolhelp snapshot for entries naming the
 * parent's id and keeps only those created no earlier than the parent, because ids are reused.
 * ChildrenLeftAfter repeats that scan every 20 ms until nothing is left or time runs out.
 */
#include "process_tree.h"

#include <tlhelp32.h>

#include <thread>

#include "win32/handles.h"

namespace corvane::testing::win32 {

using platform::win32::UniqueHandle;

std::uint64_t ProcessCreationTime(DWORD pid) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return 0;
  DWORD code = 0;
  // An exited process gives 0, so ChildrenOf's comparison drops it whenever the parent's time is
  // above 0.
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return 0;
  // The two halves are joined into one count: a high part of 1 and a low part of 2 give
  // 0x100000002.
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::vector<DWORD> ChildrenOf(DWORD parent, std::uint64_t parent_created) {
  std::vector<DWORD> children;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parent) continue;
    if (ProcessCreationTime(entry.th32ProcessID) >= parent_created) {
      children.push_back(entry.th32ProcessID);
    }
  }
  return children;
}

std::vector<DWORD> ChildrenLeftAfter(DWORD parent, std::uint64_t parent_created,
                                     std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<DWORD> left = ChildrenOf(parent, parent_created);
    // The deadline is checked only after a scan, so the list returned is always from a scan made
    // at or after the deadline.
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::testing::win32
