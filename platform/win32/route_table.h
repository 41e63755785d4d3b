#pragma once

#include "corvane/platform/routes.h"

namespace corvane::platform::win32 {

// The IPv4 forwarding table from the IP Helper API.
class Win32RouteTable final : public RouteTable {
 public:
  std::vector<Ipv4Route> Ipv4Routes() override;
};

}  // namespace corvane::platform::win32
