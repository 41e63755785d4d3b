#pragma once

// Real traffic through a core on loopback, the same on Linux and Windows: an echo server, and
// a SOCKS5 client (the engine's) that sends through the core's inbound to it.
#include <cstdint>
#include <string>

#include "loopback_server.h"

namespace corvane::testing {

// Echoes every connection back to its sender.
class EchoServer {
 public:
  EchoServer() : server_(EchoResponder()) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// Connects through the SOCKS5 inbound at `socks_port` to 127.0.0.1:`target`, sends `payload`
// and returns what came back, or why nothing did (in angle brackets).
std::string EchoThroughSocks(std::uint16_t socks_port, std::uint16_t target,
                             const std::string& payload);

// A core configuration with a SOCKS inbound (tag "in_proxy", no authentication) on
// 127.0.0.1:`socks_port`; its outbounds "proxy" and "direct" both go straight out.
std::string SocksInboundConfig(std::uint16_t socks_port);

// Whether something accepts connections on the port within a generous bound.
bool EventuallyAccepts(std::uint16_t port);
// Whether connections to the port are refused within that bound (its listener has gone).
bool EventuallyRefuses(std::uint16_t port);

}  // namespace corvane::testing
