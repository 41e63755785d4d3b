#include "corvane/platform/local_time.h"

#include <time.h>

namespace corvane::platform {

// _localtime64_s fills a caller's tm, so concurrent callers never share the C runtime's static
// result. It refuses times before 1970 and after the year 3000; those give a zeroed tm.
std::tm ToLocalTime(std::time_t seconds) {
  std::tm result{};
  const __time64_t value = seconds;
  if (_localtime64_s(&result, &value) != 0) return std::tm{};
  return result;
}

}  // namespace corvane::platform
