#pragma once

#include <cstdint>
#include <optional>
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

// The options that put `setting` back whole: the flags (through the flags option, which every
// Windows version takes), the server, the bypass list and the script address.
std::vector<platform::ProxyOption> RestoreOptions(const platform::ProxySetting& setting);

// The setting a query answered, as a whole; nullopt when a part is missing.
std::optional<platform::ProxySetting> SettingFromOptions(
    const std::vector<platform::ProxyOption>& options);

// Whether a setting read back still sends applications through the SOCKS proxy at host:port.
// Only the proxy flag and the server text count: some systems report the flags without the
// direct bit, or forget the bypass list.
bool PointsAtSocksProxy(const std::vector<platform::ProxyOption>& setting, std::string_view host,
                        std::uint16_t port);

// Whether the setting sends applications to a SOCKS proxy on localhost, as only a session of
// ours sets it: one left by a session that ended without putting the setting back.
bool IsLocalSocksSetting(const platform::ProxySetting& setting);

// The setting to put back once a session that is about to point the setting at its port ends:
// the setting now. nullopt (a direct connection, as before the setting could be kept) when it
// cannot be read, when it is a plain direct connection with no texts, or when it is itself a
// local SOCKS setting: putting back a setting that
// points at a port nobody serves any more would leave the user without a connection, and the
// user's own setting from before it is in the journal of the session that made it, which is
// replayed before any new session.
std::optional<platform::ProxySetting> SettingToRestore(platform::SystemProxy& system_proxy);

enum class ProxyClear { kCleared, kChangedSince, kRefused };
// Puts `previous` back while the setting still points at the SOCKS proxy at host:port (or cannot
// be read back); a setting someone changed since is left alone. Without `previous` (a plain
// direct connection before, or one that could not be read) only the flags go back to direct,
// and the texts stay where they have no effect.
ProxyClear ClearSocksProxyIfOurs(platform::SystemProxy& system_proxy, std::string_view host,
                                 std::uint16_t port,
                                 const std::optional<platform::ProxySetting>& previous);

// What a setting put back was, for a log: the flags by name, never the texts, which may hold
// credentials.
std::string DescribeRestoredSetting(const std::optional<platform::ProxySetting>& previous);

}  // namespace corvane::proxy
