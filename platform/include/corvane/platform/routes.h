#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;

struct Ipv4Route {
  Ipv4Address destination{};
  std::uint8_t prefix_length = 0;
  Ipv4Address gateway{};     // 0.0.0.0 for an on-link route
  std::uint32_t metric = 0;  // what the system compares to choose between routes
};

// The system's IPv4 routing table, read only.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Empty when the table cannot be read.
  virtual std::vector<Ipv4Route> Ipv4Routes() = 0;
};

}  // namespace corvane::platform
