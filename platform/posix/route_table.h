#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/routes.h"

namespace corvane::platform::posix {

// Parses the kernel's IPv4 routing table as /proc/net/route prints it. Rows that are not up
// or do not parse are skipped.
std::vector<Ipv4Route> ParseProcNetRoute(std::string_view text);

class ProcRouteTable final : public RouteTable {
 public:
  explicit ProcRouteTable(std::string path = "/proc/net/route") : path_(std::move(path)) {}
  std::vector<Ipv4Route> Ipv4Routes() override;

 private:
  std::string path_;
};

}  // namespace corvane::platform::posix
