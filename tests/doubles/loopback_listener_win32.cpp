// The loopback server's listener on Windows Sockets.
#include <winsock2.h>

#include <windows.h>

#include "loopback_listener.h"
#include "win32/sockets.h"

namespace corvane::testing {
namespace {

// Keeps Windows Sockets started for the rest of the program once a listener was asked for.
class WinsockUse {
 public:
  // Asks for Windows Sockets 2.2. `started_` records success, so WSACleanup runs only to match a
  // successful start.
  WinsockUse() {
    WSADATA data{};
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

SOCKET Native(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

std::intptr_t ListenOnLoopback(std::uint16_t& port) {
  // A function-local static: the first call starts Windows Sockets before any socket is made, and
  // it stays started until the program exits.
  static WinsockUse winsock;
  const SOCKET listener =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Port 0 in the zeroed address lets the system choose. getsockname writes the chosen port back
  // and needs `length` as an in/out size. On failure the socket is closed and `port` is not
  // written.
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return static_cast<std::intptr_t>(listener);
}

std::unique_ptr<platform::ByteStream> AcceptWithin(std::intptr_t listener,
                                                   std::chrono::milliseconds wait) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(Native(listener), &ready);
  // Splits the wait into whole seconds and leftover microseconds. For example, 20 ms gives 20,000
  // µs, which is {0, 20000}, and 2,500 ms gives {2, 500000}.
  const long micros = static_cast<long>(wait.count()) * 1000;
  timeval limit{micros / 1000000, micros % 1000000};
  // Windows ignores select's first argument. A timeout (0) or SOCKET_ERROR both yield null.
  if (select(0, &ready, nullptr, nullptr, &limit) <= 0) return nullptr;
  const SOCKET client = accept(Native(listener), nullptr, nullptr);
  if (client == INVALID_SOCKET) return nullptr;
  // Ownership of the accepted SOCKET passes to the stream.
  return platform::win32::AdoptConnectedSocket(client);
}

void CloseListener(std::intptr_t listener) { closesocket(Native(listener)); }

}  // namespace corvane::testing
