/*
 * Thin POSIX socket helpers for loopback tests: a move-only Socket owns a descriptor and closes it
 * when destroyed, and the free functions listen, connect, and send or receive whole buffers on
 * 127.0.0.1. Failures come back as an invalid Socket (descriptor -1), false or nullopt, never as
 * exceptions.
 */
#include "loopback_traffic.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvane::testing {

// Only descriptors at or above zero are closed, so moved-from and failed sockets are left alone.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Socket ListenOnLoopback() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system pick a free port, which PortOf reads back.
  const sockaddr_in address = Loopback(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 8) != 0) {
    return Socket();
  }
  return socket;
}

std::uint16_t PortOf(const Socket& socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  // The port arrives in network byte order and is converted for the caller.
  return ntohs(address.sin_port);
}

// A loopback port nobody listens on right now, for the core to take.
std::uint16_t FreeLoopbackPort() { return PortOf(ListenOnLoopback()); }

// Connected with bounded reads and writes, or an invalid socket.
Socket Connect(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Five-second send and receive timeouts make a stalled peer cause send or recv to fail instead
  // of blocking.
  timeval bound{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const sockaddr_in address = Loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Socket();
  }
  return socket;
}

bool SendAll(const Socket& socket, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
    // partial send is resumed from where it stopped.
    const ssize_t sent = ::send(socket.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> ReceiveExactly(const Socket& socket, std::size_t size) {
  std::string data(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::recv(socket.get(), data.data() + have, size - have, 0);
    // Zero means the peer closed before size bytes arrived; that, or any error or timeout, gives
    // nullopt.
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return data;
}

}  // namespace corvane::testing
