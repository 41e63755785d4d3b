/*
 * Extracts the proxy's uplink and downlink byte totals from the text the core prints for a
 * statistics query. ParseTunStats scans from the '[' after the first "stat" key through each {...}
 * object in turn. It reads each object's name and digits with the two patterns and adds the value
 * to uplink or downlink when the name contains the matching counter name. counter_found separates
 * a reading that had at least one counter from output that had none.
 */
#include "corvane/engine/tun/tun_stats.h"

#include <charconv>

#include "corvane/engine/config/text_pattern.h"
#include "corvane/engine/xray_core.h"

namespace corvane::tun {
namespace {

using config::TextPattern;

const TextPattern& NamePattern() {
  // Matches "name" : "<text>" with optional spaces around the colon; the quoted text is the
  // capture.
  static const TextPattern pattern = TextPattern::Sequence(
      {TextPattern::Literal("\"name\""), TextPattern::Spaces(), TextPattern::Literal(":"),
       TextPattern::Spaces(), TextPattern::QuotedValue()});
  return pattern;
}

const TextPattern& ValuePattern() {
  // Same shape for "value", but the capture is a run of digits, so a negative or quoted value does
  // not match.
  static const TextPattern pattern = TextPattern::Sequence(
      {TextPattern::Literal("\"value\""), TextPattern::Spaces(), TextPattern::Literal(":"),
       TextPattern::Spaces(), TextPattern::Digits()});
  return pattern;
}

// A counter too large for 64 bits reads as 0: it cannot be a real byte count.
std::uint64_t ValueOf(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

TrafficReading ParseTunStats(std::string_view output) {
  TrafficReading reading;
  const std::size_t key = output.find("\"stat\"");
  if (key == std::string_view::npos) return reading;
  const std::size_t bracket = output.find('[', key);
  if (bracket == std::string_view::npos) return reading;
  for (std::size_t from = bracket + 1;;) {
    const std::size_t open = output.find('{', from);
    if (open == std::string_view::npos) break;
    // An object runs from its '{' to the first '}' after it.
    const std::size_t close = output.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view object = output.substr(open, close - open + 1);
    const auto name = NamePattern().Search(object);
    const auto value = ValuePattern().Search(object);
    const std::string_view name_text = name ? name->Capture(object) : std::string_view();
    // A missing or unmatched value counts as 0.
    const std::uint64_t amount = value ? ValueOf(value->Capture(object)) : 0;
    // Matching objects are summed: two uplink counters of 100 and 50 give 150. A matching name
    // with no value adds 0 but still sets counter_found.
    if (name_text.find(xray::kProxyUplinkCounter) != std::string_view::npos) {
      reading.totals.uplink += amount;
      reading.counter_found = true;
    } else if (name_text.find(xray::kProxyDownlinkCounter) != std::string_view::npos) {
      reading.totals.downlink += amount;
      reading.counter_found = true;
    }
    // The loop ends only when no further '{' or '}' is found.
    from = close + 1;
  }
  return reading;
}

}  // namespace corvane::tun
