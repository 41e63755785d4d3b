/*
 * Builds and reads the option lists the platform system proxy takes: one that points it at a local
 * SOCKS server, one for a direct connection, and one that puts back a saved setting.
 * SettingToRestore captures what to put back, and ClearSocksProxyIfOurs later applies it, or a
 * direct connection when nothing was captured, only while the system still points at the same
 * server.
 */
#include "corvane/engine/proxy/system_proxy_settings.h"

#include <optional>

namespace corvane::proxy {

namespace {

std::string SocksServerText(std::string_view host, std::uint16_t port) {
  return "socks=" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::vector<platform::ProxyOption> SocksProxyOptions(std::string_view host, std::uint16_t port) {
  using Kind = platform::ProxyOption::Kind;
  return {
      {Kind::kFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy, {}},
      {Kind::kProxyServer, 0, SocksServerText(host, port)},
      {Kind::kProxyBypass, 0, std::string(kProxyBypassList)},
  };
}

std::vector<platform::ProxyOption> DirectConnectionOptions() {
  return {{platform::ProxyOption::Kind::kFlags, platform::kProxyTypeDirect, {}}};
}

std::vector<platform::ProxyOption> RestoreOptions(const platform::ProxySetting& setting) {
  using Kind = platform::ProxyOption::Kind;
  return {
      {Kind::kFlags, setting.flags, {}},
      {Kind::kProxyServer, 0, setting.server},
      {Kind::kProxyBypass, 0, setting.bypass},
      {Kind::kAutoConfigUrl, 0, setting.script},
  };
}

// Each option kind sets the bit at its enum value; the result is kept only when the bits seen
// equal 0b11110, bits 1 to 4 and no other. An unlisted kind returns nullopt at once, and a
// repeated kind overwrites the earlier value without changing the mask.
std::optional<platform::ProxySetting> SettingFromOptions(
    const std::vector<platform::ProxyOption>& options) {
  using Kind = platform::ProxyOption::Kind;
  platform::ProxySetting setting;
  unsigned seen = 0;
  for (const platform::ProxyOption& option : options) {
    switch (option.kind) {
      case Kind::kFlags:
        setting.flags = option.flags;
        break;
      case Kind::kProxyServer:
        setting.server = option.text;
        break;
      case Kind::kProxyBypass:
        setting.bypass = option.text;
        break;
      case Kind::kAutoConfigUrl:
        setting.script = option.text;
        break;
      default:
        return std::nullopt;
    }
    seen |= 1u << static_cast<unsigned>(option.kind);
  }
  if (seen != 0b11110) return std::nullopt;
  return setting;
}

// The last flags option and the last server option decide; both must hold, so a proxy flag with
// another server, or our server with the proxy flag clear, gives false.
bool PointsAtSocksProxy(const std::vector<platform::ProxyOption>& setting, std::string_view host,
                        std::uint16_t port) {
  using Kind = platform::ProxyOption::Kind;
  bool through_proxy = false;
  bool our_server = false;
  for (const platform::ProxyOption& option : setting) {
    if (option.kind == Kind::kFlags) {
      through_proxy = (option.flags & platform::kProxyTypeProxy) != 0;
    } else if (option.kind == Kind::kProxyServer) {
      our_server = option.text == SocksServerText(host, port);
    }
  }
  return through_proxy && our_server;
}

bool IsLocalSocksSetting(const platform::ProxySetting& setting) {
  if ((setting.flags & platform::kProxyTypeProxy) == 0) return false;
  const std::string prefix = "socks=" + std::string(kLocalProxyHost) + ":";
  // rfind at position 0 only tests that server starts with the prefix; the rest must be one to
  // five decimal digits, so an empty port or a six-digit one fails.
  if (setting.server.rfind(prefix, 0) != 0) return false;
  const std::string_view port = std::string_view(setting.server).substr(prefix.size());
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Nullopt when the query fails, the options do not form a full setting, the setting already points
// at a local SOCKS server, or it equals the default setting; the caller then restores a direct
// connection.
std::optional<platform::ProxySetting> SettingToRestore(platform::SystemProxy& system_proxy) {
  const std::optional<std::vector<platform::ProxyOption>> current = system_proxy.Query();
  if (!current) return std::nullopt;
  std::optional<platform::ProxySetting> setting = SettingFromOptions(*current);
  // A plain direct connection with no texts goes back through the flags alone, as it always did.
  if (setting && (IsLocalSocksSetting(*setting) || *setting == platform::ProxySetting{}))
    return std::nullopt;
  return setting;
}

ProxyClear ClearSocksProxyIfOurs(platform::SystemProxy& system_proxy, std::string_view host,
                                 std::uint16_t port,
                                 const std::optional<platform::ProxySetting>& previous) {
  const std::optional<std::vector<platform::ProxyOption>> current = system_proxy.Query();
  // A failed query does not stop the clear: only a setting that was read and found pointing
  // elsewhere is left untouched.
  if (current && !PointsAtSocksProxy(*current, host, port)) return ProxyClear::kChangedSince;
  const std::vector<platform::ProxyOption> options =
      previous ? RestoreOptions(*previous) : DirectConnectionOptions();
  return system_proxy.Apply(options) ? ProxyClear::kCleared : ProxyClear::kRefused;
}

std::string DescribeRestoredSetting(const std::optional<platform::ProxySetting>& previous) {
  if (!previous) return "a direct connection";
  const std::uint32_t flags = previous->flags;
  std::string parts;
  // Joins the parts with commas; flags holding both the direct and proxy bits give "direct, a
  // proxy server".
  const auto add = [&parts](const char* part) {
    parts += parts.empty() ? part : std::string(", ") + part;
  };
  if ((flags & platform::kProxyTypeDirect) != 0) add("direct");
  if ((flags & platform::kProxyTypeProxy) != 0) add("a proxy server");
  if ((flags & platform::kProxyTypeAutoProxyUrl) != 0) add("a configuration script");
  if ((flags & platform::kProxyTypeAutoDetect) != 0) add("automatic detection");
  if (parts.empty()) parts = "no connection type";
  return "the setting from before: " + parts + " (flags " + std::to_string(flags) + ")";
}

}  // namespace corvane::proxy
