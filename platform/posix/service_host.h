#pragma once

#include "corvane/platform/service_host.h"

namespace corvane::platform::posix {

// There is no service control manager here: the service program runs in console mode only.
class NoServiceManager final : public ServiceHost {
 public:
  std::uint32_t Run(const std::string& service_name,
                    std::function<void(ServiceControl&)> service_main) override;
};

}  // namespace corvane::platform::posix
