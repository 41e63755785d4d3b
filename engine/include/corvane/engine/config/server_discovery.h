#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::uint16_t kDefaultSocksPort = 10807;

// The remote server's host, so that its traffic can bypass the tunnel; empty when not found.
// Only an outbound's address counts when the configuration has a top-level "outbounds" array.
std::string ExtractServerAddress(std::string_view config);

// The port of the local SOCKS inbound tun2socks forwards to; 10807 when none is found.
std::uint16_t DetectTunSocksPort(std::string_view config);

}  // namespace corvane::config
