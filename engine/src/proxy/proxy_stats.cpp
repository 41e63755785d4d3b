/*
 * Reads the statistics output of the xray core line by line into named counters, and sums the
 * outbound uplink and downlink counters. A counter is a "name" line, an optional "value" line and
 * a closing '}', which may all share one line. Sums add only positive values and stop at the
 * 64-bit maximum instead of wrapping.
 */
#include "corvane/engine/proxy/proxy_stats.h"

#include <charconv>
#include <limits>

namespace corvane::proxy {
namespace {

constexpr std::string_view kOutboundPrefix = "outbound>>>";

// Leading white space is skipped and text after the digits ignored; a value without digits,
// or beyond 64 bits, reads as 0.
std::int64_t LeadingInteger(std::string_view text) {
  // For example, "  123" gives 123, "abc" gives 0, and "-5" gives -5, which SaturatingAdd later
  // ignores.
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return 0;
  text.remove_prefix(first);
  // from_chars accepts no '+', so it is stripped first, and "+7" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : 0;
}

// Zero and negative values leave the total unchanged. A sum past the maximum stays at the maximum.
std::uint64_t SaturatingAdd(std::uint64_t total, std::int64_t value) {
  if (value <= 0) return total;
  const auto amount = static_cast<std::uint64_t>(value);
  return total > std::numeric_limits<std::uint64_t>::max() - amount
             ? std::numeric_limits<std::uint64_t>::max()
             : total + amount;
}

}  // namespace

StatsCounters ParseStatsMembers(std::string_view output) {
  StatsCounters counters;
  std::string name;
  std::int64_t value = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // The last line is processed even when it has no trailing newline.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

    if (const std::size_t key = line.find("\"name\""); key != std::string_view::npos) {
      const std::size_t colon = line.find(':', key + 6);
      const std::size_t open = colon == std::string_view::npos ? colon : line.find('"', colon);
      const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
      if (close != std::string_view::npos) {
        name.assign(line.substr(open + 1, close - open - 1));
        // A new name resets the value to 0, so a counter with no "value" line records 0.
        value = 0;
      }
    }
    if (const std::size_t key = line.find("\"value\""); key != std::string_view::npos) {
      const std::size_t colon = line.find(':', key + 7);
      if (colon != std::string_view::npos) {
        std::string_view rest = line.substr(colon + 1);
        // The value stops at a comma. For "value": 42, the result is 42, but a quoted "42" starts
        // with '"' and reads as 0.
        rest = rest.substr(0, rest.find(','));
        value = LeadingInteger(rest);
      }
    }
    if (line.find('}') != std::string_view::npos && !name.empty()) {
      // A repeated name overwrites the earlier entry. A '}' with no pending name records nothing.
      counters.insert_or_assign(std::move(name), value);
      name.clear();
    }
  }
  return counters;
}

tun::TrafficReading SumOutboundTraffic(const StatsCounters& counters) {
  tun::TrafficReading reading;
  for (const auto& [name, value] : counters) {
    // Only names starting with "outbound>>>" count. A name containing both words counts as uplink,
    // because uplink is checked first.
    if (!name.starts_with(kOutboundPrefix)) continue;
    if (name.find("uplink") != std::string::npos) {
      reading.totals.uplink = SaturatingAdd(reading.totals.uplink, value);
      // counter_found is set only when some counter matched. UpdateStats uses this to keep the
      // previous totals.
      reading.counter_found = true;
    } else if (name.find("downlink") != std::string::npos) {
      reading.totals.downlink = SaturatingAdd(reading.totals.downlink, value);
      reading.counter_found = true;
    }
  }
  return reading;
}

}  // namespace corvane::proxy
