#pragma once

#include "corvane/platform/service_manager.h"

namespace corvane::platform::win32 {

// What a failed OpenServiceW means, from its system error: access denied is a refusal of the
// rights asked for (the service exists: a missing one is reported as such first).
ServiceOpening::Status OpeningFailure(std::uint32_t system_error);

// The Service Control Manager of the local machine. Every opening connects to it afresh and
// holds both handles until the service object goes, so nothing is kept between calls.
class Win32ServiceManager final : public ServiceManager {
 public:
  ServiceOpening Open(const std::string& service_name, const ServiceAccess& access) override;
};

}  // namespace corvane::platform::win32
