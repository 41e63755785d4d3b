/*
 * Provides the platform's socket operations over Winsock: resolving a host to its first IPv4
 * address, probing loopback ports by binding them, and opening TCP connections to loopback that
 * are wrapped as non-blocking byte streams. Every operation holds its own WinsockSession for as
 * long as it uses sockets, so start-up and clean-up are paired per call or per stream. All waiting
 * goes through SelectUntil against a deadline computed once per call, so loops over partial sends
 * or would-block reads still end at the timeout. Sessions, address lists and sockets release in
 * their destructors, which keeps early returns on failure short.
 */
#include "win32/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <optional>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// WSAStartup is reference-counted, so sessions on one thread or on several each pair with their
// own WSACleanup; clean-up runs only when start-up succeeded.
class WinsockSession {
 public:
  WinsockSession() { started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  ~WinsockSession() {
    if (started_) WSACleanup();
  }
  bool started() const { return started_; }

 private:
  WSADATA data_{};
  bool started_ = false;
};

// Owns the list GetAddrInfoW fills through out(); if the lookup left it null, nothing is freed.
class AddressList {
 public:
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first_ != nullptr) FreeAddrInfoW(first_);
  }
  PADDRINFOW* out() { return &first_; }
  const ADDRINFOW* first() const { return first_; }

 private:
  PADDRINFOW first_ = nullptr;
};

// Asks only for IPv4 stream addresses and returns the first entry that is really an IPv4 address
// long enough for sockaddr_in, as dotted text; empty for an empty or non-UTF-8 name, a failed
// start-up or lookup, or no such entry.
std::string Resolve(std::string_view host) {
  // An empty name would make the resolver report this machine's own addresses.
  if (host.empty()) return std::string();
  const std::optional<std::wstring> wide_host = Utf8ToWide(host);
  if (!wide_host) return std::string();

  const WinsockSession session;
  if (!session.started()) return std::string();

  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  if (GetAddrInfoW(wide_host->c_str(), nullptr, &hints, addresses.out()) != 0) {
    return std::string();
  }
  // If formatting the first usable entry fails, the result is empty; later entries are not tried.
  for (const ADDRINFOW* entry = addresses.first(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
        entry->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    wchar_t text[INET_ADDRSTRLEN] = {};
    if (InetNtopW(AF_INET, &address->sin_addr, text, INET_ADDRSTRLEN) == nullptr) {
      return std::string();
    }
    return WideToUtf8(text);
  }
  return std::string();
}

// Closes the socket unless it is INVALID_SOCKET, so a failed WSASocketW needs no special case.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// Binds a TCP socket to 127.0.0.1:port and closes it again; the port actually bound, or 0.
std::uint16_t BindLoopback(std::uint16_t port) {
  const WinsockSession session;
  if (!session.started()) return 0;
  // Winsock sockets are inheritable by default; a child started by another thread meanwhile
  // would keep the port bound.
  const UniqueSocket probe(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (probe.get() == INVALID_SOCKET) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR or SO_EXCLUSIVEADDRUSE: the answer is what a plain bind by the program
  // that will use the port would get.
  if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return 0;
  }
  // With port 0 the bind picks a free port, and getsockname reads back which; the probe then
  // closes, so the port is free again but not reserved.
  int length = sizeof(address);
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

// Resolve builds strings that can throw; any exception becomes the same empty result as a failed
// lookup.
std::string Win32Sockets::ResolveFirstIPv4(std::string_view host) {
  try {
    return Resolve(host);
  } catch (const std::exception&) {
    return std::string();
  }
}

// The port counts as available only if a bind succeeds and reports the same port back.
bool Win32Sockets::IsLoopbackPortAvailable(std::uint16_t port) {
  // Port 0 would let the system choose, which says nothing about port 0.
  return port != 0 && BindLoopback(port) == port;
}

// The port is released as soon as it is found, so another program may take it before the caller
// binds it.
std::uint16_t Win32Sockets::FindFreeLoopbackPort() { return BindLoopback(0); }

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { kReady, kTimeout, kError };

// Waits until the socket is readable (or, for `write`, writable) or the deadline passes.
Wait SelectUntil(SOCKET socket, bool write, Clock::time_point deadline) {
  // Rounds the time left up to whole microseconds so a deadline a fraction away still waits; a
  // passed deadline gives 0, a single non-blocking check. Example: 2.5 s left gives tv_sec 2 and
  // tv_usec 500000. The seconds are clamped because timeval holds longs, 32 bits on Windows.
  const auto left = std::max<std::int64_t>(
      0, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
  timeval wait{static_cast<long>(std::min<std::int64_t>(left / 1000000, INT_MAX)),
               static_cast<long>(left % 1000000)};
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  // A connection attempt that fails is reported in the exception set, not the write set.
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  // Winsock ignores select's first argument. A socket found only in the exception set, or a select
  // failure, comes out as kError.
  const int count = select(0, write ? nullptr : &ready, write ? &ready : nullptr,
                           write ? &failed : nullptr, &wait);
  if (count == 0) return Wait::kTimeout;
  return count > 0 && FD_ISSET(socket, &ready) ? Wait::kReady : Wait::kError;
}

// Each call sets its deadline once from its timeout, so the timeout bounds the whole call rather
// than each wait.
class Win32Stream final : public ByteStream {
 public:
  explicit Win32Stream(SOCKET socket) : socket_(socket) {}

  bool SendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      // send takes an int length, so at most INT_MAX bytes go per call and the loop continues with
      // the rest.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      const int sent = send(socket_.get(), data.data(), chunk, 0);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      // Only a would-block followed by the socket becoming writable retries; a zero return,
      // another error, a timeout or a select error fails the whole send, after some bytes may
      // already have gone.
      if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK &&
          SelectUntil(socket_.get(), true, deadline) == Wait::kReady) {
        continue;
      }
      return false;
    }
    return true;
  }

  ReadResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    // An empty buffer would make recv return 0, indistinguishable from the peer closing, so it is
    // treated as an error instead.
    if (buffer.empty()) return {ReadResult::Status::kError, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
      const int got = recv(socket_.get(), buffer.data(), chunk, 0);
      if (got > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(got)};
      if (got == 0) return {ReadResult::Status::kEnd, 0};
      // A would-block waits for readability until the deadline and then reads again; any other
      // socket error ends the read.
      if (WSAGetLastError() != WSAEWOULDBLOCK) return {ReadResult::Status::kError, 0};
      const Wait wait = SelectUntil(socket_.get(), false, deadline);
      if (wait == Wait::kTimeout) return {ReadResult::Status::kTimeout, 0};
      if (wait == Wait::kError) return {ReadResult::Status::kError, 0};
    }
  }

 private:
  // Declared first: Winsock stays started until the socket is closed.
  const WinsockSession session_;
  const UniqueSocket socket_;
};

bool MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

// The stream owns the socket from construction, so when MakeNonBlocking fails, returning null
// destroys the stream and closes the socket; if the allocation itself fails the socket is closed
// directly, so the socket is always taken over.
std::unique_ptr<ByteStream> AdoptConnectedSocket(std::uintptr_t socket) {
  const auto handle = static_cast<SOCKET>(socket);
  try {
    auto stream = std::make_unique<Win32Stream>(handle);
    if (!MakeNonBlocking(handle)) return nullptr;
    return stream;
  } catch (const std::bad_alloc&) {
    closesocket(handle);
    return nullptr;
  }
}

// The deadline is taken before start-up so the whole call, connect included, stays within the
// timeout; this session ends on return, while the stream's own session keeps Winsock started.
std::unique_ptr<ByteStream> Win32LoopbackConnector::Connect(std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
  try {
    const auto deadline = Clock::now() + timeout;
    const WinsockSession session;
    if (!session.started()) return nullptr;
    const SOCKET socket =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return nullptr;
    // Adopting before connect makes the connect non-blocking and hands the socket to the stream,
    // so every later nullptr return closes it.
    std::unique_ptr<ByteStream> stream = AdoptConnectedSocket(socket);
    if (!stream) return nullptr;
    // Requests are small and timed: send them at once rather than wait to fill a segment.
    const BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally fails with WSAEWOULDBLOCK; once select reports the socket
    // writable, SO_ERROR tells whether the connection really succeeded.
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
      if (SelectUntil(socket, true, deadline) != Wait::kReady) return nullptr;
      int error = 0;
      int length = sizeof(error);
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
          error != 0) {
        return nullptr;
      }
    }
    return stream;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::platform::win32
