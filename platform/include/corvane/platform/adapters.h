#pragma once

#include <string_view>

namespace corvane::platform {

// The system's network adapters, read only. Thread-safe.
//
// Windows: every adapter IP Helper lists, down or up, by its friendly name. POSIX: the network
// interfaces by name, and also a development registry through which a stand-in tun2socks can
// make an adapter appear without touching the host's network: a directory (the environment
// variable CORVANE_ADAPTER_REGISTRY, else /var/tmp/corvane/adapters) holding one file per
// adapter, named by its friendly name, whose text is the decimal id of the process holding the
// adapter. An entry counts only while that process is alive.
class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;
  // Whether an adapter with exactly this friendly name (UTF-8, case-sensitive) exists. False
  // when the adapters cannot be read.
  virtual bool Exists(std::string_view friendly_name) = 0;
};

}  // namespace corvane::platform
