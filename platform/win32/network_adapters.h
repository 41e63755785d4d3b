#pragma once

#include "corvane/platform/adapters.h"

namespace corvane::platform::win32 {

// Every adapter GetAdaptersAddresses lists, including those that are down, compared by
// friendly name in UTF-16.
class Win32NetworkAdapters final : public NetworkAdapters {
 public:
  bool Exists(std::string_view friendly_name) override;
};

}  // namespace corvane::platform::win32
