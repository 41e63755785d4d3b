#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::tun {

struct TrafficTotals {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

struct TrafficReading {
  // 0 and 0 when the output holds no "stat" array or no proxy counter.
  TrafficTotals totals;
  // Whether an object named the proxy uplink or downlink counter. Output without one (an error
  // text, an empty listing) says nothing about the traffic: a caller keeps its previous totals
  // rather than report a drop to 0.
  bool counter_found = false;
};

// The proxy outbound's totals from the core's JSON statistics listing: each object of the
// "stat" array whose name mentions the proxy uplink or downlink counter adds its value.
TrafficReading ParseTunStats(std::string_view output);

}  // namespace corvane::tun
