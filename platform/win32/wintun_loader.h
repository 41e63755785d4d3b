#pragma once

#include "corvane/platform/wintun.h"

namespace corvane::platform::win32 {

// wintun.dll through LoadLibraryW, GetProcAddress and FreeLibrary.
class Win32WintunLoader final : public WintunLoader {
 public:
  WintunLoadResult Load(const std::string& path) override;
};

}  // namespace corvane::platform::win32
