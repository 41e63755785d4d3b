#include "sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace corvane::platform::posix {

std::string PosixSockets::ResolveFirstIPv4(std::string_view host) {
  try {
    // The resolver takes a C string: an embedded NUL would silently cut the name short.
    if (host.find('\0') != std::string_view::npos) return {};
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &results);
    std::string text;
    if (rc == 0 && results != nullptr && results->ai_family == AF_INET) {
      char buffer[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer) != nullptr) text = buffer;
    }
    if (results != nullptr) ::freeaddrinfo(results);
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

namespace {

// A TCP socket bound to 127.0.0.1:port, closed on scope exit; the port actually bound or 0.
std::uint16_t BindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      bound = ntohs(address.sin_port);
    }
  }
  ::close(fd);
  return bound;
}

}  // namespace

bool PosixSockets::IsLoopbackPortAvailable(std::uint16_t port) {
  return port != 0 && BindLoopback(port) == port;
}

std::uint16_t PosixSockets::FindFreeLoopbackPort() { return BindLoopback(0); }

}  // namespace corvane::platform::posix
