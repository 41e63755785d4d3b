#include "win32/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <exception>
#include <optional>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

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
  int length = sizeof(address);
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::string Win32Sockets::ResolveFirstIPv4(std::string_view host) {
  try {
    return Resolve(host);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool Win32Sockets::IsLoopbackPortAvailable(std::uint16_t port) {
  // Port 0 would let the system choose, which says nothing about port 0.
  return port != 0 && BindLoopback(port) == port;
}

std::uint16_t Win32Sockets::FindFreeLoopbackPort() { return BindLoopback(0); }

}  // namespace corvane::platform::win32
