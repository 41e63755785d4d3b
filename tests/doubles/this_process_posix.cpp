/*
 * POSIX version: the id getpid reports, cast to 32 bits unsigned.
 */
#include <unistd.h>

#include "this_process.h"

namespace corvane::testing {

std::uint32_t ThisProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace corvane::testing
