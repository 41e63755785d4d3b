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

// TCP connections to loopback ports through Windows Sockets; every wait is a bounded select.
class Win32LoopbackConnector final : public LoopbackConnector {
 public:
  std::unique_ptr<ByteStream> Connect(std::uint16_t port,
                                      std::chrono::milliseconds timeout) override;
};

// A byte stream over a connected socket (a SOCKET, passed as its integer value so that this
// header needs no Winsock header), which it owns and makes non-blocking.
std::unique_ptr<ByteStream> AdoptConnectedSocket(std::uintptr_t socket);

}  // namespace corvane::platform::win32
