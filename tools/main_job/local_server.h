#pragma once

#include <cstdint>
#include <string>

// The local stand-in for the user's VPN server (Debian's v2ray with a VLESS inbound and a freedom
// outbound) and the client configuration the application would hand the plugin for it.
namespace corvane::main_job {

// A random (version 4) UUID, fresh for every run.
std::string RandomUuid();

std::string ServerConfig(std::uint16_t server_port, const std::string& uuid);

// A SOCKS inbound on `socks_port`, the VLESS "proxy" outbound to the server, a "direct" freedom
// outbound, and the "corvaneMeta" member the application adds.
std::string ClientConfig(std::uint16_t socks_port, std::uint16_t server_port,
                         const std::string& uuid);

}  // namespace corvane::main_job
