#pragma once

#include <cstddef>

namespace corvane::platform {

// Asks that the memory [data, data + size), not yet used, be backed by large pages where the
// system offers them to any program. A configuration can be 16 MiB: in 4 KiB pages the first
// use of such a buffer costs thousands of page faults (about 70 ms measured on a virtual
// machine, more than the work done on the text), in 2 MiB pages a handful. Only a hint: the
// contents and the use of the memory do not change, and nothing is reported.
void PreferLargePages(void* data, std::size_t size);

}  // namespace corvane::platform
