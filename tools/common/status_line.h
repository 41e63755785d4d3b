#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one line a person watching a connection reads each second, shared by the tools that show it.
namespace corvane::tools {

struct StatusReading {
  std::string_view state;  // "CONNECTED", "CONNECTING", ...
  std::int64_t connected_seconds = 0;
  std::uint64_t up_per_second = 0;
  std::uint64_t down_per_second = 0;
  std::uint64_t total_up = 0;
  std::uint64_t total_down = 0;
};

// Bytes in binary units with three significant figures at most: "512 B", "1.50 KiB", "20.0 MiB",
// "118 GiB".
std::string HumanBytes(std::uint64_t bytes);

// "H:MM:SS" (hours grow past 99 as needed); a negative count shows as 0:00:00.
std::string HumanDuration(std::int64_t seconds);

// "CONNECTED 0:01:05  up 1.20 KiB/s  down 3.40 MiB/s  sent 12.0 MiB  received 40.1 MiB".
std::string FormatStatusLine(const StatusReading& reading);

}  // namespace corvane::tools
