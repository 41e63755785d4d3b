/*
 * Checks liveness before the deadline on each pass, so a process that ends right at the bound
 * still counts as gone; polls every 10 ms.
 */
#include "other_process.h"

#include <thread>

namespace corvane::testing {

bool WaitUntilProcessGone(std::uint32_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!ProcessIsAlive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvane::testing
