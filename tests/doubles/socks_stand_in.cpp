/*
 * Serves one SOCKS5 exchange and then one HTTP exchange over a byte stream, reading each field
 * with exact-length receives bounded by kPatience. The mode chooses the step at which it departs
 * from the protocol. Serve reads the greeting and methods, accepts no authentication, reads the
 * request and its address, records it and replies. It then reads the HTTP head up to its blank
 * line and answers with the set response. The mutex guards only the response and the recorded
 * requests, so a test may call Requests while Serve runs on another thread.
 */
#include "socks_stand_in.h"

#include <array>
#include <thread>

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
// How long a stand-in waits for a client that has gone quiet before it gives up.
constexpr milliseconds kPatience{20000};

// Appends exactly size bytes, each read asking for at most the buffer or what remains, all within
// kPatience. For example, 600 bytes are requested as 512 and then 88. A timeout, end or error
// returns false and leaves the partial bytes in into.
bool ReceiveExactly(platform::ByteStream& stream, std::string& into, std::size_t size) {
  std::array<char, 512> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return false;
    const platform::ReadResult read =
        stream.Receive(std::span<char>(buffer).first(std::min(size, buffer.size())), left);
    if (read.status != platform::ReadResult::Status::kData) return false;
    into.append(buffer.data(), read.size);
    size -= read.size;
  }
  return true;
}

// Reads until the client closes or the patience runs out.
void DrainUntilGone(platform::ByteStream& stream) {
  std::array<char, 512> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Short reads let the deadline be checked every 100 ms; the data is discarded.
    const platform::ReadResult read = stream.Receive(buffer, milliseconds(100));
    if (read.status == platform::ReadResult::Status::kEnd ||
        read.status == platform::ReadResult::Status::kError) {
      return;
    }
  }
}

bool ReceiveHead(platform::ByteStream& stream, std::string& head) {
  std::array<char, 512> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Any bytes that arrived after the blank line stay in head too.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return false;
    const platform::ReadResult read = stream.Receive(buffer, left);
    if (read.status != platform::ReadResult::Status::kData) return false;
    head.append(buffer.data(), read.size);
  }
  return true;
}

}  // namespace

void SocksStandIn::SetResponse(std::string head) {
  std::lock_guard lock(mutex_);
  response_ = std::move(head);
}

std::vector<SocksStandIn::Request> SocksStandIn::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SocksStandIn::Serve(platform::ByteStream& client) {
  std::string greeting;
  if (!ReceiveExactly(client, greeting, 2)) return;
  std::string methods;
  // The second greeting byte is the method count, read unsigned so counts above 127 stay positive.
  if (!ReceiveExactly(client, methods, static_cast<unsigned char>(greeting[1]))) return;
  // These modes answer before the version is checked, so they misbehave even toward a client that
  // is not SOCKS5.
  switch (mode_) {
    case Mode::kSilent:
      return DrainUntilGone(client);
    case Mode::kGarbageGreeting:
      client.SendAll("HTTP/1.0 400 Bad Request\r\n\r\n", kPatience);
      return DrainUntilGone(client);
    default:
      break;
  }
  // Requires version 5 and an offer of method 0, no authentication; otherwise it sends the refusal
  // and leaves.
  if (greeting[0] != 5 || methods.find('\0') == std::string::npos) {
    client.SendAll(std::string("\x05\xff", 2), kPatience);
    return;
  }
  client.SendAll(std::string("\x05\x00", 2), kPatience);
  if (mode_ == Mode::kCloseAfterGreeting) return;

  Request request;
  std::string head;
  if (!ReceiveExactly(client, head, 4)) return;
  // Of the four header bytes only the address type is kept; the command and reserved bytes are not
  // checked.
  request.address_type = head[3];
  std::string address;
  if (request.address_type == 1) {
    if (!ReceiveExactly(client, address, 4)) return;
  } else if (request.address_type == 4) {
    if (!ReceiveExactly(client, address, 16)) return;
  } else if (request.address_type == 3) {
    std::string length;
    if (!ReceiveExactly(client, length, 1)) return;
    if (!ReceiveExactly(client, address, static_cast<unsigned char>(length[0]))) return;
  } else {
    return;
  }
  std::string port;
  if (!ReceiveExactly(client, port, 2)) return;
  request.host = address;
  // The port arrives big-endian, so bytes 0x1F 0x90 give 8080.
  request.port = static_cast<std::uint16_t>(static_cast<unsigned char>(port[0]) << 8 |
                                            static_cast<unsigned char>(port[1]));
  const auto record = [&] {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  };
  // A refused request is recorded before the reply, with an empty http_request.
  if (mode_ == Mode::kRefuseConnect) {
    record();
    client.SendAll(std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10), kPatience);
    return;
  }
  // Succeeded, bound to a domain name (so the client must read a length first).
  client.SendAll(std::string("\x05\x00\x00\x03\x05proxy\x04\x38", 12), kPatience);

  // Recorded whether or not the head arrived whole, holding whatever was read.
  const bool complete = ReceiveHead(client, request.http_request);
  record();
  if (!complete) return;
  if (mode_ == Mode::kHttpNeverAnswers) return DrainUntilGone(client);
  // The latency delays only the HTTP answer, not the SOCKS replies.
  std::this_thread::sleep_for(latency_);
  if (mode_ == Mode::kGarbageHttp) {
    client.SendAll("SSH-2.0-OpenSSH_9.2\r\n\r\n", kPatience);
  } else {
    std::string response;
    {
      std::lock_guard lock(mutex_);
      response = response_;
    }
    client.SendAll(response, kPatience);
  }
  DrainUntilGone(client);
}

}  // namespace corvane::testing
