#pragma once

#include "corvane/platform/ipc_transport.h"

namespace corvane::platform::posix {

// A Unix domain stream socket. The default endpoint is /var/tmp/corvane/CorvaneTunnel.sock;
// CORVANE_IPC_ENDPOINT names another one (development and tests, where several services run
// side by side). The socket file is created owner-only (0600): only the service's own user can
// connect, which is the whole peer check on this platform.
class UnixSocketTransport final : public IpcTransport {
 public:
  std::unique_ptr<IpcListener> Listen(const std::string& endpoint) override;
  using IpcTransport::Connect;
  ConnectResult Connect(const std::string& endpoint, std::chrono::milliseconds timeout,
                        const ServerMayAppear& server_may_appear) override;
  std::string DefaultEndpoint() override;
  bool EndpointRestrictsPeers() override { return true; }
};

}  // namespace corvane::platform::posix
