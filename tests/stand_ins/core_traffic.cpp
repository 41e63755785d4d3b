/*
 * Sends real traffic through a core's SOCKS inbound on loopback and polls ports for listeners
 * appearing or going away, all through the default platform's connections. EchoThroughSocks
 * connects to the inbound, issues a SOCKS5 CONNECT to a loopback target, then sends the payload
 * and reads it back at the same time on two threads. SocksInboundConfig produces the matching core
 * configuration, and every wait here is capped by the same 20-second bound.
 */
#include "core_traffic.h"

#include <array>
#include <chrono>
#include <thread>

#include "corvane/engine/proxy/delay_url.h"
#include "corvane/engine/proxy/socks5_client.h"
#include "corvane/platform/platform.h"

namespace corvane::testing {
namespace {
using std::chrono::milliseconds;
constexpr milliseconds kBound(20000);
}  // namespace

std::string EchoThroughSocks(std::uint16_t socks_port, std::uint16_t target,
                             const std::string& payload) {
  const std::unique_ptr<platform::ByteStream> stream =
      platform::DefaultPlatform().connections.Connect(socks_port, kBound);
  // Every failure returns a reason in angle brackets instead of data, so callers only need to
  // compare the result with the payload.
  if (!stream) return "<no connection to the SOCKS inbound>";
  proxy::DelayTarget destination;
  destination.host = "127.0.0.1";
  destination.host_kind = proxy::DelayTarget::HostKind::kIpv4;
  destination.address = {127, 0, 0, 1};
  destination.port = target;
  if (!proxy::Socks5Connect(*stream, destination, kBound)) return "<CONNECT refused>";
  // Sent on a thread of its own while the echo is read, so that neither side's buffers have to
  // hold the whole payload.
  bool sent = false;
  // sent is written only by this thread and read only after join.
  std::thread sender([&] { sent = stream->SendAll(payload, kBound); });
  std::string echoed;
  std::array<char, 65536> buffer{};
  // Reading stops at the payload length, or at the first read that brings no data, which then
  // leads to a short echo.
  while (echoed.size() < payload.size()) {
    const platform::ReadResult read = stream->Receive(buffer, kBound);
    if (read.status != platform::ReadResult::Status::kData) break;
    echoed.append(buffer.data(), read.size);
  }
  sender.join();
  if (!sent) return "<payload not sent>";
  return echoed.size() == payload.size() ? echoed : "<short echo>";
}

std::string SocksInboundConfig(std::uint16_t socks_port) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
}

namespace {
// Retries a one-second connect every 20 ms until the outcome matches wanted or 20 seconds pass;
// the stream from each successful probe is dropped at once.
bool EventuallyConnects(std::uint16_t port, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool connected =
        platform::DefaultPlatform().connections.Connect(port, milliseconds(1000)) != nullptr;
    if (connected == wanted) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}
}  // namespace

bool EventuallyAccepts(std::uint16_t port) { return EventuallyConnects(port, true); }
bool EventuallyRefuses(std::uint16_t port) { return EventuallyConnects(port, false); }

}  // namespace corvane::testing
