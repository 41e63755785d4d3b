/*
 * Turns the text of /proc/net/route into IPv4 routes. Each line after the header is split into
 * blank-separated fields, and the hex and decimal columns must parse whole. Rows that are down,
 * short or malformed are dropped. ProcRouteTable reads the file named by path_ and hands its text
 * to the parser, giving an empty list when the file cannot be opened or reading throws.
 */
#include "route_table.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

namespace corvane::platform::posix {
namespace {

constexpr unsigned kRouteUp = 0x1;

bool ParseHex(std::string_view text, std::uint32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, std::uint32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each address as the native integer holding the network-order bytes.
Ipv4Address ToAddress(std::uint32_t value) {
  Ipv4Address address{};
  // On a little-endian host the column 0101A8C0 parses to 0x0101A8C0, stored as bytes C0 A8 01 01,
  // that is 192.168.1.1.
  std::memcpy(address.data(), &value, address.size());
  return address;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<Ipv4Route> ParseProcNetRoute(std::string_view text) {
  std::vector<Ipv4Route> routes;
  // The first line is the column header and is skipped whatever it holds.
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const std::vector<std::string_view> fields = Fields(line);
    // Fields up to the mask at index 7 are needed; MTU, Window and IRTT are never read.
    if (fields.size() < 8) continue;
    std::uint32_t destination = 0, gateway = 0, flags = 0, metric = 0, mask = 0;
    if (!ParseHex(fields[1], destination) || !ParseHex(fields[2], gateway) ||
        !ParseHex(fields[3], flags) || !ParseDecimal(fields[6], metric) ||
        !ParseHex(fields[7], mask)) {
      continue;
    }
    if ((flags & kRouteUp) == 0) continue;
    Ipv4Route route;
    route.destination = ToAddress(destination);
    route.gateway = ToAddress(gateway);
    // The set bits of the mask give the prefix length: FFFFFF00 has 24 set bits, so the route is a
    // /24.
    route.prefix_length = static_cast<std::uint8_t>(std::popcount(mask));
    route.metric = metric;
    routes.push_back(route);
  }
  return routes;
}

std::vector<Ipv4Route> ProcRouteTable::Ipv4Routes() {
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return ParseProcNetRoute(text.str());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane::platform::posix
