#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls `condition` until it holds or `bound` has passed; true when it held. For outcomes that
// come from other threads or processes: a test waits for the very thing it then asserts.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds bound = std::chrono::milliseconds(20000),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace corvane::testing
