/*
 * Runs a SOCKS version 5 client handshake on an open byte stream: offer no authentication, ask the
 * proxy to connect to the target, then consume the whole reply including its bound address. One
 * deadline fixed at the start bounds every send and receive; Left turns it into the time still
 * remaining, and ReceiveExactly fills fixed-size fields against it.
 */
#include "corvane/engine/proxy/socks5_client.h"

#include <array>
#include <string>

namespace corvane::proxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kVersion = 5;
constexpr char kNoAuthentication = 0;
constexpr char kConnect = 1;
constexpr char kSucceeded = 0;
constexpr char kIpv4Address = 1;
constexpr char kDomainName = 3;
constexpr char kIpv6Address = 4;

// Clamped at zero, so a deadline already passed reads as no time left rather than a negative wait.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds::zero(),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

bool ReceiveExactly(platform::ByteStream& stream, std::span<char> buffer,
                    Clock::time_point deadline) {
  // Receive may return fewer bytes than asked, so the loop reads into the unfilled tail until the
  // span is full; any status other than data, or a deadline already reached, fails the whole read.
  std::size_t got = 0;
  while (got < buffer.size()) {
    const milliseconds left = Left(deadline);
    if (left == milliseconds::zero()) return false;
    const platform::ReadResult read = stream.Receive(buffer.subspan(got), left);
    if (read.status != platform::ReadResult::Status::kData) return false;
    got += read.size;
  }
  return true;
}

// Bytes are version, command, a reserved zero, address type, the address, then the port high byte
// first; port 1080 ends the request with 0x04, 0x38.
std::string ConnectRequest(const DelayTarget& target) {
  std::string request = {kVersion, kConnect, 0};
  switch (target.host_kind) {
    case DelayTarget::HostKind::kIpv4:
      request.push_back(kIpv4Address);
      request.append(target.address.begin(), target.address.begin() + 4);
      break;
    case DelayTarget::HostKind::kIpv6:
      request.push_back(kIpv6Address);
      request.append(target.address.begin(), target.address.end());
      break;
    case DelayTarget::HostKind::kName:
      request.push_back(kDomainName);
      request.push_back(static_cast<char>(target.host.size()));
      request.append(target.host);
      break;
  }
  request.push_back(static_cast<char>(target.port >> 8));
  request.push_back(static_cast<char>(target.port & 0xff));
  return request;
}

}  // namespace

bool Socks5Connect(platform::ByteStream& stream, const DelayTarget& target, milliseconds limit) {
  // A domain name travels with a one-byte length.
  if (target.host_kind == DelayTarget::HostKind::kName && target.host.size() > 255) return false;
  const auto deadline = Clock::now() + limit;
  const std::string greeting = {kVersion, 1, kNoAuthentication};
  if (!stream.SendAll(greeting, Left(deadline))) return false;
  std::array<char, 2> choice{};
  if (!ReceiveExactly(stream, choice, deadline)) return false;
  if (choice[0] != kVersion || choice[1] != kNoAuthentication) return false;

  if (!stream.SendAll(ConnectRequest(target), Left(deadline))) return false;
  std::array<char, 4> reply{};
  if (!ReceiveExactly(stream, reply, deadline)) return false;
  if (reply[0] != kVersion || reply[1] != kSucceeded) return false;
  // The bound address that follows is read and dropped, so the stream starts at the target's
  // first byte.
  std::size_t address_size = 0;
  if (reply[3] == kIpv4Address) {
    address_size = 4;
  } else if (reply[3] == kIpv6Address) {
    address_size = 16;
  } else if (reply[3] == kDomainName) {
    std::array<char, 1> length{};
    if (!ReceiveExactly(stream, length, deadline)) return false;
    address_size = static_cast<unsigned char>(length[0]);
  } else {
    return false;
  }
  // A domain bound address is at most 255 bytes plus two port bytes, so 257 covers every case; an
  // IPv4 reply reads 4 + 2 = 6 bytes here.
  std::array<char, 255 + 2> bound{};
  return ReceiveExactly(stream, std::span<char>(bound).first(address_size + 2), deadline);
}

}  // namespace corvane::proxy
