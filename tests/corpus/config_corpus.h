#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::testing {

// Client configurations of the shapes users paste: VLESS with Reality, VMess over WebSocket
// and TLS, Trojan, Shadowsocks, Hysteria 2, WireGuard with DNS-over-HTTPS servers.
const std::vector<std::string>& RealisticConfigs();

// A realistic configuration grown to about `bytes` with long routing lists and long strings
// between the keys the searches look for.
std::string LargeConfig(std::size_t bytes);

}  // namespace corvane::testing
