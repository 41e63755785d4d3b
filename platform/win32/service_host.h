#pragma once

#include "corvane/platform/service_host.h"

namespace corvane::platform::win32 {

// The service control dispatcher, for a service that has its process to itself. One Run at a
// time per process (the dispatcher allows no more); a second one fails with
// ERROR_SERVICE_ALREADY_RUNNING.
//
// The control handler is registered once: a second RegisterHandler is refused, because the
// dispatcher's thread may be calling the first one at that moment.
//
// Reports may come from any thread, the control handler's included. The first report of the
// stop is the last one sent: it waits (briefly) for reports already under way, and every later
// report is dropped, since the status handle may be gone once the stop is known.
//
// The control handed to service_main stays usable until Run returns, so a control handler that
// is still running when service_main returns may keep it.
//
// If service_main returns, or throws, without having reported that the service stopped, the
// host reports it (exit code ERROR_EXCEPTION_IN_SERVICE after a throw), since otherwise the
// dispatcher would never return. Run returns once service_main has returned too (waiting at most
// 10 s after the stop), so that the program does not exit under it.
class Win32ServiceHost final : public ServiceHost {
 public:
  std::uint32_t Run(const std::string& service_name,
                    std::function<void(ServiceControl&)> service_main) override;
};

}  // namespace corvane::platform::win32
