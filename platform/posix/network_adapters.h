#pragma once

#include <string>
#include <string_view>

#include "corvane/platform/adapters.h"

namespace corvane::platform::posix {

// The directory of the development adapter registry: CORVANE_ADAPTER_REGISTRY when set and not
// empty, else kDefaultAdapterRegistry.
inline constexpr const char* kAdapterRegistryVariable = "CORVANE_ADAPTER_REGISTRY";
inline constexpr const char* kDefaultAdapterRegistry = "/var/tmp/corvane/adapters";

// Interface names from getifaddrs, plus the registry entries whose process is still alive.
//
// The registry exists because a Linux build must never change the host's network, yet the
// engine's adapter probe has to see the adapter that a (stand-in) tun2socks brings up. That
// program writes its process id, in decimal, to <registry>/<friendly name>; the entry is
// honoured while kill(pid, 0) succeeds or fails with EPERM (alive, owned by another user), so an
// entry left behind by a crashed holder disappears with it. Surrounding white space in the file
// is ignored; anything else that is not a positive process id makes the entry not count.
class PosixNetworkAdapters final : public NetworkAdapters {
 public:
  bool Exists(std::string_view friendly_name) override;
};

// The registry directory this process uses now (read from the environment on every call).
std::string AdapterRegistryDirectory();

}  // namespace corvane::platform::posix
