#pragma once

// Plain sockets on loopback for the Linux tests; the traffic through a core is in
// core_traffic.h, which works on both systems.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_traffic.h"

namespace corvane::testing {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(std::uint16_t port);
Socket ListenOnLoopback();
std::uint16_t PortOf(const Socket& socket);
// A loopback port nobody listens on right now, for the core to take.
std::uint16_t FreeLoopbackPort();
// Connected with bounded reads and writes, or an invalid socket.
Socket Connect(std::uint16_t port);
bool SendAll(const Socket& socket, std::string_view data);
std::optional<std::string> ReceiveExactly(const Socket& socket, std::size_t size);

}  // namespace corvane::testing
