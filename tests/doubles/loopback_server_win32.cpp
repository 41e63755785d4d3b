// The loopback server on Windows Sockets.
#include <winsock2.h>

#include <windows.h>

#include "loopback_server.h"
#include "win32/sockets.h"

namespace corvane::testing {
namespace {

// Keeps Windows Sockets started for as long as a server exists.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    // Asks for Windows Sockets 2.2. WSACleanup in the destructor runs only if this start
    // succeeded.
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;

 private:
  bool started_ = false;
};

// A listening socket on 127.0.0.1 and the port the system chose, or -1.
std::intptr_t ListenOnLoopback(std::uint16_t& port) {
  // Started on the first call, before any socket is made. It stays started until the program
  // exits, not just while servers exist.
  static WinsockUse winsock;
  const SOCKET listener =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Binding port 0 lets the system choose, and getsockname reads the choice back through `length`.
  // On failure the socket is closed and `port` is not written.
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return static_cast<std::intptr_t>(listener);
}

SOCKET Native(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

// If listening failed, `listener_` is -1 and the acceptor loop returns at once.
LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)),
      listener_(ListenOnLoopback(port_)),
      acceptor_([this] { Accept(); }) {}

LoopbackServer::~LoopbackServer() {
  // The acceptor is joined before the client threads, so no thread is added while they are joined.
  // The socket is closed only after both.
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (std::thread& client : clients_) client.join();
  }
  if (listener_ != -1) closesocket(Native(listener_));
}

void LoopbackServer::Accept() {
  while (!stop_ && listener_ != -1) {
    // select removes sockets that are not ready from the set, so the set is rebuilt on every pass.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(Native(listener_), &ready);
    // A 20 ms limit, so `stop_` is checked at least that often.
    timeval wait{0, 20000};
    // A timeout or an error both go round the loop again.
    if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    const SOCKET client = accept(Native(listener_), nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    // Counted as soon as accept succeeds, so a socket the adapter fails to wrap is counted too.
    ++accepted_;
    std::shared_ptr<platform::ByteStream> stream = platform::win32::AdoptConnectedSocket(client);
    if (!stream) continue;
    std::lock_guard lock(mutex_);
    // The copied shared_ptr keeps the stream alive for as long as the handler runs.
    clients_.emplace_back([this, stream] { handler_(*stream); });
  }
}

}  // namespace corvane::testing
