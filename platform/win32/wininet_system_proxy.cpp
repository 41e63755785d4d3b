#include "win32/wininet_system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <exception>
#include <string>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// Strings WinINet allocated for a query; released with GlobalFree.
class QueriedText {
 public:
  explicit QueriedText(wchar_t* text) : text_(text) {}
  QueriedText(const QueriedText&) = delete;
  QueriedText& operator=(const QueriedText&) = delete;
  ~QueriedText() {
    if (text_ != nullptr) GlobalFree(text_);
  }
  std::string Utf8() const { return text_ == nullptr ? std::string() : WideToUtf8(text_); }

 private:
  wchar_t* text_;
};

}  // namespace

WinInetSystemProxy::WinInetSystemProxy()
    : set_option_(&InternetSetOptionW), query_option_(&InternetQueryOptionW) {}

WinInetSystemProxy::WinInetSystemProxy(SetOptionFunction set_option,
                                       QueryOptionFunction query_option)
    : set_option_(set_option),
      query_option_(query_option != nullptr ? query_option : &InternetQueryOptionW) {}

bool WinInetSystemProxy::Apply(const std::vector<ProxyOption>& options) {
  try {
    // The texts must outlive the call; WinINet copies what it keeps.
    std::vector<std::wstring> texts(options.size());
    std::vector<INTERNET_PER_CONN_OPTIONW> entries(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
      entries[i].dwOption = static_cast<DWORD>(options[i].kind);
      if (options[i].kind == ProxyOption::Kind::kFlags) {
        entries[i].Value.dwValue = options[i].flags;
        continue;
      }
      std::optional<std::wstring> wide = Utf8ToWide(options[i].text);
      if (!wide) return false;
      texts[i] = std::move(*wide);
      entries[i].Value.pszValue = texts[i].data();
    }
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;  // the default (LAN) connection
    list.dwOptionCount = static_cast<DWORD>(entries.size());
    list.dwOptionError = 0;
    list.pOptions = entries.data();
    if (!set_option_(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
      return false;
    }
    // Running applications re-read the setting on these two notifications.
    set_option_(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    set_option_(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::vector<ProxyOption>> WinInetSystemProxy::Query() {
  // Windows 7 and later keep the flags the settings dialog shows apart; a system that does not
  // know that option refuses the whole query, and then only the plain flags exist.
  if (auto setting = QueryWithFlags(INTERNET_PER_CONN_FLAGS_UI)) return setting;
  return QueryWithFlags(INTERNET_PER_CONN_FLAGS);
}

std::optional<std::vector<ProxyOption>> WinInetSystemProxy::QueryWithFlags(DWORD flags_option) {
  try {
    INTERNET_PER_CONN_OPTIONW entries[4] = {};
    entries[0].dwOption = flags_option;
    entries[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    entries[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    entries[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = 4;
    list.pOptions = entries;
    DWORD size = sizeof(list);
    if (!query_option_(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
      return std::nullopt;
    }
    // Owned before anything can throw, so that each string WinINet allocated is freed.
    const QueriedText server(entries[1].Value.pszValue);
    const QueriedText bypass(entries[2].Value.pszValue);
    const QueriedText script(entries[3].Value.pszValue);
    return std::vector<ProxyOption>{
        {ProxyOption::Kind::kFlags, entries[0].Value.dwValue, {}},
        {ProxyOption::Kind::kProxyServer, 0, server.Utf8()},
        {ProxyOption::Kind::kProxyBypass, 0, bypass.Utf8()},
        {ProxyOption::Kind::kAutoConfigUrl, 0, script.Utf8()},
    };
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvane::platform::win32
