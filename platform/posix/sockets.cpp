/*
 * POSIX socket helpers: name resolution to a dotted IPv4 string, loopback port probing by binding
 * and then closing a socket, and byte streams over non-blocking TCP sockets. Every stream wait
 * goes through PollUntil with a deadline fixed at the start of the call, so a send or receive that
 * loops over partial transfers or interruptions still ends by its one timeout. PosixStream owns
 * its descriptor and closes it when destroyed; AdoptConnectedSocket and Connect hand that
 * ownership back, and close the descriptor themselves when they fail.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace corvane::platform::posix {

std::string PosixSockets::ResolveFirstIPv4(std::string_view host) {
  try {
    // The resolver takes a C string: an embedded NUL would silently cut the name short.
    if (host.find('\0') != std::string_view::npos) return {};
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &results);
    std::string text;
    if (rc == 0 && results != nullptr && results->ai_family == AF_INET) {
      char buffer[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer) != nullptr) text = buffer;
    }
    if (results != nullptr) ::freeaddrinfo(results);
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

namespace {

// A TCP socket bound to 127.0.0.1:port, closed on scope exit; the port actually bound or 0.
std::uint16_t BindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::uint16_t bound = 0;
  // Binding port 0 lets the kernel pick a free port, which getsockname reports; a port already in
  // use makes bind fail, leaving 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      bound = ntohs(address.sin_port);
    }
  }
  ::close(fd);
  return bound;
}

}  // namespace

bool PosixSockets::IsLoopbackPortAvailable(std::uint16_t port) {
  // Port 0 is excluded because binding it succeeds with some other port, which would never equal 0
  // anyway but would still say nothing about port 0.
  return port != 0 && BindLoopback(port) == port;
}

std::uint16_t PosixSockets::FindFreeLoopbackPort() { return BindLoopback(0); }

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { kReady, kTimeout, kError };

// Waits for `events` on the socket until `deadline`.
Wait PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is rounded up, so 0.4 ms left waits 1 ms rather than 0; a passed deadline
    // clamps to 0, a poll that returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
    if (ready > 0) return Wait::kReady;
    if (ready == 0) return Wait::kTimeout;
    // On EINTR the loop recomputes the time left from the same deadline; any other error ends the
    // wait.
    if (errno != EINTR) return Wait::kError;
  }
}

class PosixStream final : public ByteStream {
 public:
  explicit PosixStream(int fd) : fd_(fd) {}
  ~PosixStream() override { ::close(fd_); }
  PosixStream(const PosixStream&) = delete;
  PosixStream& operator=(const PosixStream&) = delete;

  // A partial send drops what went out and continues, e.g. 10 bytes with 4 sent leaves 6; EAGAIN
  // waits for writability until the deadline, and a zero return or other error gives false.
  bool SendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      // MSG_NOSIGNAL: a peer that has gone is an error here, not a SIGPIPE for the process.
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (PollUntil(fd_, POLLOUT, deadline) != Wait::kReady) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  ReadResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    // Zero bytes would make recv return 0, which reads as end of stream, so an empty buffer is
    // refused.
    if (buffer.empty()) return {ReadResult::Status::kError, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // One successful recv ends the call, so kData may cover fewer bytes than the buffer holds.
      if (got > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(got)};
      if (got == 0) return {ReadResult::Status::kEnd, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadResult::Status::kError, 0};
      // After a wake-up the loop tries recv again against the same deadline, so wake-ups without
      // data still end in kTimeout.
      const Wait wait = PollUntil(fd_, POLLIN, deadline);
      if (wait == Wait::kTimeout) return {ReadResult::Status::kTimeout, 0};
      if (wait == Wait::kError) return {ReadResult::Status::kError, 0};
    }
  }

 private:
  const int fd_;
};

}  // namespace

// Takes the descriptor at once: on any failure it is closed here, so the caller must not close it
// again.
std::unique_ptr<ByteStream> AdoptConnectedSocket(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode is what lets SendAll and Receive bound their waits with poll.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  try {
    return std::make_unique<PosixStream>(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return nullptr;
  }
}

std::unique_ptr<ByteStream> PosixLoopbackConnector::Connect(std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // SOCK_NONBLOCK makes connect return at once, usually with EINPROGRESS, so the deadline bounds
  // the handshake.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  // The stream owns the descriptor before anything else can fail, so each later nullptr return
  // closes it through the destructor.
  std::unique_ptr<PosixStream> stream;
  try {
    stream = std::make_unique<PosixStream>(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return nullptr;
  }
  // Requests are small and timed: send them at once rather than wait to fill a segment.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on in the background, so EINTR is awaited with poll just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return nullptr;
    if (PollUntil(fd, POLLOUT, deadline) != Wait::kReady) return nullptr;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt finished; SO_ERROR says whether it succeeded, e.g.
    // ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return nullptr;
  }
  return stream;
}

}  // namespace corvane::platform::posix
