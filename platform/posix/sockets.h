#pragma once

#include "corvane/platform/sockets.h"

namespace corvane::platform::posix {

class PosixSockets final : public Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view host) override;
  bool IsLoopbackPortAvailable(std::uint16_t port) override;
  std::uint16_t FindFreeLoopbackPort() override;
};

}  // namespace corvane::platform::posix
