#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::platform {

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  bool accepts_stop = false;
  std::uint32_t exit_code = 0;
  std::uint32_t wait_hint_ms = 0;
  // Advances while a pending state makes progress, so that the service manager, which expects
  // the next report within the wait hint, does not take a long stop for a hung one.
  std::uint32_t check_point = 0;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceControlCode { kStop, kOther };

// What the service's main routine is given by the service control manager. It stays usable
// until ServiceHost::Run returns, since the control handler may still run after the main
// routine has returned.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Registers the control handler; false when the system refuses.
  virtual bool RegisterHandler(std::function<void(ServiceControlCode)> handler) = 0;
  // Reports a status; ignored before a handler is registered.
  virtual void Report(const ServiceStatus& status) = 0;
};

// Runs a program as a system service. Windows: the service control dispatcher; elsewhere there is
// no service manager and Run fails at once, so only console mode is available.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Blocks until the service has reported that it stopped. `service_main` runs on a thread of
  // the dispatcher's. Answers 0, or the system error number when the dispatcher could not run.
  virtual std::uint32_t Run(const std::string& service_name,
                            std::function<void(ServiceControl&)> service_main) = 0;
};

}  // namespace corvane::platform
