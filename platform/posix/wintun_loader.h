#pragma once

#include "corvane/platform/wintun.h"

namespace corvane::platform::posix {

// Wintun is a Windows driver: there is nothing to load here, and every load says so (ENOSYS).
class UnavailableWintunLoader final : public WintunLoader {
 public:
  WintunLoadResult Load(const std::string& path) override;
};

}  // namespace corvane::platform::posix
