#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "corvane/engine/tun/tun_stats.h"

namespace corvane::proxy {

// Counter name to value, from one statistics query.
using StatsCounters = std::map<std::string, std::int64_t, std::less<>>;

// The counters of the core's statistics listing in its one-member-per-line form, read line by
// line (a line ends at a line feed): a line holding "name" starts a counter (its value 0 until a
// "value" line), a line holding "value" sets the value (the text after its colon up to a comma,
// read as a signed decimal number; 0 when that fails), and a line holding a closing brace stores
// the counter. Several of these may stand on one line, in that order.
StatsCounters ParseStatsMembers(std::string_view output);

// The traffic the user moved: the sums of the outbound counters (names beginning
// "outbound>>>"). Every byte leaves through exactly one outbound, while an inbound counter would
// count the same bytes a second time. A name holding "uplink" adds to the uplink, else one
// holding "downlink" to the downlink. `counter_found` tells whether any outbound counter of
// either direction was listed; negative values (no real byte count) add nothing.
tun::TrafficReading SumOutboundTraffic(const StatsCounters& counters);

}  // namespace corvane::proxy
