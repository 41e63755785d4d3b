/*
 * Measures the delay of an HTTP HEAD request sent through a local SOCKS5 port. The steps are:
 * parse the URL, connect, run SOCKS5 CONNECT, wrap in TLS when the URL is secure, send the
 * request, then wait for a complete response head. Each phase gets its own phase limit. The result
 * is the milliseconds elapsed from before the connect, or -1 if any phase fails.
 */
#include "corvane/engine/proxy/delay_probe.h"

#include <array>
#include <climits>
#include <string>

#include "corvane/engine/proxy/delay_url.h"
#include "corvane/engine/proxy/socks5_client.h"

namespace corvane::proxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kUserAgent = "Corvane/1.0";
// Response heads are small; a server that sends more without ending them is not answering.
constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Asks the server to close the connection after answering, so nothing is left open after the head
// is read.
std::string HeadRequest(const DelayTarget& target) {
  return "HEAD " + target.path + " HTTP/1.1\r\nHost: " + target.host_header +
         "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nConnection: close\r\n\r\n";
}

// True once a whole response head (status line and headers) has arrived.
bool ReceiveResponseHead(platform::ByteStream& stream, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string head;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return false;
    const platform::ReadResult read = stream.Receive(buffer, left);
    if (read.status != platform::ReadResult::Status::kData) return false;
    // The search backs up three bytes, so a "\r\n\r\n" split across two reads is still found.
    const std::size_t searched_from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buffer.data(), read.size);
    constexpr std::string_view kStatusStart = "HTTP/";
    // Only the bytes received so far are compared, so a reply is rejected as soon as it stops
    // matching "HTTP/".
    if (head.compare(0, std::min(head.size(), kStatusStart.size()), kStatusStart, 0,
                     std::min(head.size(), kStatusStart.size())) != 0) {
      return false;
    }
    if (head.size() >= kStatusStart.size() &&
        head.find("\r\n\r\n", searched_from) != std::string::npos) {
      return true;
    }
    // A head larger than 64 KiB that has not yet ended counts as no answer.
    if (head.size() > kMaxResponseHead) return false;
  }
}

}  // namespace

int MeasureDelay(const DelayNetwork& network, std::uint16_t socks_port, std::string_view url,
                 milliseconds phase_limit) {
  const std::optional<DelayTarget> target = ParseDelayUrl(url);
  if (!target) return -1;
  const auto started = Clock::now();
  std::unique_ptr<platform::ByteStream> stream =
      network.connections.Connect(socks_port, phase_limit);
  if (!stream || !Socks5Connect(*stream, *target, phase_limit)) return -1;
  if (target->secure) {
    stream = network.secure_channels.Open(std::move(stream), target->host, phase_limit);
    if (!stream) return -1;
  }
  if (!stream->SendAll(HeadRequest(*target), phase_limit)) return -1;
  if (!ReceiveResponseHead(*stream, phase_limit)) return -1;
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  // A zero elapsed time is treated as a failed measurement, not as a delay of 0.
  if (elapsed <= 0) return -1;
  // Clamped so a very long count still fits in an int.
  return elapsed > INT_MAX ? INT_MAX : static_cast<int>(elapsed);
}

}  // namespace corvane::proxy
