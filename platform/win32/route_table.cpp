#include "win32/route_table.h"

// Order matters: the IP Helper headers build on the Winsock definitions.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <vector>

namespace corvane::platform::win32 {
namespace {

class ForwardTable {
 public:
  ForwardTable() = default;
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;
  ~ForwardTable() {
    if (table_ != nullptr) FreeMibTable(table_);
  }
  PMIB_IPFORWARD_TABLE2* out() { return &table_; }
  const MIB_IPFORWARD_TABLE2* get() const { return table_; }

 private:
  PMIB_IPFORWARD_TABLE2 table_ = nullptr;
};

Ipv4Address ToAddress(const IN_ADDR& address) {
  // in_addr holds the octets in network order, the order the dotted text reads.
  Ipv4Address octets{};
  static_assert(sizeof(address) == octets.size());
  std::memcpy(octets.data(), &address, octets.size());
  return octets;
}

class InterfaceTable {
 public:
  InterfaceTable() = default;
  InterfaceTable(const InterfaceTable&) = delete;
  InterfaceTable& operator=(const InterfaceTable&) = delete;
  ~InterfaceTable() {
    if (table_ != nullptr) FreeMibTable(table_);
  }
  PMIB_IPINTERFACE_TABLE* out() { return &table_; }
  const MIB_IPINTERFACE_TABLE* get() const { return table_; }

 private:
  PMIB_IPINTERFACE_TABLE table_ = nullptr;
};

// Windows chooses between routes by the sum of the route's metric and its interface's metric.
// The whole interface table is read once rather than GetIpInterfaceEntry per route: besides
// being one call, the per-entry function is an aborting stub in Wine 8, whereas the table
// call fails cleanly there (and the route metrics are then used alone).
std::map<ULONG64, std::uint32_t> InterfaceMetrics() {
  std::map<ULONG64, std::uint32_t> metrics;
  InterfaceTable table;
  if (GetIpInterfaceTable(AF_INET, table.out()) != NO_ERROR || table.get() == nullptr) {
    return metrics;
  }
  for (ULONG i = 0; i < table.get()->NumEntries; ++i) {
    const MIB_IPINTERFACE_ROW& row = table.get()->Table[i];
    metrics[row.InterfaceLuid.Value] = static_cast<std::uint32_t>(row.Metric);
  }
  return metrics;
}

std::uint32_t SaturatingSum(std::uint32_t a, std::uint32_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return a > kMax - b ? kMax : a + b;
}

std::vector<Ipv4Route> ReadRoutes() {
  ForwardTable table;
  if (GetIpForwardTable2(AF_INET, table.out()) != NO_ERROR || table.get() == nullptr) return {};

  std::vector<Ipv4Route> routes;
  routes.reserve(table.get()->NumEntries);
  const std::map<ULONG64, std::uint32_t> interface_metrics = InterfaceMetrics();
  for (ULONG i = 0; i < table.get()->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table.get()->Table[i];
    if (row.DestinationPrefix.Prefix.si_family != AF_INET) continue;
    Ipv4Route route;
    route.destination = ToAddress(row.DestinationPrefix.Prefix.Ipv4.sin_addr);
    route.prefix_length = static_cast<std::uint8_t>(row.DestinationPrefix.PrefixLength);
    route.gateway =
        row.NextHop.si_family == AF_INET ? ToAddress(row.NextHop.Ipv4.sin_addr) : Ipv4Address{};
    const auto interface_metric = interface_metrics.find(row.InterfaceLuid.Value);
    route.metric = interface_metric == interface_metrics.end()
                       ? static_cast<std::uint32_t>(row.Metric)
                       : SaturatingSum(row.Metric, interface_metric->second);
    routes.push_back(route);
  }
  return routes;
}

}  // namespace

std::vector<Ipv4Route> Win32RouteTable::Ipv4Routes() {
  try {
    return ReadRoutes();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane::platform::win32
