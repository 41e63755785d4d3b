#pragma once

#include <ctime>

namespace corvane::platform {

// Local broken-down time for seconds since the epoch (thread-safe, unlike std::localtime).
std::tm ToLocalTime(std::time_t seconds);

}  // namespace corvane::platform
