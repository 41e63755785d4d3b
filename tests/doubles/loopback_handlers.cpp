// What the loopback servers answer, the same on every platform.
#include <array>
#include <thread>

#include "loopback_server.h"

namespace corvane::testing {

LoopbackServer::Handler HttpResponder(std::chrono::milliseconds latency, std::string response) {
  // Captures latency and response by value, so every connection this handler serves sends the same
  // text.
  return [latency, response](platform::ByteStream& client) {
    std::string head;
    std::array<char, 1024> buffer{};
    // Reads until the blank line that ends the head. Any body bytes after it are left unread. A
    // timeout, end or error returns without answering.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const platform::ReadResult read = client.Receive(buffer, std::chrono::seconds(20));
      if (read.status != platform::ReadResult::Status::kData) return;
      head.append(buffer.data(), read.size);
    }
    // The wait starts only once the whole head has arrived.
    std::this_thread::sleep_for(latency);
    client.SendAll(response, std::chrono::seconds(20));
  };
}

LoopbackServer::Handler EchoResponder() {
  // Each connection gets its own 16 KiB buffer. Echoing stops at the first failed send or non-data
  // read.
  return [](platform::ByteStream& client) {
    std::array<char, 16384> buffer{};
    for (;;) {
      const platform::ReadResult read = client.Receive(buffer, std::chrono::seconds(20));
      if (read.status != platform::ReadResult::Status::kData) return;
      if (!client.SendAll(std::string_view(buffer.data(), read.size), std::chrono::seconds(20))) {
        return;
      }
    }
  };
}

}  // namespace corvane::testing
