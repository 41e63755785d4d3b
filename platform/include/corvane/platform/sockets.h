#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corvane/platform/processes.h"

namespace corvane::platform {

// Name resolution and loopback probes through the system's socket library.
class Sockets {
 public:
  virtual ~Sockets() = default;
  // Dotted-quad text of the first IPv4 address the resolver returns for `host`; empty when
  // it returns none or fails.
  virtual std::string ResolveFirstIPv4(std::string_view host) = 0;
  // Whether a TCP socket can be bound to 127.0.0.1:port right now (no socket options).
  virtual bool IsLoopbackPortAvailable(std::uint16_t port) = 0;
  // A port the system hands out for 127.0.0.1 (bound to port 0 and closed again), or 0.
  virtual std::uint16_t FindFreeLoopbackPort() = 0;
};

// A connected, ordered byte stream (a TCP connection, or a secure channel over one). Every call
// is bounded by its time-out. Destroying the object closes the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends all of `data`; false when that did not happen within `timeout` or the stream broke.
  virtual bool SendAll(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Waits at most `timeout` for bytes: kData with what arrived, kEnd once the peer has closed
  // its side, kTimeout, or kError.
  virtual ReadResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) = 0;
};

// Outgoing TCP connections to local services (a proxy's inbound port).
class LoopbackConnector {
 public:
  virtual ~LoopbackConnector() = default;
  // A connection to 127.0.0.1:port, or null when it was refused or not made within `timeout`.
  virtual std::unique_ptr<ByteStream> Connect(std::uint16_t port,
                                              std::chrono::milliseconds timeout) = 0;
};

}  // namespace corvane::platform
