#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "corvane/platform/sockets.h"

namespace corvane::platform {

// TLS client connections through the system's own TLS library (Schannel on Windows, OpenSSL
// elsewhere).
class SecureChannels {
 public:
  virtual ~SecureChannels() = default;
  // Runs a TLS handshake over `transport` with the server `host` (a name, or an IPv4 or IPv6
  // literal without brackets) and answers the secured stream. The server's certificate must
  // chain to a root the system trusts and must name `host`; otherwise, or when the handshake
  // did not finish within `timeout`, the answer is null.
  virtual std::unique_ptr<ByteStream> Open(std::unique_ptr<ByteStream> transport,
                                           const std::string& host,
                                           std::chrono::milliseconds timeout) = 0;
};

}  // namespace corvane::platform
