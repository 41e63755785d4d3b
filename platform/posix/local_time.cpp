/*
 * Converts epoch seconds to local calendar time; a failed conversion yields a value-initialized
 * tm.
 */
#include "corvane/platform/local_time.h"

#include <time.h>

namespace corvane::platform {

std::tm ToLocalTime(std::time_t seconds) {
  std::tm result{};
  if (::localtime_r(&seconds, &result) == nullptr) return std::tm{};
  return result;
}

}  // namespace corvane::platform
