#include "loopback_traffic.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace corvane::testing {
namespace {
using std::chrono::milliseconds;
constexpr auto kBound = std::chrono::seconds(20);
}  // namespace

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
  return ntohs(address.sin_port);
}

// A loopback port nobody listens on right now, for the core to take.
std::uint16_t FreeLoopbackPort() { return PortOf(ListenOnLoopback()); }

// Connected with bounded reads and writes, or an invalid socket.
Socket Connect(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return data;
}

EchoServer::EchoServer() : listener_(ListenOnLoopback()), thread_([this] { Serve(); }) {}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

std::uint16_t EchoServer::port() const { return PortOf(listener_); }

void EchoServer::Serve() {
  while (!stop_) {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    Socket connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    std::array<char, 4096> buffer{};
    for (;;) {
      pollfd readable{connection.get(), POLLIN, 0};
      if (::poll(&readable, 1, 100) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      if (!SendAll(connection, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        break;
      }
    }
  }
}

// A minimal SOCKS5 client: no authentication, CONNECT to 127.0.0.1:`target`. Returns what the
// target sent back for `payload`, or why it failed.
std::string EchoThroughSocks(std::uint16_t socks_port, std::uint16_t target,
                             const std::string& payload) {
  const Socket socket = Connect(socks_port);
  if (socket.get() < 0) return "<no connection to the SOCKS inbound>";
  if (!SendAll(socket, std::string("\x05\x01\x00", 3))) return "<greeting not sent>";
  if (ReceiveExactly(socket, 2) != std::string("\x05\x00", 2)) return "<no-auth not accepted>";
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(target >> 8));
  request.push_back(static_cast<char>(target & 0xff));
  if (!SendAll(socket, request)) return "<request not sent>";
  const std::optional<std::string> head = ReceiveExactly(socket, 4);
  if (!head || (*head)[1] != 0) return "<CONNECT refused>";
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      const std::optional<std::string> length = ReceiveExactly(socket, 1);
      if (!length) return "<short reply>";
      rest = static_cast<unsigned char>((*length)[0]) + 2u;
      break;
    }
    default:
      return "<unknown address type in reply>";
  }
  if (!ReceiveExactly(socket, rest)) return "<short reply>";
  if (!SendAll(socket, payload)) return "<payload not sent>";
  return ReceiveExactly(socket, payload.size()).value_or("<no echo>");
}

bool EventuallyAccepts(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connect(port).get() >= 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

}  // namespace corvane::testing
