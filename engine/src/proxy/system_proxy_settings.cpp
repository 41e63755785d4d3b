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

ProxyClear ClearSocksProxyIfOurs(platform::SystemProxy& system_proxy, std::string_view host,
                                 std::uint16_t port) {
  const std::optional<std::vector<platform::ProxyOption>> current = system_proxy.Query();
  if (current && !PointsAtSocksProxy(*current, host, port)) return ProxyClear::kChangedSince;
  return system_proxy.Apply(DirectConnectionOptions()) ? ProxyClear::kCleared
                                                       : ProxyClear::kRefused;
}

}  // namespace corvane::proxy
