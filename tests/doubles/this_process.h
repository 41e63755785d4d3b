#pragma once

#include <cstdint>

namespace corvane::testing {

// The calling process's id, as the system reports it to the other end of a pipe or socket.
std::uint32_t ThisProcessId();

}  // namespace corvane::testing
