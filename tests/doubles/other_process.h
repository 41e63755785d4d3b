#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::testing {

// Whether the process with this id still runs (an ended one that waits to be reaped does not).
bool ProcessIsAlive(std::uint32_t pid);

// Polls ProcessIsAlive until the process is gone or `bound` has passed; true when it is gone.
bool WaitUntilProcessGone(std::uint32_t pid, std::chrono::milliseconds bound);

// Ends the process at once (cleanup of a test that expected it to be gone); false when it could
// not be ended.
bool EndProcessById(std::uint32_t pid);

}  // namespace corvane::testing
