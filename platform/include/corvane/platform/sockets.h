#pragma once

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
};

}  // namespace corvane::platform
