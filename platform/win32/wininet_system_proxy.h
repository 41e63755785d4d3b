#pragma once

#include <windows.h>

#include <optional>
#include <vector>

#include "corvane/platform/system_proxy.h"

namespace corvane::platform::win32 {

// The per-user proxy setting of the default (LAN) connection through WinINet's per-connection
// options, followed by the settings-changed and refresh notifications, so that running
// applications pick the change up.
class WinInetSystemProxy final : public SystemProxy {
 public:
  // InternetSetOptionW's shape (an Internet handle is a plain pointer), so that tests can see
  // exactly what is handed over.
  using SetOptionFunction = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);

  WinInetSystemProxy();
  explicit WinInetSystemProxy(SetOptionFunction set_option) : set_option_(set_option) {}

  bool Apply(const std::vector<ProxyOption>& options) override;

  // The flags, server and bypass texts of the default connection as WinINet reports them, in
  // that order; nullopt when they cannot be read.
  std::optional<std::vector<ProxyOption>> Query() override;

 private:
  SetOptionFunction set_option_;
};

}  // namespace corvane::platform::win32
