// The loopback server's listener on BSD sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"
#include "posix/sockets.h"

namespace corvane::testing {

// The zeroed address asks for port 0, so the system picks the port and getsockname reads it back.
// On any failure the descriptor is closed, -1 is returned and `port` is left untouched.
std::intptr_t ListenOnLoopback(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps the listener out of programs that child processes exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::unique_ptr<platform::ByteStream> AcceptWithin(std::intptr_t listener,
                                                   std::chrono::milliseconds wait) {
  pollfd entry{static_cast<int>(listener), POLLIN, 0};
  // poll gives 0 on timeout and -1 on error, and both yield null.
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
  // accept4 marks the new descriptor close-on-exec in the same call.
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  // The descriptor's ownership passes to the returned stream.
  return platform::posix::AdoptConnectedSocket(fd);
}

void CloseListener(std::intptr_t listener) { ::close(static_cast<int>(listener)); }

}  // namespace corvane::testing
