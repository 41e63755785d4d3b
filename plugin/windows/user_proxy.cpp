#include "user_proxy.h"

#include <optional>
#include <vector>

#include "corvane/engine/process_journals.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/platform/platform.h"

namespace corvane::plugin {

UserProxySetting::UserProxySetting(platform::SystemProxy& system_proxy, RestoreJournal* journal)
    : system_proxy_(system_proxy), journal_(journal) {}

UserProxySetting::~UserProxySetting() { Clear(); }

bool UserProxySetting::Apply(std::uint16_t port) {
  if (port == 0) return false;
  std::lock_guard lock(mutex_);
  if (applied_port_ == port) return true;
  // The setting from before the first port: a changed port replaces our own setting, and the
  // stop must still put back what the user had.
  const std::optional<platform::ProxySetting> previous =
      applied_port_ == 0 ? proxy::SettingToRestore(system_proxy_) : previous_;
  if (journal_ != nullptr) journal_->Record(UndoEntry::ClearSystemProxy(port, previous));
  if (!system_proxy_.Apply(proxy::SocksProxyOptions(proxy::kLocalProxyHost, port))) return false;
  applied_port_ = port;
  previous_ = previous;
  return true;
}

bool UserProxySetting::Clear() {
  std::lock_guard lock(mutex_);
  if (applied_port_ == 0) return true;
  // Someone may have chosen another setting since; switching it to direct would undo their
  // choice, so it is only forgotten then.
  if (proxy::ClearSocksProxyIfOurs(system_proxy_, proxy::kLocalProxyHost, applied_port_,
                                   previous_) == proxy::ProxyClear::kRefused) {
    return false;
  }
  applied_port_ = 0;
  previous_.reset();
  if (journal_ != nullptr) journal_->Close();
  return true;
}

UserProxySetting& ProcessUserProxy() {
  static UserProxySetting* const setting = new UserProxySetting(
      platform::DefaultPlatform().system_proxy, &ProcessRestoreJournals().user_proxy);
  return *setting;
}

std::uint16_t UserProxySetting::AppliedPort() const {
  std::lock_guard lock(mutex_);
  return applied_port_;
}

}  // namespace corvane::plugin
