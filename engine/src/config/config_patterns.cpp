/*
 * Builds each text pattern the configuration rewrites search for, once, as a function-local static
 * that is returned by reference; C++ guarantees that such statics are initialised only once, even
 * when several threads ask at the same time. Member assembles the common shape: a quoted key,
 * optional white space, a colon, optional white space, then the value element. The accessors
 * combine these shapes through the TextPattern constructors: plain sequences, gaps with a stated
 * bound, gaps without one, and a captured gap. The key text is placed between quotes exactly as
 * given, so every key here must be a plain name without characters that would need escaping.
 */
#include "corvane/engine/config/config_patterns.h"

#include <array>

namespace corvane::config::patterns {
namespace {

using E = TextPattern::Element;
using P = TextPattern;

// "key"\s*:\s*  followed by `value`
std::vector<E> Member(const char* key, E value) {
  return {P::Literal(std::string("\"") + key + "\""), P::Spaces(), P::Literal(":"), P::Spaces(),
          std::move(value)};
}
// Without a value element, a match ends where the member's value begins, so a caller can read or
// insert at that position; ApiKey relies on this.
std::vector<E> Member(const char* key) {
  return {P::Literal(std::string("\"") + key + "\""), P::Spaces(), P::Literal(":"), P::Spaces()};
}

}  // namespace

const TextPattern& PanelHost() {
  static const P pattern = P::Sequence(Member("panelHost", P::QuotedValue()), true);
  return pattern;
}
const TextPattern& BypassList() {
  static const P pattern = P::Sequence(Member("bypassSubnets", P::BracketBody()), true);
  return pattern;
}
const TextPattern& ListItem() {
  static const P pattern = P::Sequence({P::QuotedValue()});
  return pattern;
}
const TextPattern& Ipv6LoopbackListen() {
  static const P pattern = P::Sequence(Member("listen", P::Literal("\"[::1]\"")));
  return pattern;
}

// `order` is 1-based: order 1 selects the "outbounds" form and order 5 selects the WireGuard
// "endpoint" form. The array's at() throws std::out_of_range for any order outside
// 1..kServerAddressPatterns; order 0 wraps to the largest size_t value and is rejected in the same
// way.
const TextPattern& ServerAddress(int order) {
  static const std::array<P, kServerAddressPatterns> patterns = {
      P::BoundedGap({P::Literal("\"outbounds\"")}, 2000, Member("address", P::QuotedValue())),
      P::BoundedGap(Member("protocol",
                           P::QuotedWord({"vless", "vmess", "trojan", "shadowsocks", "hysteria"})),
                    1000, Member("address", P::QuotedValue())),
      P::BoundedGap({P::Literal("\"vnext\"")}, 1000, Member("address", P::QuotedValue())),
      P::BoundedGap({P::Literal("\"servers\"")}, 1000, Member("address", P::QuotedValue())),
      P::BoundedGap(Member("protocol", P::Literal("\"wireguard\"")), 2000,
                    Member("endpoint", P::QuotedValue())),
  };
  return patterns.at(static_cast<std::size_t>(order - 1));
}

// Accepts any of the three tag spellings and may look arbitrarily far ahead for the port, unlike
// the two bounded TUN fallbacks below.
const TextPattern& TunTaggedSocksPort() {
  static const P pattern = P::UnboundedGap(
      Member("tag", P::QuotedWord({"in_proxy", "socks-in", "socks"})), Member("port", P::Digits()));
  return pattern;
}
const TextPattern& TunSocksProtocolPort() {
  static const P pattern =
      P::BoundedGap(Member("protocol", P::Literal("\"socks\"")), 500, Member("port", P::Digits()));
  return pattern;
}
const TextPattern& TunReverseSocksPort() {
  // The reverse order covers inbounds that write "port" before "protocol".
  static const P pattern =
      P::BoundedGap(Member("port", P::Digits()), 300, Member("protocol", P::Literal("\"socks\"")));
  return pattern;
}

const TextPattern& TunSocksTag() {
  static const P pattern =
      P::Sequence(Member("tag", P::QuotedWord({"in_proxy", "socks-in", "socks"})));
  return pattern;
}
const TextPattern& ProxySocksTag() {
  static const P pattern = P::Sequence(Member("tag", P::Literal("\"in_proxy\"")));
  return pattern;
}
const TextPattern& SocksProtocol() {
  static const P pattern = P::Sequence(Member("protocol", P::Literal("\"socks\"")));
  return pattern;
}

const TextPattern& ProxyTaggedPort() {
  static const P pattern =
      P::UnboundedGap(Member("tag", P::Literal("\"in_proxy\"")), Member("port", P::Digits()));
  return pattern;
}
const TextPattern& ProxySocksProtocolPort() {
  static const P pattern =
      P::UnboundedGap(Member("protocol", P::Literal("\"socks\"")), Member("port", P::Digits()));
  return pattern;
}
const TextPattern& ProxyInboundsPort() {
  static const P pattern =
      P::UnboundedGap({P::Literal("\"inbounds\"")}, Member("port", P::Digits()));
  return pattern;
}

const TextPattern& PortMember() {
  static const P pattern = P::Sequence(Member("port", P::Digits()));
  return pattern;
}
const TextPattern& LoopbackPort() {
  // Matches a loopback address followed by a port anywhere in the text, not only inside a member
  // value.
  static const P pattern = P::Sequence(
      {P::Literal("127.0.0.1"), P::Spaces(), P::Literal(":"), P::Spaces(), P::Digits()});
  return pattern;
}
const TextPattern& ApiKey() {
  static const P pattern = P::Sequence(Member("api"));
  return pattern;
}
const TextPattern& LogObject() {
  static const P pattern = P::Sequence(Member("log", P::Literal("{")));
  return pattern;
}
const TextPattern& ApiBody() {
  static const P pattern = P::CapturedGap(Member("api", P::Literal("{")), {P::Literal("}")}, true);
  return pattern;
}
const TextPattern& ListenValue() {
  static const P pattern = P::Sequence(Member("listen", P::QuotedValue()));
  return pattern;
}
const TextPattern& AddressValue() {
  static const P pattern = P::Sequence(Member("address", P::QuotedValue()));
  return pattern;
}

}  // namespace corvane::config::patterns
