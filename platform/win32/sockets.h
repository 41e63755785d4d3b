#pragma once

#include "corvane/platform/sockets.h"

namespace corvane::platform::win32 {

// Name resolution and loopback probes through Windows Sockets. Each call starts and cleans up
// Winsock itself, so it works from any thread without a process-wide start-up.
class Win32Sockets final : public Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view host) override;
  bool IsLoopbackPortAvailable(std::uint16_t port) override;
  std::uint16_t FindFreeLoopbackPort() override;
};

}  // namespace corvane::platform::win32
