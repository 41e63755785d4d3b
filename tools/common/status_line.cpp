/*
 * Formats byte counts in binary units and second counts as H:MM:SS, then joins a state word, the
 * elapsed time, per-second rates and totals into one status line.
 */
#include "status_line.h"

#include <array>
#include <cstdio>

namespace corvane::tools {

std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Rounding to the shown precision may reach 1024 (1023.9 KiB shows as "1024"): step up then.
  while (unit + 1 < kUnits.size() && value >= 1023.5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  // The cut-offs keep three figures. For example, 9.996 would print "10.00" with "%.2f", so it
  // takes "%.1f" and prints "10.0".
  const char* format = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
  std::snprintf(text, sizeof text, format, value, kUnits[unit]);
  return text;
}

std::string HumanDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[40];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string FormatStatusLine(const StatusReading& reading) {
  return std::string(reading.state) + " " + HumanDuration(reading.connected_seconds) + "  up " +
         HumanBytes(reading.up_per_second) + "/s  down " + HumanBytes(reading.down_per_second) +
         "/s  sent " + HumanBytes(reading.total_up) + "  received " +
         HumanBytes(reading.total_down);
}

}  // namespace corvane::tools
