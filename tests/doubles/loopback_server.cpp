#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix/sockets.h"

namespace corvane::testing {

namespace {

// A listening socket on 127.0.0.1 and the port the system chose, or -1.
std::intptr_t ListenOnLoopback(std::uint16_t& port) {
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

}  // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)),
      listener_(ListenOnLoopback(port_)),
      acceptor_([this] { Accept(); }) {}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (std::thread& client : clients_) client.join();
  }
  if (listener_ >= 0) ::close(static_cast<int>(listener_));
}

void LoopbackServer::Accept() {
  while (!stop_ && listener_ >= 0) {
    pollfd entry{static_cast<int>(listener_), POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::shared_ptr<platform::ByteStream> stream = platform::posix::AdoptConnectedSocket(fd);
    if (!stream) continue;
    std::lock_guard lock(mutex_);
    clients_.emplace_back([this, stream] { handler_(*stream); });
  }
}

}  // namespace corvane::testing
