/*
 * Finds the remote server's host among a configuration's outbounds and the local SOCKS port the
 * tunnel should use, logging each result. ExtractServerAddress tries the numbered server address
 * patterns in order, keeps only matches inside the top-level "outbounds" array when that array
 * exists, cuts the host out of the captured value and skips loopback hosts. DetectTunSocksPort
 * falls back from a tagged inbound to an object with the SOCKS protocol, then to a reverse search
 * pattern, and finally to the default port.
 */
#include "corvane/engine/config/server_discovery.h"

#include <array>

#include "corvane/engine/config/config_patterns.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/socks_port_rules.h"
#include "corvane/engine/diagnostics.h"

namespace corvane::config {
namespace {

// "[::1]:443" gives "::1" and "example.org:443" gives "example.org"; a value with two or more
// colons outside brackets, such as a bare IPv6 address, comes back whole.
std::string_view HostOf(std::string_view candidate) {
  if (candidate.size() > 2 && candidate.front() == '[') {
    const std::size_t close = candidate.find(']');
    if (close != std::string_view::npos) return candidate.substr(1, close - 1);
  }
  const std::size_t colon = candidate.find(':');
  if (colon != std::string_view::npos && candidate.find(':', colon + 1) == std::string_view::npos) {
    return candidate.substr(0, colon);
  }
  return candidate;
}

bool IsRejectedHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

std::string ExtractServerAddress(std::string_view config) {
  // Only an outbound's address is the server's: a DNS server object elsewhere has an
  // "address" too.
  const std::optional<TextSpan> outbounds = TopLevelArray(config, "outbounds");
  for (int order = 1; order <= patterns::kServerAddressPatterns; ++order) {
    const TextPattern& pattern = patterns::ServerAddress(order);
    const std::optional<TextMatch> match =
        pattern.SearchAccepted(config, 0, [&](const TextMatch& found) {
          if (!outbounds) return true;
          // For the first pattern the check starts at the capture, not at the match's begin, so
          // that match may begin before the array opens as long as its captured value lies inside
          // it.
          const std::size_t first = order == 1 ? found.capture_begin : found.begin;
          return first > outbounds->open && found.end <= outbounds->close;
        });
    if (!match) continue;
    const std::string_view host = HostOf(match->Capture(config));
    // A loopback host moves on to the next pattern rather than to a later match of the same
    // pattern.
    if (IsRejectedHost(host)) continue;
    Diagnostic("VPN Service: Extracted server address: " + std::string(host));
    return std::string(host);
  }
  return {};
}

std::uint16_t DetectTunSocksPort(std::string_view config) {
  std::uint16_t port = kDefaultSocksPort;
  if (auto tagged = PortOfObjectWithKey(config, patterns::TunSocksTag())) {
    // PortLow16 keeps only the low 16 bits, so digits above 65535 wrap instead of failing.
    port = PortLow16(tagged->Capture(config));
    Diagnostic("VPN Service: Found tagged SOCKS inbound on port " + std::to_string(port));
  } else if (auto protocol = PortOfObjectWithKey(config, patterns::SocksProtocol())) {
    port = PortLow16(protocol->Capture(config));
    Diagnostic("VPN Service: Found SOCKS protocol on port " + std::to_string(port));
  } else if (auto reverse = patterns::TunReverseSocksPort().Search(config)) {
    port = PortLow16(reverse->Capture(config));
    Diagnostic("VPN Service: Found SOCKS port (reverse search) " + std::to_string(port));
  } else {
    Diagnostic(
        "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
        std::to_string(kDefaultSocksPort));
  }
  Diagnostic("VPN Service: Xray SOCKS port detected as " + std::to_string(port));
  return port;
}

}  // namespace corvane::config
