/*
 * Runs a loopback test server. The constructor opens a listener through the system's backend and
 * starts an acceptor thread that polls for connections in 20 ms slices and hands each one to the
 * handler on a new thread. The destructor raises the stop flag, joins the acceptor, then joins
 * every client thread, and only then closes the listener. The HTTP and echo responders are defined
 * here as well.
 */
#include "loopback_server.h"

#include <array>
#include <thread>

#include "loopback_listener.h"

namespace corvane::testing {

// If listening fails, `listener_` is -1, the acceptor loop ends at once and port() stays 0.
LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)),
      listener_(ListenOnLoopback(port_)),
      acceptor_([this] { Accept(); }) {}

LoopbackServer::~LoopbackServer() {
  // The acceptor is joined first, so `clients_` stops growing before it is walked. Joining clients
  // waits for handlers still blocked, up to their own timeouts.
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (std::thread& client : clients_) client.join();
  }
  // The listener is closed last, so no AcceptWithin call can be using it.
  if (listener_ != -1) CloseListener(listener_);
}

void LoopbackServer::Accept() {
  // `stop_` is seen within one 20 ms poll.
  while (!stop_ && listener_ != -1) {
    std::shared_ptr<platform::ByteStream> stream =
        AcceptWithin(listener_, std::chrono::milliseconds(20));
    if (!stream) continue;
    // Counts a connection before its thread starts.
    ++accepted_;
    std::lock_guard lock(mutex_);
    // The lambda's copy of the shared stream keeps it alive until the handler returns.
    clients_.emplace_back([this, stream] { handler_(*stream); });
  }
}

LoopbackServer::Handler HttpResponder(std::chrono::milliseconds latency, std::string response) {
  return [latency, response](platform::ByteStream& client) {
    std::string head;
    std::array<char, 1024> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      const platform::ReadResult read = client.Receive(buffer, std::chrono::seconds(20));
      if (read.status != platform::ReadResult::Status::kData) return;
      head.append(buffer.data(), read.size);
    }
    std::this_thread::sleep_for(latency);
    client.SendAll(response, std::chrono::seconds(20));
  };
}

LoopbackServer::Handler EchoResponder() {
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
