#pragma once

#include "corvane/platform/sockets.h"

namespace corvane::platform::posix {

class PosixSockets final : public Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view host) override;
  bool IsLoopbackPortAvailable(std::uint16_t port) override;
  std::uint16_t FindFreeLoopbackPort() override;
};

// TCP connections to loopback ports through BSD sockets; every call waits with poll, bounded.
class PosixLoopbackConnector final : public LoopbackConnector {
 public:
  std::unique_ptr<ByteStream> Connect(std::uint16_t port,
                                      std::chrono::milliseconds timeout) override;
};

// A byte stream over a connected TCP socket, which it owns and makes non-blocking.
std::unique_ptr<ByteStream> AdoptConnectedSocket(int fd);

}  // namespace corvane::platform::posix
