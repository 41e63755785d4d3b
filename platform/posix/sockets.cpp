#include "sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace corvane::platform::posix
