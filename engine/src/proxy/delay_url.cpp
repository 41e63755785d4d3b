/*
 * Parses an http or https URL into a DelayTarget for a delay probe. The scheme sets `secure`. The
 * authority, with any user part removed, is split into host and port. The host is sorted into a
 * bracketed IPv6 literal, a dotted IPv4 address or a name. The path defaults to "/", and a Host
 * header value is built last. Each helper parser returns nullopt on any malformed piece, and that
 * makes the whole parse fail.
 */
#include "corvane/engine/proxy/delay_url.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace corvane::proxy {
namespace {

// ASCII-only case folding. The sizes are compared first, so std::equal never reads past the end of
// b.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Accepts at most 5 digits, so any accepted text fits in unsigned before the range check. Leading
// zeros are allowed ("0080" gives 80). A sign is rejected, because from_chars takes no '+' and
// takes '-' only for signed types.
template <typename Number>
std::optional<Number> DecimalOf(std::string_view digits, Number largest) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Every character must be a digit, and the value must not exceed largest. For example, "256"
  // fails with largest 255.
  if (error != std::errc() || end != digits.data() + digits.size() || value > largest) {
    return std::nullopt;
  }
  return static_cast<Number>(value);
}

// Needs exactly four dot-separated parts. "1.2.3" fails at the third part, which has no dot but is
// not last. "1.2.3.4.5" fails at the fourth part, which still has a dot.
std::optional<std::array<std::uint8_t, 4>> Ipv4Bytes(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == bytes.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // Parts longer than 3 characters are refused even when their value fits, so "0001" fails.
    // Empty parts, as in "1..2.3", fail in DecimalOf.
    if (part.size() > 3) return std::nullopt;
    const std::optional<std::uint8_t> value = DecimalOf<std::uint8_t>(part, 255);
    if (!value) return std::nullopt;
    bytes[i] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return bytes;
}

// Takes 1 to 4 hex digits of either case, so the value always fits 16 bits. A "0x" prefix stops
// from_chars at the 'x' and is rejected.
std::optional<std::uint16_t> HexGroup(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The groups of one side of "::" (which may end in a dotted quad, counted as two groups).
std::optional<std::vector<std::uint16_t>> Ipv6Groups(std::string_view text, bool may_end_in_ipv4) {
  std::vector<std::uint16_t> groups;
  // An empty side yields zero groups, as when "::" opens or closes the address. A trailing single
  // colon still fails, because its empty last part reaches HexGroup.
  if (text.empty()) return groups;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    // A dotted quad is accepted only as the final part, and only where the caller allows it.
    if (colon == std::string_view::npos && may_end_in_ipv4 &&
        part.find('.') != std::string_view::npos) {
      const auto v4 = Ipv4Bytes(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    const std::optional<std::uint16_t> group = HexGroup(part);
    if (!group) return std::nullopt;
    groups.push_back(*group);
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> Ipv6Bytes(std::string_view text) {
  const std::size_t gap = text.find("::");
  std::optional<std::vector<std::uint16_t>> head;
  std::optional<std::vector<std::uint16_t>> tail;
  if (gap == std::string_view::npos) {
    head = Ipv6Groups(text, true);
    tail = std::vector<std::uint16_t>();
    // Without "::", all 8 groups must be written out, and a trailing dotted quad counts as two of
    // them.
    if (!head || head->size() != 8) return std::nullopt;
  } else {
    // A second "::" is rejected. Searching from gap + 1 also rejects ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    head = Ipv6Groups(text.substr(0, gap), false);
    tail = Ipv6Groups(text.substr(gap + 2), true);
    // With "::", at most 7 explicit groups are allowed, since the gap must stand for at least one
    // zero group.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  const auto put = [&bytes](std::size_t index, std::uint16_t group) {
    bytes[2 * index] = static_cast<std::uint8_t>(group >> 8);
    bytes[2 * index + 1] = static_cast<std::uint8_t>(group & 0xff);
  };
  for (std::size_t i = 0; i < head->size(); ++i) put(i, (*head)[i]);
  // The tail is right-aligned. For "1::2", group 0 is 1, group 7 is 2, and groups 1 to 6 stay zero
  // from the array's initialisation.
  for (std::size_t i = 0; i < tail->size(); ++i) put(8 - tail->size() + i, (*tail)[i]);
  return bytes;
}

}  // namespace

std::optional<DelayTarget> ParseDelayUrl(std::string_view url) {
  // Any control character, space or DEL anywhere rejects the URL.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  DelayTarget target;
  const std::string_view scheme = url.substr(0, scheme_end);
  // The scheme match is case-insensitive, so "HTTPS" is accepted. Any scheme other than http or
  // https fails.
  if (EqualsIgnoringCase(scheme, "https")) {
    target.secure = true;
  } else if (!EqualsIgnoringCase(scheme, "http")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is dropped before the authority and path are split.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // rfind strips everything up to the last '@', so a user part that itself holds '@' is removed
  // whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is the text inside the brackets. After ']' there may be nothing, or ':' followed by
    // a port.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    const auto bytes = Ipv6Bytes(host);
    if (!bytes) return std::nullopt;
    target.host_kind = DelayTarget::HostKind::kIpv6;
    target.address = *bytes;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host.size() > kMaxUrlHost) return std::nullopt;
  if (target.host_kind == DelayTarget::HostKind::kName) {
    // A name that parses as a dotted quad becomes kIpv4, and its bytes fill the first four bytes
    // of address.
    if (const auto bytes = Ipv4Bytes(host)) {
      target.host_kind = DelayTarget::HostKind::kIpv4;
      std::copy(bytes->begin(), bytes->end(), target.address.begin());
    }
  }
  target.host = std::string(host);

  const std::uint16_t default_port = target.secure ? 443 : 80;
  target.port = default_port;
  // An empty port after ':' and an explicit port 0 both keep the scheme's default.
  if (!port_text.empty()) {
    const std::optional<std::uint16_t> port = DecimalOf<std::uint16_t>(port_text, 65535);
    if (!port) return std::nullopt;
    if (*port != 0) target.port = *port;
  }

  if (path.empty() || path.front() != '/') target.path.push_back('/');
  target.path.append(path);
  if (target.path.size() > kMaxUrlPath) return std::nullopt;
  const bool bracketed = target.host_kind == DelayTarget::HostKind::kIpv6;
  if (bracketed) target.host_header.push_back('[');
  target.host_header.append(target.host);
  if (bracketed) target.host_header.push_back(']');
  if (target.port != default_port) {
    target.host_header.push_back(':');
    target.host_header.append(std::to_string(target.port));
  }
  return target;
}

}  // namespace corvane::proxy
