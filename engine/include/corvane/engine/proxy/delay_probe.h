#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "corvane/platform/secure_channel.h"
#include "corvane/platform/sockets.h"

namespace corvane::proxy {

// What a delay measurement goes through: a TCP connection to the local SOCKS port, and TLS
// over the tunnel for https.
struct DelayNetwork {
  platform::LoopbackConnector& connections;
  platform::SecureChannels& secure_channels;
};

inline constexpr std::chrono::milliseconds kDelayPhaseLimit{8000};

// The time of one HTTP HEAD request to `url` through the SOCKS5 proxy at 127.0.0.1:socks_port,
// in whole milliseconds: from connecting to the proxy until the status line and headers have
// arrived (with the TLS handshake, certificate and host name verified, for https). Any complete
// response counts, whatever its status. -1 for a URL that is not http or https (no connection
// is made then), for every failure, and for a time of 0 ms. Each phase (connecting, the proxy's
// connection to the server, the TLS handshake, sending, receiving) has `phase_limit`.
int MeasureDelay(const DelayNetwork& network, std::uint16_t socks_port, std::string_view url,
                 std::chrono::milliseconds phase_limit = kDelayPhaseLimit);

}  // namespace corvane::proxy
