#pragma once

#include "corvane/platform/ipc_transport.h"

namespace corvane::platform::win32 {

// Named pipes. Endpoints are local pipe names ("\\.\pipe\NAME"); anything else, including a
// pipe on another computer, is refused with ERROR_INVALID_NAME.
//
// The server creates one pipe instance per Accept, so a client that arrives while another is
// being served waits in Connect (the pipe is busy, or briefly absent) until its time-out.
//
// A server connection's Flush waits until the client closes its end, reading and discarding
// whatever the client still sends, so it belongs right before the connection is destroyed.
class Win32IpcTransport final : public IpcTransport {
 public:
  std::unique_ptr<IpcListener> Listen(const std::string& endpoint) override;
  ConnectResult Connect(const std::string& endpoint, std::chrono::milliseconds timeout) override;
  std::string DefaultEndpoint() override;
  bool EndpointRestrictsPeers() override;
};

}  // namespace corvane::platform::win32
