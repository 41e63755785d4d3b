#include "user_proxy.h"

#include <optional>
#include <vector>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"

namespace corvane::plugin {

UserProxySetting::UserProxySetting(platform::SystemProxy& system_proxy)
    : system_proxy_(system_proxy) {}

UserProxySetting::~UserProxySetting() { Clear(); }

bool UserProxySetting::Apply(std::uint16_t port) {
  if (port == 0) return false;
  std::lock_guard lock(mutex_);
  if (applied_port_ == port) return true;
  if (!system_proxy_.Apply(proxy::SocksProxyOptions(proxy::kLocalProxyHost, port))) return false;
  applied_port_ = port;
  return true;
}

bool UserProxySetting::Clear() {
  std::lock_guard lock(mutex_);
  if (applied_port_ == 0) return true;
  const std::optional<std::vector<platform::ProxyOption>> current = system_proxy_.Query();
  if (current && !proxy::PointsAtSocksProxy(*current, proxy::kLocalProxyHost, applied_port_)) {
    // Someone chose another setting since; switching it to direct would undo their choice.
    applied_port_ = 0;
    return true;
  }
  if (!system_proxy_.Apply(proxy::DirectConnectionOptions())) return false;
  applied_port_ = 0;
  return true;
}

UserProxySetting& ProcessUserProxy() {
  static UserProxySetting* const setting =
      new UserProxySetting(platform::DefaultPlatform().system_proxy);
  return *setting;
}

std::uint16_t UserProxySetting::AppliedPort() const {
  std::lock_guard lock(mutex_);
  return applied_port_;
}

}  // namespace corvane::plugin
