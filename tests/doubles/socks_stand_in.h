#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/platform/sockets.h"

namespace corvane::testing {

// A SOCKS5 server (no authentication, CONNECT only) with an HTTP server behind it, serving one
// client connection per Serve call over any byte stream: in memory for the engine's tests, over
// real sockets for the backends'. It misbehaves on demand.
class SocksStandIn {
 public:
  enum class Mode {
    kServe,               // answers as a proxy and a web server would
    kGarbageGreeting,     // answers the greeting with bytes that are not SOCKS5
    kCloseAfterGreeting,  // closes once the method is chosen
    kSilent,              // reads, answers nothing, until the client goes
    kRefuseConnect,       // reports the target unreachable (reply code 4)
    kGarbageHttp,         // the target answers with something that is not HTTP
    kHttpNeverAnswers,    // the target reads the request and answers nothing
  };

  struct Request {
    int address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
    std::string host;      // the name, or the address's bytes
    std::uint16_t port = 0;
    std::string http_request;  // the request head as received
  };

  explicit SocksStandIn(Mode mode = Mode::kServe,
                        std::chrono::milliseconds latency = std::chrono::milliseconds(0))
      : mode_(mode), latency_(latency) {}

  // The target's answer: after `latency`, this response head.
  void SetResponse(std::string head);

  // Serves one client; returns when the exchange is over or the client has gone.
  void Serve(platform::ByteStream& client);

  std::vector<Request> Requests() const;

 private:
  Mode mode_;
  std::chrono::milliseconds latency_;
  mutable std::mutex mutex_;
  std::string response_ = "HTTP/1.1 204 No Content\r\nServer: stand-in\r\n\r\n";
  std::vector<Request> requests_;
};

}  // namespace corvane::testing
