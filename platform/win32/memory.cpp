#include "corvane/platform/memory.h"

namespace corvane::platform {

// Large pages on Windows need the "Lock pages in memory" privilege and memory of their own
// (VirtualAlloc with MEM_LARGE_PAGES); ordinary heap memory cannot be advised into them.
void PreferLargePages(void*, std::size_t) {}

}  // namespace corvane::platform
