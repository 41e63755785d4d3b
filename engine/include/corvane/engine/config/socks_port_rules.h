#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/text_pattern.h"

// Which "port" member belongs to a SOCKS inbound. A port is read from the inbound object
// itself, wherever in the object it stands, never from a later object.
namespace corvane::config {

// The first "port" member (text matching "port"\s*:\s*(\d+)) standing directly in `object`,
// not inside a nested object or array. Group 1 holds the digits.
std::optional<TextMatch> DirectPortMember(std::string_view text, const TextSpan& object);

// The first match of `key` whose enclosing object has a "port" member of its own (before or
// after the key), and that member. One pass over the text.
std::optional<TextMatch> PortOfObjectWithKey(std::string_view text, const TextPattern& key);

// The first "port" member standing directly in an element of the top-level "inbounds" array.
std::optional<TextMatch> FirstInboundPort(std::string_view text);

// The digits read as a signed 32-bit decimal number: nullopt when out of that range.
std::optional<long> PortDigitsValue(std::string_view digits);

// The port a run of digits names: the number's low 16 bits, whatever its size.
std::uint16_t PortLow16(std::string_view digits);

}  // namespace corvane::config
