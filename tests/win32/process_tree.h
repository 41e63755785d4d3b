#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace corvane::testing::win32 {

// When a process was created, as a FILETIME count; 0 when it cannot be read (it is gone).
std::uint64_t ProcessCreationTime(DWORD pid);

// The processes that the process `parent` created and that still run, suspended ones included.
// Windows keeps a child's parent id after the parent ends, but ids are reused, so only processes
// created after `parent_created` (the parent's own creation time) count as its children.
std::vector<DWORD> ChildrenOf(DWORD parent, std::uint64_t parent_created);

// Polls ChildrenOf until none is left or `bound` has passed; returns those still left.
std::vector<DWORD> ChildrenLeftAfter(DWORD parent, std::uint64_t parent_created,
                                     std::chrono::milliseconds bound);

}  // namespace corvane::testing::win32
