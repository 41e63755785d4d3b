#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy {

// The longest host and path a test URL may have (the buffers of the system's URL splitter,
// less their terminating NUL).
inline constexpr std::size_t kMaxUrlHost = 255;
inline constexpr std::size_t kMaxUrlPath = 2047;

// Where a delay request goes, split from its URL.
struct DelayTarget {
  enum class HostKind { kName, kIpv4, kIpv6 };
  bool secure = false;  // https
  std::string host;     // as written, without the brackets of an IPv6 literal
  HostKind host_kind = HostKind::kName;
  std::array<std::uint8_t, 16> address{};  // the literal's bytes (the first four for IPv4)
  std::uint16_t port = 0;                  // the URL's, else 443 for https and 80 for http
  std::string path;                        // path and query, beginning with "/"
  std::string host_header;                 // host, and ":port" when the URL names another port
};

// Splits an http or https URL. Nothing for any other scheme, a URL without a host, a host or
// path longer than the limits above, a port that is not a number up to 65535, and a URL with
// spaces or control characters (which would break the request line).
std::optional<DelayTarget> ParseDelayUrl(std::string_view url);

}  // namespace corvane::proxy
