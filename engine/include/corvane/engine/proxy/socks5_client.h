#pragma once

#include <chrono>

#include "corvane/engine/proxy/delay_url.h"
#include "corvane/platform/sockets.h"

namespace corvane::proxy {

// Asks the SOCKS5 server at the other end of `stream` (RFC 1928, no authentication) to connect
// to the target's host and port: a name goes as a domain name, so the server resolves it as it
// would for real traffic, and a literal as its address. True once the server has reported the
// connection made; false for a refusal, an answer that is not SOCKS5, an early close, or no
// answer within `limit` for the whole exchange.
bool Socks5Connect(platform::ByteStream& stream, const DelayTarget& target,
                   std::chrono::milliseconds limit);

}  // namespace corvane::proxy
