#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/system_proxy.h"

namespace corvane::proxy {

// Local and private addresses that never go through the proxy: localhost, the loopback range
// and the private IPv4 ranges (172.16 to 172.31 one by one).
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*";

// The host the system proxy names: the core listens on loopback.
inline constexpr std::string_view kLocalProxyHost = "localhost";

// The options that send applications through the SOCKS proxy at host:port: the flags (direct
// and proxy), the server text "socks=host:port" and the bypass list, in that order. The flags
// replace every other flag, so automatic detection and configuration scripts go off.
std::vector<platform::ProxyOption> SocksProxyOptions(std::string_view host, std::uint16_t port);

// The one option that switches back to a direct connection.
std::vector<platform::ProxyOption> DirectConnectionOptions();

// Whether a setting read back still sends applications through the SOCKS proxy at host:port.
// Only the proxy flag and the server text count: some systems report the flags without the
// direct bit, or forget the bypass list.
bool PointsAtSocksProxy(const std::vector<platform::ProxyOption>& setting, std::string_view host,
                        std::uint16_t port);

enum class ProxyClear { kCleared, kChangedSince, kRefused };
// Switches the setting back to a direct connection while it still points at the SOCKS proxy at
// host:port (or cannot be read back); a setting someone changed since is left alone.
ProxyClear ClearSocksProxyIfOurs(platform::SystemProxy& system_proxy, std::string_view host,
                                 std::uint16_t port);

}  // namespace corvane::proxy
