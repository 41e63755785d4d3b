#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform {

// Name resolution and loopback probes through the system's socket library.
class Sockets {
 public:
  virtual ~Sockets() = default;
  // Dotted-quad text of the first IPv4 address the resolver returns for `host`; empty when
  // it returns none or fails.
  virtual std::string ResolveFirstIPv4(std::string_view host) = 0;
  // Whether a TCP socket can be bound to 127.0.0.1:port right now (no socket options).
  virtual bool IsLoopbackPortAvailable(std::uint16_t port) = 0;
  // A port the system hands out for 127.0.0.1 (bound to port 0 and closed again), or 0.
  virtual std::uint16_t FindFreeLoopbackPort() = 0;
};

}  // namespace corvane::platform
