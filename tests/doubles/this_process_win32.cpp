/*
 * Windows version: GetCurrentProcessId's value, already a 32-bit unsigned id.
 */
#include <windows.h>

#include "this_process.h"

namespace corvane::testing {

std::uint32_t ThisProcessId() { return GetCurrentProcessId(); }

}  // namespace corvane::testing
