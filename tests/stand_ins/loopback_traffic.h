#pragma once

// Real traffic on loopback for the tests that run the core: an echo server, and a minimal
// SOCKS5 client that sends through the core's inbound to it.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// Echoes every connection back to its sender, one connection at a time.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const;

 private:
  void Serve();

  Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts with the listener in place
};

// A minimal SOCKS5 client: no authentication, CONNECT to 127.0.0.1:`target`. Returns what the
// target sent back for `payload`, or why it failed.
std::string EchoThroughSocks(std::uint16_t socks_port, std::uint16_t target,
                             const std::string& payload);

// Whether something accepts connections on the port within a generous bound.
bool EventuallyAccepts(std::uint16_t port);

}  // namespace corvane::testing
