#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::tun {

struct TrafficTotals {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

// The proxy outbound's totals from the core's JSON statistics listing: each object of the
// "stat" array whose name mentions the proxy uplink or downlink counter adds its value.
TrafficTotals ParseTunStats(std::string_view output);

}  // namespace corvane::tun
