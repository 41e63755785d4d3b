#pragma once

#include "corvane/platform/secure_channel.h"

namespace corvane::platform::posix {

// TLS clients through OpenSSL, verifying against the system's trust store (which OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere). The TLS records go over any byte stream,
// a SOCKS tunnel included, through memory buffers.
class OpenSslChannels final : public SecureChannels {
 public:
  std::unique_ptr<ByteStream> Open(std::unique_ptr<ByteStream> transport, const std::string& host,
                                   std::chrono::milliseconds timeout) override;
};

}  // namespace corvane::platform::posix
