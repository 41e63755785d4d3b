#include "corvane/platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvane::platform {

void PreferLargePages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // Transparent huge pages, where the system leaves them to the program's advice; only the
  // whole 2 MiB pages inside the buffer can be advised.
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (begin + size) & ~(kLargePage - 1);
  if (data == nullptr || first >= end) return;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  static_cast<void>(data);
  static_cast<void>(size);
#endif
}

}  // namespace corvane::platform
