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
  // InternetQueryOptionW's shape, so that tests can answer as each Windows version does.
  using QueryOptionFunction = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer,
                                            DWORD* length);

  WinInetSystemProxy();
  // Without a query function, WinINet's own answers the queries.
  explicit WinInetSystemProxy(SetOptionFunction set_option,
                              QueryOptionFunction query_option = nullptr);

  bool Apply(const std::vector<ProxyOption>& options) override;

  // The flags, server, bypass and script address of the default connection as WinINet reports
  // them, in that order; nullopt when they cannot be read. The flags are the ones the settings
  // dialog shows (INTERNET_PER_CONN_FLAGS_UI) where the system knows them, else the plain flags.
  std::optional<std::vector<ProxyOption>> Query() override;

 private:
  std::optional<std::vector<ProxyOption>> QueryWithFlags(DWORD flags_option);

  SetOptionFunction set_option_;
  QueryOptionFunction query_option_;
};

}  // namespace corvane::platform::win32
