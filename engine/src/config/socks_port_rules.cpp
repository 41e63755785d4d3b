#include "corvane/engine/config/socks_port_rules.h"

#include <charconv>
#include <cstdint>

#include "corvane/engine/config/config_patterns.h"

namespace corvane::config {

std::optional<TextMatch> DirectPortMember(std::string_view text, const ContainerIndex& index,
                                          const TextSpan& object) {
  return patterns::PortMember().SearchAccepted(text, object.open, [&](const TextMatch& match) {
    if (match.begin > object.close) return false;
    const std::optional<TextSpan> container = index.InnermostAt(match.begin);
    return container && container->open == object.open;
  });
}

std::optional<TextMatch> PortOfObjectWithKey(std::string_view text, const ContainerIndex& index,
                                             const TextPattern& key) {
  std::optional<TextMatch> port;
  key.SearchAccepted(text, 0, [&](const TextMatch& match) {
    const std::optional<TextSpan> object = index.InnermostAt(match.begin);
    if (!object || text[object->open] != '{') return false;
    port = DirectPortMember(text, index, *object);
    return port.has_value();
  });
  return port;
}

std::optional<TextMatch> FirstInboundPort(std::string_view text, const ContainerIndex& index) {
  const std::optional<TextSpan> inbounds = TopLevelArray(text, "inbounds");
  if (!inbounds) return std::nullopt;
  for (const TextSpan& element : ObjectElements(text, *inbounds)) {
    if (auto port = DirectPortMember(text, index, element)) return port;
  }
  return std::nullopt;
}

std::optional<long> PortDigitsValue(std::string_view digits) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint16_t PortLow16(std::string_view digits) {
  // Arithmetic modulo 2^32 keeps the low 16 bits exact.
  std::uint32_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint16_t>(value);
}

}  // namespace corvane::config
