#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/sockets.h"

namespace corvane::testing {

// Accepts connections on a loopback port of its own and serves each on a thread of its own,
// through the platform backend's byte stream (BSD sockets or Windows Sockets). Stops accepting
// and joins its threads when it goes.
class LoopbackServer {
 public:
  using Handler = std::function<void(platform::ByteStream& client)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Accept();

  Handler handler_;
  std::uint16_t port_ = 0;       // before the listener, which sets it
  std::intptr_t listener_ = -1;  // the system's socket (a descriptor or a SOCKET), -1 for none
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> clients_;
  std::thread acceptor_;  // last: it starts with everything above in place
};

// An HTTP server's side of one connection: reads the request head, waits `latency`, answers
// with `response` and closes.
LoopbackServer::Handler HttpResponder(std::chrono::milliseconds latency,
                                      std::string response = "HTTP/1.1 204 No Content\r\n\r\n");

// Sends every byte of a connection back to its sender until the sender closes or goes quiet
// for a generous bound.
LoopbackServer::Handler EchoResponder();

}  // namespace corvane::testing
