#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/sockets.h"

// The proxy-mode edits of the temporary configuration file: local ports that are taken get
// free ones, and the core gains statistics, a policy and an API listener.
namespace corvane::config {

inline constexpr std::uint16_t kDefaultApiPort = 10085;
inline constexpr std::string_view kDefaultApiAddress = "127.0.0.1:10085";

// Whether a TCP socket can be bound to 127.0.0.1:port right now.
bool IsPortAvailable(platform::Sockets& sockets, std::uint16_t port);
// A port the system hands out for 127.0.0.1, or 0.
std::uint16_t FindFreePort(platform::Sockets& sockets);

// Rewrites the file in place. When it inserts an API listener, `api_address` (the session's)
// becomes that listener's address.
bool RewriteProxyConfig(const std::string& path, platform::Sockets& sockets,
                        std::string& api_address);

// The API listener's address named in the file, if any.
std::optional<std::string> DetectApiAddress(const std::string& path);

// The local SOCKS inbound's port named in a configuration; 10807 when none is found.
std::uint16_t DetectProxySocksPort(std::string_view config);

}  // namespace corvane::config
