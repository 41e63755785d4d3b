#include "win32/network_adapters.h"

// Order matters: the IP Helper headers build on the Winsock definitions.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// A Wintun adapter without a session is down and has no addresses; it is listed only with
// every interface included. DNS servers and multicast addresses are of no interest here.
constexpr ULONG kListFlags =
    GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST;
static_assert(kListFlags == 0x10c);

bool Listed(const std::wstring& friendly_name) {
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_UNSPEC, kListFlags, nullptr, nullptr, &size) !=
      ERROR_BUFFER_OVERFLOW) {
    return false;
  }
  // ULONGLONG elements give the alignment the adapter records need; zeroed, as the list is.
  std::vector<ULONGLONG> buffer((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
  auto* const first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  // An adapter that appeared in between makes this call too small; it counts as unreadable.
  if (GetAdaptersAddresses(AF_UNSPEC, kListFlags, nullptr, first, &size) != NO_ERROR) {
    return false;
  }
  for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->FriendlyName != nullptr && friendly_name == adapter->FriendlyName) return true;
  }
  return false;
}

}  // namespace

bool Win32NetworkAdapters::Exists(std::string_view friendly_name) {
  try {
    const std::optional<std::wstring> wide = Utf8ToWide(friendly_name);
    if (!wide || wide->empty()) return false;
    return Listed(*wide);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::platform::win32
