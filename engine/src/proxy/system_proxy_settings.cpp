#include "corvane/engine/proxy/system_proxy_settings.h"

namespace corvane::proxy {

std::vector<platform::ProxyOption> SocksProxyOptions(std::string_view host, std::uint16_t port) {
  using Kind = platform::ProxyOption::Kind;
  return {
      {Kind::kFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy, {}},
      {Kind::kProxyServer, 0, "socks=" + std::string(host) + ":" + std::to_string(port)},
      {Kind::kProxyBypass, 0, std::string(kProxyBypassList)},
  };
}

std::vector<platform::ProxyOption> DirectConnectionOptions() {
  return {{platform::ProxyOption::Kind::kFlags, platform::kProxyTypeDirect, {}}};
}

}  // namespace corvane::proxy
