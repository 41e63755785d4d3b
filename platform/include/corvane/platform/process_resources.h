#pragma once

#include <cstdint>
#include <optional>

namespace corvane::platform {

// What this process holds of the system now: its threads, and its open kernel handles (Windows)
// or file descriptors (elsewhere). For checks that work which has ended left nothing behind.
struct ProcessResources {
  std::uint32_t threads = 0;
  // Unknown where the system does not count them (Wine reports none at all).
  std::optional<std::uint32_t> handles;
};

ProcessResources CurrentProcessResources();

}  // namespace corvane::platform
