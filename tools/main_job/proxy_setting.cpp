/*
 * Parses a printed proxy setting into its flags and quoted server, and decides from one flags bit
 * alone whether traffic goes through that server.
 */
#include "proxy_setting.h"

#include <charconv>

namespace corvane::main_job {
namespace {

// WinINet's PROXY_TYPE_PROXY: the flag that sends traffic to the named server.
constexpr std::uint32_t kThroughServer = 0x2;

}  // namespace

bool ProxySetting::Proxied() const { return (flags & kThroughServer) != 0; }

std::string ProxySetting::Describe() const {
  return Proxied() ? "through " + server : std::string("direct");
}

std::optional<ProxySetting> ParseProxySetting(std::string_view line) {
  constexpr std::string_view kPrefix = "system proxy: flags=";
  const std::size_t start = line.find(kPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start + kPrefix.size());
  ProxySetting setting;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), setting.flags);
  // Fails on missing digits or a value too large for 32 bits; other text after the number is
  // ignored, so "flags=0x2" gives flags 0.
  if (error != std::errc() || end == line.data()) return std::nullopt;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  constexpr std::string_view kServer = " server=\"";
  if (line.rfind(kServer, 0) == 0) {
    line.remove_prefix(kServer.size());
    const std::size_t quote = line.find('"');
    // An opening quote with no closing one rejects the whole line; without the clause the server
    // stays empty.
    if (quote == std::string_view::npos) return std::nullopt;
    setting.server = std::string(line.substr(0, quote));
  }
  return setting;
}

}  // namespace corvane::main_job
