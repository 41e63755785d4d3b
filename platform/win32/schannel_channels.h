#pragma once

#include "corvane/platform/secure_channel.h"

namespace corvane::platform::win32 {

// TLS clients through Schannel (SSPI). The certificate is checked after the handshake with the
// SSL chain policy (a root the system trusts, the server's name or address), on every Windows
// version and under Wine alike. The TLS records go over any byte stream, a SOCKS tunnel
// included.
class SchannelChannels final : public SecureChannels {
 public:
  std::unique_ptr<ByteStream> Open(std::unique_ptr<ByteStream> transport, const std::string& host,
                                   std::chrono::milliseconds timeout) override;
};

}  // namespace corvane::platform::win32
